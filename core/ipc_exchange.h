#pragma once
// One exchange on a control connection: read one request line, check the token, run the inner
// command, write at most one reply line, close. The commands themselves are ipc_connection.h's;
// this file knows nothing of the engine.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "engine_error.h"
#include "ipc_protocol.h"
#include "os_net.h"

namespace vesk {

// Bounds the wait for the whole request line, and each wait to write the reply, so that a silent,
// trickling or non-reading client cannot pin a connection thread (and with it the engine) for ever.
inline constexpr std::chrono::milliseconds IPC_IO_TIMEOUT{10'000};

// Reads up to and including the first "\n", until the end of the stream, or until
// MAX_IPC_LINE_BYTES + 1 bytes, through one 8,192-byte buffer, waiting until `deadline` at most.
// LogIo for a failed or timed-out read or bytes that are not UTF-8; IpcUnavailable
// "IPC request exceeded maximum line size" for a line that is too long, empty or not ended by "\n".
Result<std::string> read_request_line(const os::Socket& stream, os::Deadline deadline);

// Whether `given` authenticates against the server token: never for an empty server token;
// lengths first; then every byte pair is compared, with no early exit, so that the time taken
// tells nothing about where a guess goes wrong.
bool ipc_token_matches(std::string_view server_token, std::string_view given);

// Runs one authenticated inner command (never an auth request). An error ends the exchange
// without a reply.
using IpcDispatch = std::function<Result<IpcResponse>(const IpcRequest& inner)>;

// The whole exchange on `stream`, which is closed before this returns. Success once a reply has
// been written; otherwise the error that ended the exchange (LogIo, IpcUnavailable for a refused
// line, LogSerialization for a line that is not a request or a reply that cannot be encoded).
Result<void> serve_exchange(os::Socket stream, const std::string& token, const IpcDispatch& dispatch);

}  // namespace vesk
