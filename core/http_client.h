#pragma once
// One blocking HTTP/1.1 exchange with JSON bodies, on a fresh TCP connection per request, as the
// remote client and worker use it. Nothing here knows Python; errors are values holding the text
// that the caller raises. No message ever carries the bearer token.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json_value.h"
#include "os_tcp.h"

namespace vesk {

// Time-out of every remote request except the worker's poll.
inline constexpr std::uint64_t HTTP_TIMEOUT_SECS = 30;
// The reply is held whole in memory; a service that sends more than this is refused, so that it
// cannot exhaust the process's memory.
inline constexpr std::size_t MAX_HTTP_REPLY_BYTES = std::size_t{64} << 20;

// The names a read that runs out of time is reported under.
inline constexpr std::string_view REQUEST_TIMEOUT_NAME = "request time-out";
inline constexpr std::string_view POLL_TIMEOUT_NAME = "poll time-out";

struct HttpError {
  enum Kind {
    Failed,        // the exchange failed: a network, protocol or service error
    InvalidInput,  // refused before any connection: the inputs cannot make a sound request
    Interrupted,   // the caller's interrupt check ended a wait
  };
  std::string message;
  Kind kind = Failed;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The host text of a server text: Unicode white space trimmed, every leading "http://" and every
// trailing "/" removed. It is both the address to resolve and the Host header.
std::string http_base(std::string_view server);

// A timer name or run id as one path segment: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_segment(std::string_view text);

// The request bytes: request line, Host, Authorization, Content-Type, Content-Length, Connection,
// blank line, then `body_text` (empty for no body).
std::string http_request_text(std::string_view method, std::string_view path,
                              std::string_view base, std::string_view token,
                              std::string_view body_text);

// Resolves `base`, connects, writes `request` and reads until the service closes, the connect, the
// write and the whole reply together within `timeout` (resolving a host name is not counted).
// `interrupted`, when given, is asked while the connect, the write and the reads wait (see
// InterruptCheck); a true answer ends the exchange with an Interrupted error. A read that runs
// out of time fails with "read timed out after the {timeout_name} of {timeout}: " and the
// system's text. The connection is closed on return.
HttpResult<std::string> http_exchange(std::string_view base, std::string_view request,
                                      IoTimeout timeout, const InterruptCheck& interrupted = {},
                                      std::string_view timeout_name = REQUEST_TIMEOUT_NAME);

// A time-out as seconds with as many decimals as it needs: "30s", "0.2s", "1.000000001s".
std::string timeout_text(IoTimeout timeout);

// A reply split into its status, its reason phrase and its body (views into the raw reply).
struct HttpReply {
  std::uint16_t status = 0;
  std::string_view reason;  // the rest of the status line, white space trimmed; may be empty
  std::string_view body;
  bool chunked = false;     // a Transfer-Encoding header names the chunked coding
  // Why the body is not the whole reply, when Content-Length says so: "reply cut short: {n} body
  // bytes received, {m} announced by Content-Length", "reply overran its Content-Length: {n} body
  // bytes received, {m} announced" or "reply has an invalid Content-Length" (a value that is not
  // decimal digits, or values that disagree). Empty when the body is whole, or when no such
  // header came and the body ran to the close.
  std::string framing_error;
};

// Splits the reply at its first blank line and reads the status code from the status line,
// skipping interim 1xx heads (all but 101), which carry no body, up to the final one. Each head
// must be UTF-8, and so must the body, unless it is chunked or `framing_error` is set, in which
// case it is not read. Of the headers only Content-Length and Transfer-Encoding are looked at
// (names compared without regard to case): chunked coding is not decoded, so a body sent in it
// must never be read as JSON.
HttpResult<HttpReply> parse_http_reply(std::string_view raw);

// The message of a reply whose status is outside 200 to 299: "HTTP {status} from {base}: {why}",
// where `why` is the body's "error" string, else (with no "error" key at all) its "message"
// string, else "HTTP request failed". A non-empty `token` that a service echoes in its text is
// masked, so that no message ever shows it.
std::string http_status_message(std::uint16_t status, std::string_view base, const json::Value& body,
                                std::string_view token);

// One complete request: `server` as the user wrote it, the bearer `token`, "GET" or "POST", a path
// beginning with "/", a body (null: none) and the time-out of the exchange as a whole (as for
// http_exchange). Gives the reply's JSON value for a status from 200 to 299.
// A reply in chunked coding fails with "HTTP {status} {reason}: the service answered with chunked
// transfer coding, which vesk does not read", whatever its status, and one whose body disagrees
// with its Content-Length with "HTTP {status} {reason}: " and the framing error. Otherwise the body is read as
// JSON before the status is judged: a 2xx body that is not JSON fails with the reader's text, any
// other status's with "HTTP {status} {reason}: " before that text, and a non-2xx JSON body with
// http_status_message. No message shows a non-empty `token`.
// A base or token holding CR, LF or NUL is refused (InvalidInput) before anything is resolved or
// connected: written into the head, it would add header lines of its own. `interrupted` and
// `timeout_name` as for http_exchange.
HttpResult<json::Value> http_request(std::string_view server, std::string_view token,
                                     std::string_view method, std::string_view path,
                                     const json::Value& body, IoTimeout timeout,
                                     const InterruptCheck& interrupted = {},
                                     std::string_view timeout_name = REQUEST_TIMEOUT_NAME);

// `text` with every occurrence of a non-empty `token` replaced by "[redacted]".
std::string mask_token(std::string text, std::string_view token);

}  // namespace vesk
