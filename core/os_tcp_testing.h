#pragma once
// Test support only (header-only, so it stays out of the core library): a loopback TCP server
// that answers each connection with a prepared raw reply (at once, or a byte at a time) and records the raw request it read, and
// a listener that never accepts, for connect time-outs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

inline int listen_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::abort();
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// One prepared answer.
struct RawReply {
  std::string bytes;      // sent as they are, after the whole request has been read
  bool hold = false;      // send nothing and keep the connection open until the server goes
  bool read_request = true;  // false: close without reading (the client may still be writing)
  // Above zero: `bytes` go out one at a time, this long apart, until all are sent, the client
  // goes or the server stops.
  std::chrono::milliseconds trickle{0};
};

// Serves one connection per prepared reply, in order, on its own thread.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::vector<RawReply> replies) : replies_(std::move(replies)) {
    fd_ = listen_loopback(16, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~RawHttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Wakes an accept that waits for a connection that never comes.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The raw requests read so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Reads the head and then as many body bytes as Content-Length announces.
  static std::string read_request(int conn) {
    std::string data;
    char buf[4096];
    std::size_t want = std::string::npos;
    for (;;) {
      if (want == std::string::npos) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          const auto at = data.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
          want = end + 4 + length;
        }
      }
      if (want != std::string::npos && data.size() >= want) return data;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return data;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  void run() {
    for (auto& reply : replies_) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      if (reply.read_request) {
        std::string request = read_request(conn);
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
      }
      if (reply.hold) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_; });
      } else if (reply.trickle.count() > 0) {
        for (const char byte : reply.bytes) {
          if (::send(conn, &byte, 1, MSG_NOSIGNAL) != 1) break;
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, reply.trickle, [this] { return stopping_; })) break;
        }
      } else {
        std::size_t sent = 0;
        while (sent < reply.bytes.size()) {
          const ssize_t n = ::send(conn, reply.bytes.data() + sent, reply.bytes.size() - sent,
                                   MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(conn);
    }
  }

  std::vector<RawReply> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards requests_ and stopping_ between the server thread and the test
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
};

}  // namespace vesk::testing
