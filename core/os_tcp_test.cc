#include "os_tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <vector>

#include "os_tcp_testing.h"

namespace vesk {
namespace {

TEST(OsTcp, LiteralSocketAddresses) {
  struct Case { const char* text; bool literal; };
  const Case cases[] = {
      {"127.0.0.1:80", true},     {"[::1]:8080", true},       {"0.0.0.0:0", true},
      {"10.1.2.3:65535", true},   {"10.1.2.3:65536", false},  {"127.0.0.1", false},
      {"127.0.0.1:", false},      {"127.0.0.1:+80", false},   {"localhost:80", false},
      {"[::1]", false},           {"::1:80", false},          {"[::1]:x", false},
      {"1.2.3:80", false},        {"127.0.0.1:80/api", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_socket_address(c.text).has_value(), c.literal) << c.text;
  }
}

TEST(OsTcp, ResolvesNamesAndReportsResolverErrors) {
  const auto local = resolve_host("localhost", 8080);
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_FALSE(local->empty());

  const auto bad = resolve_host("no-such-host.invalid", 80);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("failed to lookup address information: ", 0), 0u) << bad.error();

  const auto nul = resolve_host(std::string_view("a\0b", 3), 80);
  ASSERT_FALSE(nul.has_value());
}

TEST(OsTcp, ResolvedLinkLocalAddressKeepsItsZone) {
  // A numeric zone needs no interface of that name; without it the address could not be bound or
  // reached.
  const auto scoped = resolve_host("fe80::1%1", 8080);
  ASSERT_TRUE(scoped.has_value()) << scoped.error();
  ASSERT_EQ(scoped->size(), 1u);
  sockaddr_in6 sa{};
  std::memcpy(&sa, scoped->front().bytes, sizeof sa);
  EXPECT_EQ(sa.sin6_family, AF_INET6);
  EXPECT_EQ(sa.sin6_scope_id, 1u);
  EXPECT_EQ(ntohs(sa.sin6_port), 8080);
}

TEST(OsTcp, ZeroTimeoutIsRefused) {
  std::uint16_t port = 0;
  const int fd = testing::listen_loopback(4, port);
  const auto addr = parse_socket_address("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(addr);
  const auto refused = TcpConnection::connect(*addr, IoTimeout{0, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot set a 0 duration timeout");

  // One nanosecond is not "no time-out": the connect, or else the first read, runs out at once
  // (the listener never accepts, nor sends anything).
  auto brief = TcpConnection::connect(*addr, IoTimeout{0, 1});
  if (brief) {
    char buf[1];
    const auto n = brief->read_some(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().timed_out);
  } else {
    EXPECT_EQ(brief.error(), "connection timed out");
  }
  ::close(fd);
}

TEST(OsTcp, ConnectionRefusedGivesTheSystemText) {
  std::uint16_t port = 0;
  ::close(testing::listen_loopback(1, port));  // a port that nobody listens on any more
  const auto addr = parse_socket_address("127.0.0.1:" + std::to_string(port));
  const auto conn = TcpConnection::connect(*addr, IoTimeout{5, 0});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Connection refused");
}

TEST(OsTcp, ConnectTimesOutWhenTheListenerQueueIsFull) {
  std::uint16_t port = 0;
  const int fd = testing::listen_loopback(0, port);
  const auto addr = parse_socket_address("127.0.0.1:" + std::to_string(port));
  // Fill the accept queue (never accepted) so that further handshakes are dropped.
  std::vector<TcpConnection> queued;
  std::string error;
  for (int i = 0; i < 8 && error.empty(); ++i) {
    auto conn = TcpConnection::connect(*addr, IoTimeout{0, 200'000'000});
    if (conn) {
      queued.push_back(std::move(*conn));
    } else {
      error = conn.error();
    }
  }
  EXPECT_EQ(error, "connection timed out");
  ::close(fd);
}

TEST(OsTcp, WritesReadsAndTimesOutAReadThatGetsNothing) {
  testing::RawHttpServer server({{"HTTP/1.1 200 OK\r\n\r\n{}", false, true}, {"", true, true}});
  const auto addr = parse_socket_address(server.address());
  {
    auto conn = TcpConnection::connect(*addr, IoTimeout{5, 0});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    std::string got;
    char buf[3];  // small, so that the reply arrives over several reads
    for (;;) {
      const auto n = conn->read_some(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().text;
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\n{}");
  }
  auto conn = TcpConnection::connect(*addr, IoTimeout{0, 50'000'000});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write_all("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  char buf[16];
  const auto n = conn->read_some(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text, "Resource temporarily unavailable");
  EXPECT_TRUE(n.error().timed_out);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The time-out runs from the connect across every read: a peer that sends a byte every 200 ms
// never lets one read wait 300 ms, yet the connection's reads end once 300 ms have passed.
TEST(OsTcp, OneDeadlineSpansAllReads) {
  testing::RawHttpServer server({{std::string(50, 'x'), false, true, std::chrono::milliseconds(200)},
                                 {std::string(50, 'x'), false, true, std::chrono::milliseconds(200)}});
  const auto addr = parse_socket_address(server.address());
  for (const InterruptCheck& check : {InterruptCheck{}, InterruptCheck{[] { return false; }}}) {
    auto conn = TcpConnection::connect(*addr, IoTimeout{0, 300'000'000}, check);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->write_all("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    std::size_t got = 0;
    char buf[16];
    for (;;) {
      const auto n = conn->read_some(buf, sizeof buf);
      if (!n) {
        EXPECT_TRUE(n.error().timed_out) << n.error().text;
        EXPECT_EQ(n.error().text, "Resource temporarily unavailable");
        break;
      }
      ASSERT_NE(*n, 0u) << "the whole trickle arrived within the time-out";
      got += *n;
    }
    EXPECT_LT(got, 50u);
  }
}

// A connection with an interrupt check asks it while it waits and behaves otherwise as one without.
TEST(OsTcp, CheckedWaitsKeepTheirResultsAndTimeOuts) {
  testing::RawHttpServer server({{"HTTP/1.1 200 OK\r\n\r\n{}", false, true}, {"", true, true}});
  const auto addr = parse_socket_address(server.address());
  int asked = 0;
  const InterruptCheck never = [&] {
    ++asked;
    return false;
  };
  {
    auto conn = TcpConnection::connect(*addr, IoTimeout{5, 0}, never);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    std::string got;
    char buf[3];
    for (;;) {
      const auto n = conn->read_some(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().text;
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\n{}");
  }
  auto conn = TcpConnection::connect(*addr, IoTimeout{0, 300'000'000}, never);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write_all("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  asked = 0;
  char buf[16];
  const auto n = conn->read_some(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text, "Resource temporarily unavailable");
  EXPECT_TRUE(n.error().timed_out);
  EXPECT_GE(asked, 1);  // a 300 ms wait is cut into slices of at most 100 ms
}

// A check that answers true ends a connect, a write or a read that would otherwise wait for
// seconds, at the first time it is asked after that.
TEST(OsTcp, ACheckThatFiresEndsEveryKindOfWait) {
  int asked = 0;
  const InterruptCheck third = [&] { return ++asked >= 3; };

  // A connect to a listener whose queue is full.
  {
    std::uint16_t port = 0;
    const int fd = testing::listen_loopback(0, port);
    const auto addr = parse_socket_address("127.0.0.1:" + std::to_string(port));
    std::vector<TcpConnection> queued;
    std::string error;
    for (int i = 0; i < 8 && error.empty(); ++i) {
      asked = 0;
      auto conn = TcpConnection::connect(*addr, IoTimeout{30, 0}, third);
      if (conn) {
        queued.push_back(std::move(*conn));
      } else {
        error = conn.error();
      }
    }
    EXPECT_EQ(error, INTERRUPTED_TEXT);
    EXPECT_EQ(asked, 3);
    ::close(fd);
  }

  testing::RawHttpServer server({{"", true, true}, {"", true, true}});
  const auto addr = parse_socket_address(server.address());
  // A read of a reply the service holds back.
  {
    auto conn = TcpConnection::connect(*addr, IoTimeout{30, 0}, third);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    asked = 0;
    char buf[16];
    const auto n = conn->read_some(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text, INTERRUPTED_TEXT);
    EXPECT_FALSE(n.error().timed_out);
    EXPECT_EQ(asked, 3);
  }
  // A write to a service that has stopped reading, once the socket buffers are full.
  {
    auto conn = TcpConnection::connect(*addr, IoTimeout{30, 0}, third);
    ASSERT_TRUE(conn);
    asked = 0;
    const auto sent = conn->write_all("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n" +
                                      std::string(std::size_t{64} << 20, 'x'));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), INTERRUPTED_TEXT);
    EXPECT_EQ(asked, 3);
  }
}

}  // namespace
}  // namespace vesk
