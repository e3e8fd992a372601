#pragma once
// The control commands run against the engine: the dispatch target of a connection's exchange,
// the shutdown command's own thread, and handle_connection, which each connection thread runs.

#include <memory>
#include <string>

#include "engine.h"
#include "engine_error.h"
#include "ipc_protocol.h"
#include "os_net.h"

namespace vesk {

// The time-out of the engine shutdown that a shutdown command starts.
inline constexpr std::uint64_t IPC_SHUTDOWN_TIMEOUT_SECS = 5;

// `data_dir` joined with "vesk.sock": a path reported and deleted, never created.
std::string socket_file_path(const std::string& data_dir);

// Runs one authenticated inner command (never an auth request) against the engine. A failed
// command is an error reply; an error result (a shutdown thread that cannot be started) ends the
// exchange without one.
Result<IpcResponse> run_ipc_command(const std::shared_ptr<Engine>& engine, const IpcRequest& inner);

// The body of the thread a shutdown command starts: stops the engine with a 5 s time-out and
// discards the outcome. Holds its own engine reference until it ends.
void ipc_shutdown_thread(std::shared_ptr<Engine> engine);

// One exchange on an accepted connection (ipc_exchange.h) with the engine's commands. The
// connection is closed and the engine reference released before this returns.
Result<void> handle_connection(std::shared_ptr<Engine> engine, os::Socket stream, const std::string& token);

}  // namespace vesk
