#pragma once
// Outgoing TCP connections: the literal address forms, host-name resolution, and a connection
// whose connect, writes and reads all end by one deadline. This file and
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

// A time-out of whole seconds plus nanoseconds. It bounds a connection as a whole, from the start
// of its connect: the connect and every later read and write share it, so that a peer that keeps
// sending a byte now and then cannot hold a caller past it. Values of a century or more are
// treated as waits without end.
struct IoTimeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999,999,999

  bool is_zero() const { return seconds == 0 && nanos == 0; }
};

// Asked at least every INTERRUPT_CHECK_INTERVAL while a connect, read or write waits, so that a
// caller can end a long wait early (a Ctrl-C reaching a program blocked in a request); true ends
// the wait with the error text INTERRUPTED_TEXT. An empty check is never asked, and then each
// wait blocks in a single call as long as the deadline allows.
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

  // Connects, and sets the connection's deadline `timeout` from now: the connect and every later
  // read and write must end by then. A zero time-out fails with "cannot set a 0 duration
  // timeout" and a connect that does not complete in time with "connection timed out".
  // `interrupted` is asked during the connect and, kept by the connection, during every later
  // read and write.
  static std::expected<TcpConnection, std::string> connect(const SocketAddress& address,
                                                           IoTimeout timeout,
                                                           InterruptCheck interrupted = {});

  // Writes all of `data`, retrying short writes. A peer that has gone away is an error, never a
  // signal. Past the deadline it fails with the system's text for a time-out ("Resource
  // temporarily unavailable").
  std::expected<void, std::string> write_all(std::string_view data);

  // Reads what is available into `buffer` (up to `size` bytes) and returns the count; 0 means the
  // peer closed its side. Past the deadline it fails with the system's text for a time-out and
  // `timed_out` set, even when bytes would have been there.
  std::expected<std::size_t, ReadFailure> read_some(char* buffer, std::size_t size);

 private:
  TcpConnection(os::Socket socket, InterruptCheck interrupted, os::Deadline deadline)
      : socket_(std::move(socket)), interrupted_(std::move(interrupted)), deadline_(deadline) {}
  // Waits for `events` up to the deadline (in slices, with a check).
  std::expected<void, ReadFailure> wait_io(short events);
  os::Socket socket_;  // non-blocking: every wait goes through wait_io
  InterruptCheck interrupted_;
  os::Deadline deadline_;
};

}  // namespace vesk
