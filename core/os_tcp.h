#pragma once
// Outgoing TCP connections: the literal address forms, host-name resolution, a connect bounded by
// a time-out, and blocking writes and reads each bounded by the same time-out. This file and
// os_tcp.cc are the only ones that know the socket API for the client side; errors come back as
// the operating system's (or resolver's) own text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os_net.h"

namespace vesk {

// A time-out of whole seconds plus nanoseconds. It bounds a connect, and separately each single
// blocking read or write, never an exchange as a whole. Values too large for the platform's
// timers are treated as waits without end.
struct IoTimeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999,999,999

  bool is_zero() const { return seconds == 0 && nanos == 0; }
};

// Asked at least every INTERRUPT_CHECK_INTERVAL while a connect, read or write waits, so that a
// caller can end a long wait early (a Ctrl-C reaching a program blocked in a request); true ends
// the wait with the error text INTERRUPTED_TEXT. An empty check is never asked, and then each
// wait blocks in a single call as long as its time-out allows.
using InterruptCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds INTERRUPT_CHECK_INTERVAL{100};
inline constexpr const char* INTERRUPTED_TEXT = "interrupted";

// A resolved or literal address to connect to, IPv4 or IPv6, held by value.
struct SocketAddress {
  alignas(8) unsigned char bytes[128] = {};  // a sockaddr_in or sockaddr_in6
  std::uint32_t length = 0;
};

// "a.b.c.d:port" or "[ipv6]:port" with a decimal port; any other text gives nothing, so that the
// caller may treat it as a host name and a port instead.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The addresses of `host` (a name or a numeric address) with `port`, in the resolver's order. A
// resolver failure gives its error text.
std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host,
                                                                    std::uint16_t port);

// A failed read: the system's (or INTERRUPTED_TEXT) text, and whether the read failed because its
// time-out ran out, so that a caller can say which time-out that was.
struct ReadFailure {
  std::string text;
  bool timed_out = false;
};

// One connected stream socket. Owns its descriptor (opened close-on-exec) and closes it when
// destroyed, so every path that leaves the scope of a connection also closes it. Move-only.
class TcpConnection {
 public:

  // Connects within `timeout`. A zero time-out fails with "cannot set a 0 duration timeout" and
  // a connect that does not complete in time with "connection timed out". `interrupted` is asked
  // during the connect and, kept by the connection, during every later read and write.
  static std::expected<TcpConnection, std::string> connect(const SocketAddress& address,
                                                           IoTimeout timeout,
                                                           InterruptCheck interrupted = {});

  // Sets `timeout` as the limit of each later blocking read and write. Zero is refused as above.
  // A read or write that waits that long fails with the system's text for a time-out
  // ("Resource temporarily unavailable").
  std::expected<void, std::string> set_io_timeout(IoTimeout timeout);

  // Writes all of `data`, retrying short writes. A peer that has gone away is an error, never a
  // signal.
  std::expected<void, std::string> write_all(std::string_view data);

  // Reads what is available into `buffer` (up to `size` bytes) and returns the count; 0 means the
  // peer closed its side. A read that waits longer than the I/O time-out fails with the system's
  // text for a time-out and `timed_out` set.
  std::expected<std::size_t, ReadFailure> read_some(char* buffer, std::size_t size);

 private:
  TcpConnection(os::Socket socket, InterruptCheck interrupted)
      : socket_(std::move(socket)), interrupted_(std::move(interrupted)) {}
  // With a check: waits for `events` in slices, up to the I/O time-out.
  std::expected<void, ReadFailure> wait_io(short events);
  os::Socket socket_;
  InterruptCheck interrupted_;
  IoTimeout io_timeout_;  // as last set; bounds the waits of a read or write that checks
};

}  // namespace vesk
