#pragma once
// The control server's lifecycle: its token file, the address rules, "vesk.port", the accept
// thread and one thread per connection. What is said on a connection is ipc_protocol.h's.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "engine.h"
#include "engine_error.h"
#include "os_net.h"

namespace vesk {

inline constexpr const char* DEFAULT_IPC_HOST = "127.0.0.1";
inline constexpr std::size_t IPC_TOKEN_BYTES = 32;
inline constexpr int IPC_ACCEPT_POLL_MS = 50;
inline constexpr int IPC_LISTEN_BACKLOG = 128;
// Connections served at once; one beyond is closed unanswered, so that a flood of clients cannot
// exhaust threads or descriptors of the host process.
inline constexpr int IPC_MAX_CONNECTIONS = 64;

// `data_dir` joined with "vesk.port".
std::string port_file_path(const std::string& data_dir);

// Lower-case hexadecimal, two digits per byte.
std::string encode_hex(std::span<const std::byte> bytes);

// "vesk.token" read whole, without leading and trailing white space. LogIo when it cannot be
// opened or read or is not UTF-8.
Result<std::string> read_token_file(const std::string& data_dir);

// The existing token (its file made owner-only first if group or others may read it), or a new
// one of 64 hex digits written to a new owner-only "vesk.token".
Result<std::string> load_or_create_token(const std::string& data_dir);

// The host and port to bind, from VESK_IPC_HOST, VESK_UNSAFE_ALLOW_REMOTE_IPC and VESK_IPC_PORT.
struct IpcBindTarget {
  std::string host;
  std::uint16_t port = 0;
};
Result<IpcBindTarget> ipc_bind_target_from_env();

// A decimal port of at most 65535 with one optional leading "+"; anything else gives 0.
std::uint16_t parse_ipc_port(std::string_view text);

// Serves one accepted connection. Each connection thread holds its own copy, so whatever the
// handler captures (the engine reference) lives until the last connection has been served.
using IpcConnectionHandler = std::function<void(os::Socket stream, const std::string& token)>;

// What the accept thread owns; released when the loop ends.
struct IpcAcceptor {
  std::string token;
  std::string port_file;
  os::Socket listener;  // bound, listening, non-blocking
  IpcConnectionHandler serve;
  // Connections being served; shared with the detached connection threads, which may outlive
  // the accept loop.
  std::shared_ptr<std::atomic<int>> active = std::make_shared<std::atomic<int>>(0);
};

// The body of the accept thread: accepts until "vesk.port" is gone or the listener fails.
void accept_loop(IpcAcceptor acceptor);

// The start of the server with the handler that each connection runs: creates the data directory,
// gets the token, binds by the environment's rules, writes "vesk.port" and starts the accept
// thread, whose handle is returned (the caller joins it after deleting "vesk.port"). A failed
// start leaves no "vesk.port" of its own behind.
Result<std::thread> start_ipc_listener(const std::string& data_dir, IpcConnectionHandler serve);

// Starts the control server of an open engine on its data directory; each connection runs
// handle_connection with its own reference to the engine. Returns the accept thread's handle: the
// caller deletes "vesk.port" and joins it to stop the server. Connection threads and the threads
// of shutdown commands are detached and may outlive it, each holding the engine.
Result<std::thread> start_ipc_server(std::shared_ptr<Engine> engine);

}  // namespace vesk
