#include "os_tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "decimal_u16.h"
#include "os_fs.h"

namespace vesk {
namespace {

constexpr const char* ZERO_TIMEOUT = "cannot set a 0 duration timeout";

// The operating system's own text, from the one helper that every OS file shares.
std::string os_error_text(int err) { return os::os_error(err).detail; }

SocketAddress make_v4(const in_addr& ip, std::uint16_t port) {
  SocketAddress out;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = ip;
  std::memcpy(out.bytes, &sa, sizeof sa);
  out.length = sizeof sa;
  return out;
}

SocketAddress make_v6(const in6_addr& ip, std::uint16_t port) {
  SocketAddress out;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = ip;
  std::memcpy(out.bytes, &sa, sizeof sa);
  out.length = sizeof sa;
  return out;
}

// The moment `timeout` from now. A century or more is no end at all: the clock's range could not
// hold the sum, and no caller means such a wait to run out.
os::Deadline deadline_after(IoTimeout timeout) {
  constexpr std::uint64_t century_secs = 100ull * 366 * 24 * 3600;
  if (timeout.seconds >= century_secs) return os::Deadline::max();
  return std::chrono::steady_clock::now() + std::chrono::seconds(timeout.seconds) +
         std::chrono::nanoseconds(timeout.nanos);
}

// How a bounded wait for a socket ended; `err` holds errno for Failed.
struct WaitEnd {
  enum Kind { Ready, TimedOut, Interrupted, Failed } kind;
  int err = 0;
};

// Success for a wait that ended ready; otherwise its error, with `timed_out` as the text of a wait
// that ran out.
std::expected<void, std::string> ready_or_error(const WaitEnd& end, std::string timed_out) {
  switch (end.kind) {
    case WaitEnd::TimedOut:
      return std::unexpected(std::move(timed_out));
    case WaitEnd::Interrupted:
      return std::unexpected(INTERRUPTED_TEXT);
    case WaitEnd::Failed:
      return std::unexpected(os_error_text(end.err));
    case WaitEnd::Ready:
      break;
  }
  return {};
}

// Waits until `fd` is ready for `events`, at the latest until `deadline`. With a check, the wait is
// cut into slices of INTERRUPT_CHECK_INTERVAL and the check is asked after each slice and after
// each signal; without one, a signal only resumes the wait. Readiness includes an error or
// hang-up on the socket, which the read or write that follows then reports.
WaitEnd wait_ready(int fd, short events, os::Deadline deadline, const InterruptCheck& interrupted) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {WaitEnd::TimedOut};
    // Rounded up, so that a wait of less than a millisecond still waits.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (interrupted) wait = std::min<std::chrono::milliseconds>(wait, INTERRUPT_CHECK_INTERVAL);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX)));
    if (n > 0) return {WaitEnd::Ready};
    if (n < 0 && errno != EINTR) return {WaitEnd::Failed, errno};
    if (interrupted && interrupted()) return {WaitEnd::Interrupted};
  }
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string ip(text.substr(1, close - 1));
    const auto port = parse_decimal_u16(text.substr(close + 2), false);
    in6_addr addr{};
    if (!port || ::inet_pton(AF_INET6, ip.c_str(), &addr) != 1) return std::nullopt;
    return make_v6(addr, *port);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string ip(text.substr(0, colon));
  const auto port = parse_decimal_u16(text.substr(colon + 1), false);
  in_addr addr{};
  if (!port || ::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return std::nullopt;
  return make_v4(addr, *port);
}

std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host,
                                                                    std::uint16_t port) {
  if (host.find('\0') != std::string_view::npos) {
    return std::unexpected("host name contains a NUL byte");
  }
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return std::unexpected("failed to lookup address information: " + why);
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      out.push_back(make_v4(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, port));
    } else if (a->ai_family == AF_INET6) {
      // The whole address, so that the zone of a link-local one ("fe80::1%eth0") stays with it.
      sockaddr_in6 sa{};
      std::memcpy(&sa, a->ai_addr, sizeof sa);
      SocketAddress address = make_v6(sa.sin6_addr, port);
      reinterpret_cast<sockaddr_in6*>(address.bytes)->sin6_scope_id = sa.sin6_scope_id;
      out.push_back(address);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

std::expected<TcpConnection, std::string> TcpConnection::connect(const SocketAddress& address,
                                                                 IoTimeout timeout,
                                                                 InterruptCheck interrupted) {
  if (timeout.is_zero()) return std::unexpected(ZERO_TIMEOUT);
  const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes);
  TcpConnection conn(os::Socket(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
                     std::move(interrupted), deadline_after(timeout));
  if (!conn.socket_.valid()) return std::unexpected(os_error_text(errno));
  const int fd = conn.socket_.fd();  // closed by `conn` on every early return below

  if (::connect(fd, sa, address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    const WaitEnd end = wait_ready(fd, POLLOUT, conn.deadline_, conn.interrupted_);
    if (auto ready = ready_or_error(end, "connection timed out"); !ready) return std::unexpected(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return std::unexpected(os_error_text(errno));
    }
    if (err != 0) return std::unexpected(os_error_text(err));
  }
  return conn;
}

std::expected<void, ReadFailure> TcpConnection::wait_io(short events) {
  // A wait that runs out fails as a read or write at a socket's own time-out would.
  const WaitEnd end = wait_ready(socket_.fd(), events, deadline_, interrupted_);
  if (auto ready = ready_or_error(end, os_error_text(EAGAIN)); !ready) {
    return std::unexpected(ReadFailure{std::move(ready.error()), end.kind == WaitEnd::TimedOut});
  }
  return {};
}

std::expected<void, std::string> TcpConnection::write_all(std::string_view data) {
  while (!data.empty()) {
    // Checked before each send, not only when one would wait: a peer that always takes a little
    // must not stretch the exchange past its deadline.
    if (std::chrono::steady_clock::now() >= deadline_) return std::unexpected(os_error_text(EAGAIN));
    // MSG_NOSIGNAL: a peer that closed early must give EPIPE here, not kill the process.
    const ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
      if (auto ready = wait_io(POLLOUT); !ready) return std::unexpected(std::move(ready.error().text));
      continue;
    }
    if (n == 0) return std::unexpected("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, ReadFailure> TcpConnection::read_some(char* buffer, std::size_t size) {
  for (;;) {
    // As for writes: a peer that sends a byte now and then must not stretch the exchange.
    if (std::chrono::steady_clock::now() >= deadline_) return std::unexpected(ReadFailure{os_error_text(EAGAIN), true});
    const ssize_t n = ::recv(socket_.fd(), buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return std::unexpected(ReadFailure{os_error_text(err), false});
    if (auto ready = wait_io(POLLIN); !ready) return std::unexpected(std::move(ready.error()));
  }
}

}  // namespace vesk
