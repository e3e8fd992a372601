/*
 * Serves one request per connection. read_request_line reads a bounded line, exchange decodes it,
 * respond checks the auth wrapper and the token before handing the inner command to the dispatch,
 * and the encoded reply plus "\n" is written back. An error before a reply exists ends the
 * exchange with nothing written, and serve_exchange closes the socket in every case.
 */
#include "ipc_exchange.h"

#include <algorithm>

#include "utf8.h"

namespace vesk {
namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8192;

EngineError line_size_error() { return EngineError::ipc_unavailable("IPC request exceeded maximum line size"); }

// The reply for a request, before it is encoded.
Result<IpcResponse> respond(const std::string& token, const IpcRequest& request, const IpcDispatch& dispatch) {
  // A missing wrapper, a wrong token and a nested auth are error replies, not failures, so the
  // client still gets an answer.
  const auto* auth = std::get_if<ipc::Auth>(&request.v);
  if (auth == nullptr) return IpcResponse::error("missing IPC token");
  if (!ipc_token_matches(token, auth->token)) return IpcResponse::error("invalid IPC token");
  if (std::holds_alternative<ipc::Auth>(auth->inner->v)) {
    return IpcResponse::error(EngineError::ipc_unavailable("nested auth request is invalid").message());
  }
  return dispatch(*auth->inner);
}

Result<void> exchange(const os::Socket& stream, const std::string& token, const IpcDispatch& dispatch) {
  // One deadline covers the whole line, so a client trickling bytes cannot stretch the read.
  auto line = read_request_line(stream, std::chrono::steady_clock::now() + IPC_IO_TIMEOUT);
  if (!line) return fail(line.error());
  // Decoded in full, and refused as a whole, before the token is looked at.
  auto request = IpcRequest::deserialize(*line);
  if (!request) return fail(EngineError::log_serialization(request.error().message()));
  auto response = respond(token, *request, dispatch);
  if (!response) return fail(response.error());
  auto text = encode_response(*response);
  if (!text) return fail(text.error());
  text->push_back('\n');
  return os::write_all(stream, *text, IPC_IO_TIMEOUT);
}

}  // namespace

Result<std::string> read_request_line(const os::Socket& stream, os::Deadline deadline) {
  // One byte past the maximum is read so that a line that is too long can be told from one that
  // fits exactly.
  constexpr std::size_t limit = MAX_IPC_LINE_BYTES + 1;
  std::string line;
  char buf[READ_BUFFER_BYTES];
  std::size_t total = 0;
  bool ended = false;
  while (total < limit) {
    // Never asks for more than what is left up to the limit, so the total read never goes past it.
    auto n = os::read_some(stream, buf, std::min(sizeof buf, limit - total), deadline);
    if (!n) return fail(n.error());
    // At the end of the stream `ended` stays false, which gives the line-size error below.
    if (*n == 0) break;
    total += *n;
    // Bytes after the first "\n" are no part of the request.
    const char* nl = std::find(buf, buf + *n, '\n');
    if (nl != buf + *n) {
      line.append(buf, static_cast<std::size_t>(nl + 1 - buf));
      ended = true;
      break;
    }
    line.append(buf, *n);
  }
  // The UTF-8 check comes first, so a bad byte is reported as LogIo even in a line that is too
  // long or unended.
  if (!check_utf8(line).ok) return fail(EngineError::log_io("stream did not contain valid UTF-8"));
  if (!ended || line.size() > MAX_IPC_LINE_BYTES) return fail(line_size_error());
  return line;
}

bool ipc_token_matches(std::string_view server_token, std::string_view given) {
  // A mismatch in length returns at once; only the bytes are compared in fixed time.
  if (server_token.empty() || server_token.size() != given.size()) return false;
  // volatile keeps the compiler from turning the loop into a compare that stops at the first
  // difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = diff | static_cast<unsigned char>(server_token[i] ^ given[i]);
  }
  return diff == 0;
}

Result<void> serve_exchange(os::Socket stream, const std::string& token, const IpcDispatch& dispatch) {
  auto result = exchange(stream, token, dispatch);
  // Closing here, before the result is returned, ends the client's wait for more bytes.
  stream.reset();
  return result;
}

}  // namespace vesk
