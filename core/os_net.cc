/*
 * Wraps the POSIX socket calls the control server needs, turning errno into Result errors. Sockets
 * are created with close-on-exec flags. The expected order is to bind a listener, make it
 * non-blocking, then alternate accept_connection with wait_acceptable, and serve each connection
 * with read_some and write_all. Both of those first wait in poll_until, which turns an absolute
 * deadline into poll() milliseconds through millis_until and retries after a signal. read_some
 * keeps one deadline over all its waits, while write_all gives each wait a fresh per-write
 * timeout.
 */
#include "os_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "os_fs.h"
#include "os_tcp.h"

namespace vesk::os {
namespace {

// Milliseconds left until `deadline` for poll(), rounded up so that a wait never ends just short
// of it; 0 once it has passed.
int millis_until(Deadline deadline) {
  // Remaining time is measured on the steady clock, so changes to the wall clock never stretch or
  // cut a wait.
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounding up: 2.3 ms left gives 3, so poll() never times out before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Clamping to 1,000,000,000 ms keeps the count within int before the cast.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits for `events` on `fd` until `deadline`. Returns 1 when ready, 0 on time-out, -1 on error
// (errno set).
int poll_until(int fd, short events, Deadline deadline) {
  // The timeout is recomputed on each pass, so a wait resumed after EINTR lasts only for what
  // remains of the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    // A positive result can also mean an error or hang-up on fd; it still counts as ready, and the
    // following recv or send reports what happened.
    const int r = ::poll(&p, 1, millis_until(deadline));
    if (r >= 0) return r;
    // A signal only interrupts the wait; the deadline still stands.
    if (errno != EINTR) return -1;
  }
}

}  // namespace

Result<Socket> bind_tcp_listener(const std::string& host, std::uint16_t port, int backlog) {
  // Resolution failure and an empty address list are reported separately, both as LogIo.
  auto addresses = resolve_host(host, port);
  if (!addresses) return fail(EngineError::log_io(addresses.error()));
  if (addresses->empty()) return fail(EngineError::log_io("no addresses resolved for " + host));
  int last_error = 0;
  // Each address is tried in the resolver's order and the first that binds and listens wins;
  // last_error keeps the errno of the latest failure.
  for (const SocketAddress& address : *addresses) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes);
    // On continue, s goes out of scope and closes its descriptor, so a failed attempt leaks none.
    Socket s(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
      last_error = errno;
      continue;
    }
    // Lets a restarted process bind a fixed port while old connections linger in TIME_WAIT; it
    // never lets two listeners share a port.
    const int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Short-circuiting means listen runs only after a successful bind, and errno comes from
    // whichever call failed.
    if (::bind(s.fd(), sa, address.length) != 0 || ::listen(s.fd(), backlog) != 0) {
      last_error = errno;
      continue;
    }
    return s;
  }
  // The list was not empty and every pass either returned or set last_error, so this errno is
  // never left at its initial 0.
  return fail(os_error(last_error));
}

Result<std::string> local_address_text(const Socket& s) {
  // sockaddr_storage is large enough for either family, whichever the listener was bound to.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(os_error(errno));
  // One buffer of INET6_ADDRSTRLEN also fits any IPv4 text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return fail(os_error(errno));
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return fail(os_error(errno));
    std::string text = "[";
    text += buf;
    // The zone is printed as the numeric index: a link-local address on interface 2 gives
    // "[fe80::1%2]:4242".
    if (a->sin6_scope_id != 0) text += "%" + std::to_string(a->sin6_scope_id);
    text += "]:" + std::to_string(ntohs(a->sin6_port));
    return text;
  }
  // Any other family, such as a Unix domain socket, has no text form here.
  return fail(EngineError::log_io("unsupported address family"));
}

Result<void> set_nonblocking(const Socket& s, bool nonblocking) {
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0) return fail(os_error(errno));
  // Only O_NONBLOCK is toggled; the other status flags are written back as read.
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // When the flag is already as wanted, F_SETFL is skipped.
  if (wanted != flags && ::fcntl(s.fd(), F_SETFL, wanted) != 0) return fail(os_error(errno));
  return {};
}

AcceptResult accept_connection(const Socket& listener) {
  // No SOCK_NONBLOCK: the connection is served with blocking calls bounded by poll() deadlines.
  const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  // The error field stays 0 for an accepted connection.
  if (fd >= 0) return {AcceptResult::Accepted, Socket(fd), 0};
  // errno is copied at once, before anything else can overwrite it.
  const int err = errno;
  switch (err) {
    // The preprocessor guard avoids a duplicate case label where the two constants are equal, as
    // on Linux.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return {AcceptResult::WouldBlock, Socket(), err};
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
      return {AcceptResult::Transient, Socket(), err};
    default:
      // Anything unlisted, such as EBADF, is Failed.
      return {AcceptResult::Failed, Socket(), err};
  }
}

void wait_acceptable(const Socket& listener, std::chrono::milliseconds timeout) {
  // poll's result is ignored: the caller learns what happened from its next accept_connection.
  pollfd p{listener.fd(), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(timeout.count()));
}

Result<Socket> duplicate_socket(const Socket& s) {
  // F_DUPFD_CLOEXEC takes the lowest free descriptor and sets close-on-exec atomically. The copy
  // shares the open file description, which is why shutting it down reaches the original.
  const int fd = ::fcntl(s.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  return Socket(fd);
}

// shutdown's result is dropped, as the header allows.
void end_connection(const Socket& s) { ::shutdown(s.fd(), SHUT_RDWR); }

Result<std::size_t> read_some(const Socket& s, char* buf, std::size_t n, Deadline deadline) {
  for (;;) {
    // Polling before recv keeps a blocking socket from waiting past the deadline. The deadline is
    // absolute, so retries after EINTR or a spurious wake-up share the same budget.
    const int ready = poll_until(s.fd(), POLLIN, deadline);
    if (ready < 0) return fail(os_error(errno));
    if (ready == 0) return fail(EngineError::log_io("timed out reading from connection"));
    const ssize_t got = ::recv(s.fd(), buf, n, 0);
    // 0 from recv is the peer's end of stream and is returned as a count, not as an error.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error(errno));
  }
}

Result<void> write_all(const Socket& s, std::string_view data, std::chrono::milliseconds per_write_timeout) {
  while (!data.empty()) {
    // The timeout restarts on each pass: a write needing four sends with a 5 s timeout may wait up
    // to 5 s before each one.
    const int ready = poll_until(s.fd(), POLLOUT, std::chrono::steady_clock::now() + per_write_timeout);
    if (ready < 0) return fail(os_error(errno));
    if (ready == 0) return fail(EngineError::log_io("timed out writing to connection"));
    // MSG_NOSIGNAL: a peer that has gone must give an error here, not kill the host process.
    const ssize_t put = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(os_error(errno));
    }
    // A send of 0 bytes on non-empty data would loop without progress, so it fails instead.
    if (put == 0) return fail(EngineError::log_io("connection accepted no bytes"));
    // Partial sends advance the view: sending 4 of "hello\n" leaves "o\n" for the next pass.
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace vesk::os
