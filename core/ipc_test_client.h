#pragma once
// A small control tool for the tests: reads "vesk.port" and "vesk.token" the way an outside tool
// does, sends one request over real TCP and collects whatever the server answers before it closes.
// Header-only and used by the tests alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "os_net.h"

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

// Everything the server sent until it closed the connection; empty when it closed without a reply.
// `end_stream` ends our sending side after the request, as a tool does that has nothing more to say.
struct Exchange {
  bool connected = false;
  std::string reply;
};

inline Exchange send_raw(const ControlAddress& a, const std::string& bytes, bool end_stream = true,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Exchange ex;
  auto sock = os::connect_tcp(a.host, a.port, timeout);
  if (!sock) return ex;
  ex.connected = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A refused request may close the connection before everything is written; what matters is
  // what comes back.
  (void)os::write_all(*sock, bytes, timeout);
  if (end_stream) (void)os::shutdown_write(*sock);
  char buf[65536];
  for (;;) {
    auto n = os::read_some(*sock, buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    ex.reply.append(buf, *n);
  }
  return ex;
}

// A request line from the inner command's JSON text, wrapped in auth with `token`.
inline std::string auth_line(const std::string& token, const std::string& inner_json) {
  std::string line = "{\"cmd\":\"auth\",\"token\":\"" + token + "\",\"inner\":" + inner_json + "}\n";
  return line;
}

}  // namespace vesk::testing
