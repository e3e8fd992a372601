#include "http_client.h"

#include <algorithm>
#include <array>
#include <compare>
#include <optional>
#include <utility>

#include "decimal_u16.h"
#include "json_reader.h"
#include "utf8.h"

namespace vesk {
namespace {

HttpResult<SocketAddress> resolve_base(std::string_view base) {
  if (auto literal = parse_socket_address(base)) return *literal;
  const auto colon = base.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(HttpError{"invalid socket address"});
  const auto port = parse_decimal_u16(base.substr(colon + 1), true);
  if (!port) return std::unexpected(HttpError{"invalid port value"});
  auto addresses = resolve_host(base.substr(0, colon), *port);
  if (!addresses) return std::unexpected(HttpError{std::move(addresses.error())});
  // Only the first address is tried: a failure there is the request's failure.
  if (addresses->empty()) {
    return std::unexpected(HttpError{"could not resolve server " + std::string(base)});
  }
  return addresses->front();
}

// Why `text` cannot go into the request head as the value of `field`, or nothing when it can.
std::optional<std::string> head_text_error(std::string_view field, std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    std::string why = std::string(field) + " contains a line break (CR or LF), which would add lines to the request";
    if (field == "token") why += "; a token read from a file often ends with a newline: strip it";
    return why;
  }
  if (text.find('\0') != std::string_view::npos) return std::string(field) + " contains a NUL character";
  return std::nullopt;
}

}  // namespace

std::string http_base(std::string_view server) {
  std::string_view base = trim_unicode_whitespace(server);
  constexpr std::string_view scheme = "http://";
  while (base.starts_with(scheme)) base.remove_prefix(scheme.size());
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string http_request_text(std::string_view method, std::string_view path,
                              std::string_view base, std::string_view token,
                              std::string_view body_text) {
  std::string out;
  out.reserve(160 + path.size() + base.size() + token.size() + body_text.size());
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(base).append("\r\n");
  out.append("Authorization: Bearer ").append(token).append("\r\n");
  out.append("Content-Type: application/json\r\n");
  out.append("Content-Length: ").append(std::to_string(body_text.size())).append("\r\n");
  out.append("Connection: close\r\n\r\n");
  out.append(body_text);
  return out;
}

std::string timeout_text(IoTimeout timeout) {
  std::string text = std::to_string(timeout.seconds);
  if (timeout.nanos != 0) {
    std::string fraction = std::to_string(timeout.nanos);
    fraction.insert(0, 9 - fraction.size(), '0');
    while (fraction.ends_with('0')) fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

HttpResult<std::string> http_exchange(std::string_view base, std::string_view request,
                                      IoTimeout timeout, const InterruptCheck& interrupted,
                                      std::string_view timeout_name) {
  auto address = resolve_base(base);
  if (!address) return std::unexpected(std::move(address.error()));
  // Remembers whether the caller's check ended a wait, so that the failure is told apart from
  // an error of the network.
  bool fired = false;
  InterruptCheck check;
  if (interrupted) check = [&] { return fired = interrupted(); };
  const auto failure = [&](std::string message) {
    return std::unexpected(HttpError{std::move(message), fired ? HttpError::Interrupted : HttpError::Failed});
  };
  auto conn = TcpConnection::connect(*address, timeout, std::move(check));
  if (!conn) return failure(std::move(conn.error()));
  // From here `conn` closes the socket on every return, and its deadline bounds what is left.
  if (auto sent = conn->write_all(request); !sent) return failure(std::move(sent.error()));
  std::string reply;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = conn->read_some(buffer.data(), buffer.size());
    if (!n && n.error().timed_out) {
      return failure("read timed out after the " + std::string(timeout_name) + " of " + timeout_text(timeout) +
                     ": " + n.error().text);
    }
    if (!n) return failure(std::move(n.error().text));
    if (*n == 0) break;
    if (reply.size() + *n > MAX_HTTP_REPLY_BYTES) {
      return std::unexpected(HttpError{"HTTP reply from " + std::string(base) +
                                       " is too large: more than " +
                                       std::to_string(MAX_HTTP_REPLY_BYTES) + " bytes"});
    }
    reply.append(buffer.data(), *n);
  }
  return reply;
}

namespace {

// `text` equals `lower` when ASCII letters are compared without regard to case.
bool lower_equals(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// `text` without the spaces and tabs around it (and a carriage return that ended its line).
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Calls `each(element)` for every comma-separated element of the values of the header lines of
// `head` named `name` (lower case), each element trimmed. The status line is not a header line.
template <class Each>
void for_each_header_element(std::string_view head, std::string_view name, Each each) {
  head.remove_prefix(std::min(head.size(), head.find('\n')));
  while (!head.empty()) {
    head.remove_prefix(1);  // the line feed that ended the previous line
    const std::string_view field = head.substr(0, head.find('\n'));
    head.remove_prefix(field.size());
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !lower_equals(trim_ows(field.substr(0, colon)), name)) continue;
    std::string_view elements = field.substr(colon + 1);
    for (;;) {
      const auto comma = std::min(elements.size(), elements.find(','));
      each(trim_ows(elements.substr(0, comma)));
      if (comma == elements.size()) break;
      elements.remove_prefix(comma + 1);
    }
  }
}

// The status code of a head: the second white-space-separated token of its first line. The
// version and the reason phrase are not examined. Also gives the rest of the line, trimmed.
std::optional<std::pair<std::uint16_t, std::string_view>> status_of(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto next_token = [](std::string_view& rest) {
    rest = trim_unicode_whitespace(rest);
    std::size_t end = 0;
    while (end < rest.size()) {
      // White space starts here when trimming would move the start.
      if (trim_unicode_whitespace(rest.substr(end)).data() != rest.data() + end) break;
      ++end;
      while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
    }
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    return token;
  };
  next_token(line);
  const auto status = parse_decimal_u16(next_token(line), true);
  if (!status) return std::nullopt;
  return std::pair{*status, trim_unicode_whitespace(line)};
}

// Why a body of `received` bytes cannot be taken as the reply under the Content-Length values of
// `head`, or nothing when it can (or the head has none, and the body ran to the close). Counts
// are compared as decimal texts, so that an announced length of any size is reported as sent.
std::string framing_error(std::string_view head, std::size_t received) {
  bool invalid = false;
  std::optional<std::string_view> announced;
  for_each_header_element(head, "content-length", [&](std::string_view element) {
    if (element.empty() || !std::ranges::all_of(element, [](char c) { return c >= '0' && c <= '9'; })) {
      invalid = true;
      return;
    }
    while (element.size() > 1 && element.front() == '0') element.remove_prefix(1);
    // Repeats of one value are allowed; values that disagree leave the length unknown.
    if (announced && *announced != element) invalid = true;
    announced = element;
  });
  if (invalid) return "reply has an invalid Content-Length";
  if (!announced) return {};
  const std::string got = std::to_string(received);
  const auto order = got.size() != announced->size() ? got.size() <=> announced->size() : got <=> *announced;
  if (order < 0) {
    return "reply cut short: " + got + " body bytes received, " + std::string(*announced) + " announced by Content-Length";
  }
  if (order > 0) {
    return "reply overran its Content-Length: " + got + " body bytes received, " + std::string(*announced) + " announced";
  }
  return {};
}

}  // namespace

HttpResult<HttpReply> parse_http_reply(std::string_view raw) {
  for (;;) {
    const auto blank = raw.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
      return std::unexpected(
          HttpError{check_utf8(raw).ok ? "invalid HTTP response" : "stream did not contain valid UTF-8"});
    }
    const std::string_view head = raw.substr(0, blank);
    if (!check_utf8(head).ok) return std::unexpected(HttpError{"stream did not contain valid UTF-8"});
    const auto status = status_of(head);
    if (!status) return std::unexpected(HttpError{"invalid HTTP status line"});
    raw.remove_prefix(blank + 4);
    // An interim reply has no body: the next head follows at once. A 101 hands the connection to
    // another protocol, so it is the final reply (and an error, its status being outside 2xx).
    if (status->first >= 100 && status->first <= 199 && status->first != 101) continue;

    HttpReply reply{status->first, status->second, raw, false, {}};
    // A Transfer-Encoding that names chunked among its codings marks the body as chunked: nothing
    // here decodes it, so it must never be read as JSON. Chunks frame such a body, not a
    // Content-Length beside them.
    for_each_header_element(head, "transfer-encoding", [&](std::string_view coding) {
      if (lower_equals(coding, "chunked")) reply.chunked = true;
    });
    if (!reply.chunked) reply.framing_error = framing_error(head, raw.size());
    // A body that will not be read is not judged as text either: a cut may fall inside a
    // character, and the error that says so is the one worth showing.
    if (!reply.chunked && reply.framing_error.empty() && !check_utf8(reply.body).ok) {
      return std::unexpected(HttpError{"stream did not contain valid UTF-8"});
    }
    return reply;
  }
}

std::string mask_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  constexpr std::string_view mask = "[redacted]";
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + mask.size())) {
    text.replace(at, token.size(), mask);
  }
  return text;
}

