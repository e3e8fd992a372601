#include "http_client.h"

#include <array>
#include <optional>

namespace vesk {
namespace {

// Decodes one UTF-8 character at `text[i]`, giving its code point and length, or nothing when the
// bytes there are not a well-formed character.
struct Decoded {
  std::uint32_t code;
  std::size_t length;
};

std::optional<Decoded> decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length;
  std::uint32_t code;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
  return Decoded{code, length};
}

// The Unicode White_Space property.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto d = decode_utf8(text, 0);
    if (!d || !is_unicode_space(d->code)) break;
    text.remove_prefix(d->length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto d = decode_utf8(text, start);
    if (!d || start + d->length != text.size() || !is_unicode_space(d->code)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

// A decimal unsigned 16-bit number with an optional "+": the port after the last colon of a
// server text, and the status code of a reply.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

HttpResult<SocketAddress> resolve_base(std::string_view base) {
  if (auto literal = parse_socket_address(base)) return *literal;
  const auto colon = base.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(HttpError{"invalid socket address"});
  const auto port = parse_u16(base.substr(colon + 1));
  if (!port) return std::unexpected(HttpError{"invalid port value"});
  auto addresses = resolve_host(base.substr(0, colon), *port);
  if (!addresses) return std::unexpected(HttpError{std::move(addresses.error())});
  // Only the first address is tried: a failure there is the request's failure.
  if (addresses->empty()) {
    return std::unexpected(HttpError{"could not resolve server " + std::string(base)});
  }
  return addresses->front();
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII runs dominate replies; skip them without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode_utf8(text, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string http_base(std::string_view server) {
  std::string_view base = trim_unicode_space(server);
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

HttpResult<std::string> http_exchange(std::string_view base, std::string_view request,
                                      IoTimeout timeout) {
  auto address = resolve_base(base);
  if (!address) return std::unexpected(std::move(address.error()));
  auto conn = TcpConnection::connect(*address, timeout);
  if (!conn) return std::unexpected(HttpError{std::move(conn.error())});
  // From here `conn` closes the socket on every return.
  if (auto set = conn->set_io_timeout(timeout); !set) {
    return std::unexpected(HttpError{std::move(set.error())});
  }
  if (auto sent = conn->write_all(request); !sent) {
    return std::unexpected(HttpError{std::move(sent.error())});
  }
  std::string reply;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = conn->read_some(buffer.data(), buffer.size());
    if (!n) return std::unexpected(HttpError{std::move(n.error())});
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

HttpResult<HttpReply> parse_http_reply(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::unexpected(HttpError{"stream did not contain valid UTF-8"});
  const auto blank = raw.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::unexpected(HttpError{"invalid HTTP response"});
  std::string_view line = raw.substr(0, blank);
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);

  // The second white-space-separated token; the version and the reason phrase are not examined.
  std::string_view rest = trim_unicode_space(line);
  const auto skip_token = [](std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
      const auto d = decode_utf8(text, end);
      if (d && is_unicode_space(d->code)) break;
      end += d ? d->length : 1;
    }
    return end;
  };
  rest = trim_unicode_space(rest.substr(skip_token(rest)));
  const auto status = parse_u16(rest.substr(0, skip_token(rest)));
  if (!status) return std::unexpected(HttpError{"invalid HTTP status line"});
  return HttpReply{*status, raw.substr(blank + 4)};
}

}  // namespace vesk
