#pragma once
// One blocking HTTP/1.1 exchange with JSON bodies, on a fresh TCP connection per request, as the
// remote client and worker use it. Nothing here knows Python; errors are values holding the text
// that the caller raises. No message ever carries the bearer token.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "os_tcp.h"

namespace vesk {

// Time-out of every remote request except the worker's poll.
inline constexpr std::uint64_t HTTP_TIMEOUT_SECS = 30;
// The reply is held whole in memory; a service that sends more than this is refused, so that it
// cannot exhaust the process's memory.
inline constexpr std::size_t MAX_HTTP_REPLY_BYTES = std::size_t{64} << 20;

struct HttpError {
  std::string message;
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

// Resolves `base`, connects, writes `request` and reads until the service closes, all bounded by
// `timeout` (the connect, and each single read or write). The connection is closed on return.
HttpResult<std::string> http_exchange(std::string_view base, std::string_view request,
                                      IoTimeout timeout);

// A reply split into its status and its body (a view into the raw reply).
struct HttpReply {
  std::uint16_t status = 0;
  std::string_view body;
};

// Checks the reply is UTF-8, splits it at the first blank line and reads the status code from the
// status line. Headers are not interpreted.
HttpResult<HttpReply> parse_http_reply(std::string_view raw);

}  // namespace vesk