std::string http_status_message(std::uint16_t status, std::string_view base, const json::Value& body,
                                std::string_view token) {
  std::string why = "HTTP request failed";
  if (const json::Value* error = body.find("error")) {
    // An "error" of another kind hides "message": the service said there was an error but not
    // in a form we can show.
    if (error->is_string()) why = error->as_string();
  } else if (const json::Value* message = body.find("message"); message && message->is_string()) {
    why = message->as_string();
  }
  return "HTTP " + std::to_string(status) + " from " + std::string(base) + ": " + mask_token(std::move(why), token);
}

HttpResult<json::Value> http_request(std::string_view server, std::string_view token,
                                     std::string_view method, std::string_view path,
                                     const json::Value& body, IoTimeout timeout,
                                     const InterruptCheck& interrupted, std::string_view timeout_name) {
  const std::string base = http_base(server);
  for (auto [field, text] : {std::pair{"server", std::string_view(base)}, std::pair{"token", token}}) {
    if (auto why = head_text_error(field, text)) {
      return std::unexpected(HttpError{std::move(*why), HttpError::InvalidInput});
    }
  }
  const std::string body_text = body.is_null() ? std::string() : body.dump();
  auto raw = http_exchange(base, http_request_text(method, path, base, token, body_text), timeout, interrupted,
                          timeout_name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto reply = parse_http_reply(*raw);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const bool success = reply->status >= 200 && reply->status <= 299;
  // The status line as a message names it; the reason phrase is the service's text.
  const auto status_line = [&] {
    std::string line = "HTTP " + std::to_string(reply->status);
    if (!reply->reason.empty()) line += " " + mask_token(std::string(reply->reason), token);
    return line;
  };
  if (reply->chunked) {
    return std::unexpected(
        HttpError{status_line() + ": the service answered with chunked transfer coding, which vesk does not read"});
  }
  if (!reply->framing_error.empty()) return std::unexpected(HttpError{status_line() + ": " + reply->framing_error});
  auto value = json::parse_value(reply->body);
  if (!value && !success) return std::unexpected(HttpError{status_line() + ": " + value.error().message()});
  if (!value) return std::unexpected(HttpError{value.error().message()});
  if (success) return std::move(*value);
  return std::unexpected(HttpError{http_status_message(reply->status, base, *value, token)});
}

}  // namespace vesk
