#pragma once
// A small control tool for the tests: reads "vesk.port" and "vesk.token" the way an outside tool
// does, sends one request over real TCP and collects whatever the server answers before it closes.
// Header-only and used by the tests alone.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "os_net.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace vesk::testing {

struct ControlAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses "127.0.0.1:4242\n" or "[::1]:4242\n".
inline std::optional<ControlAddress> parse_port_file(const std::string& text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const std::string body = text.substr(0, text.size() - 1);
  const auto colon = body.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  ControlAddress a;
  a.host = body.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  a.port = static_cast<std::uint16_t>(std::stoul(body.substr(colon + 1)));
  return a;
}

inline std::optional<ControlAddress> read_port_file(const std::filesystem::path& data_dir) {
  return parse_port_file(read_file(data_dir / "vesk.port"));
}

// The token as a control tool takes it: the file's text without surrounding white space.
inline std::string read_token(const std::filesystem::path& data_dir) {
  std::string t = read_file(data_dir / "vesk.token");
  const char* ws = " \t\r\n\f\v";
  const auto b = t.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

// A client socket that is made but not yet connected, so that connecting it needs no new
// descriptor: a test that uses up every descriptor first can still connect.
struct UnconnectedClient {
  os::Socket socket;  // blocking, with receive and send time-outs; invalid if it could not be made
  sockaddr_storage address{};
  socklen_t address_length = 0;

  bool connect() {
    return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), address_length) == 0;
  }
};

inline UnconnectedClient unconnected_client(const ControlAddress& a, std::chrono::milliseconds timeout) {
  UnconnectedClient c;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &res) != 0) return c;
  c.socket = os::Socket(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::memcpy(&c.address, res->ai_addr, res->ai_addrlen);
  c.address_length = res->ai_addrlen;
  ::freeaddrinfo(res);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  if (c.socket.valid()) {
    ::setsockopt(c.socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c.socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return c;
}

// A connected client socket (blocking, with receive and send time-outs), or an invalid one.
inline os::Socket connect_to(const ControlAddress& a, std::chrono::milliseconds timeout) {
  UnconnectedClient c = unconnected_client(a, timeout);
  if (!c.socket.valid() || !c.connect()) return {};
  return std::move(c.socket);
}

// Sends bytes, ignoring a refusal part-way: a server that refuses a request may close before
// everything is written, and what matters is what comes back.
inline void send_bytes(const os::Socket& s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(s.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything the server sent until it closed the connection (or the time-out passed).
inline std::string receive_all(const os::Socket& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Exchange {
  bool connected = false;
  std::string reply;  // empty when the server closed without a reply
};

// One exchange. `end_stream` ends our sending side after the request, as a tool does that has
// nothing more to say.
inline Exchange send_raw(const ControlAddress& a, const std::string& bytes, bool end_stream = true,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Exchange ex;
  os::Socket s = connect_to(a, timeout);
  if (!s.valid()) return ex;
  ex.connected = true;
  send_bytes(s, bytes);
  if (end_stream) ::shutdown(s.fd(), SHUT_WR);
  ex.reply = receive_all(s);
  return ex;
}

// A request line from the inner command's JSON text, wrapped in auth with `token`.
inline std::string auth_line(const std::string& token, const std::string& inner_json) {
  std::string line = "{\"cmd\":\"auth\",\"token\":\"" + token + "\",\"inner\":" + inner_json + "}\n";
  return line;
}

}  // namespace vesk::testing
