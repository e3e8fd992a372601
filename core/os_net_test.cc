/*
 * Exercises the socket layer over real loopback connections: binding with a system-chosen port,
 * address text, refusals reported as LogIo, non-blocking accepts, an exchange read to end of
 * stream, a read deadline and a write to a vanished peer. The chosen port is read back by giving
 * local_address_text's output, with a newline added, to testing::parse_port_file.
 */
#include "os_net.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "ipc_test_client.h"

namespace vesk::os {
namespace {

using namespace std::chrono_literals;

// Retries the accept until limit has passed, pausing up to 50 ms in wait_acceptable after
// WouldBlock or Transient. A Failed result is recorded as a non-fatal failure and the loop goes
// on; an invalid Socket on time-out makes the caller's validity check fail.
Socket accept_within(const Socket& listener, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = accept_connection(listener);
    if (r.kind == AcceptResult::Accepted) return std::move(r.conn);
    EXPECT_NE(r.kind, AcceptResult::Failed) << r.error;
    wait_acceptable(listener, 50ms);
  }
  return Socket();
}

TEST(OsNet, BindsLoopbackAndReportsTheChosenPort) {
  auto l = bind_tcp_listener("127.0.0.1", 0, 128);
  ASSERT_TRUE(l) << l.error().message();
  auto text = local_address_text(*l);
  ASSERT_TRUE(text);
  auto addr = testing::parse_port_file(*text + "\n");
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->host, "127.0.0.1");
  EXPECT_NE(addr->port, 0);
  EXPECT_EQ(*text, "127.0.0.1:" + std::to_string(addr->port));
  // Close-on-exec on the listener, so no child process inherits it.
  EXPECT_TRUE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(OsNet, Ipv6AddressIsWrittenInBrackets) {
  auto l = bind_tcp_listener("::1", 0, 128);
  // A host without an IPv6 loopback skips the test instead of failing it.
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().message();
  auto text = local_address_text(*l);
  ASSERT_TRUE(text);
  // rfind from position 0 returning 0 means the text starts with "[::1]:".
  EXPECT_EQ(text->rfind("[::1]:", 0), 0u) << *text;
}

TEST(OsNet, RefusalsAreLogIo) {
  auto first = bind_tcp_listener("127.0.0.1", 0, 128);
  ASSERT_TRUE(first);
  const auto port = testing::parse_port_file(*local_address_text(*first) + "\n")->port;
  // The first listener still holds the port, so this bind fails despite SO_REUSEADDR.
  auto taken = bind_tcp_listener("127.0.0.1", port, 128);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::LogIo);

  // An empty host fails either in the resolver or with an empty list; both paths give LogIo.
  auto unresolvable = bind_tcp_listener("", 0, 128);
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().kind, ErrorKind::LogIo);
}

TEST(OsNet, AcceptExchangeAndEndOfStream) {
  auto l = bind_tcp_listener("127.0.0.1", 0, 128);
  ASSERT_TRUE(l);
  ASSERT_TRUE(set_nonblocking(*l, true));
  // No client has connected yet, so a non-blocking listener answers WouldBlock instead of waiting.
  EXPECT_EQ(accept_connection(*l).kind, AcceptResult::WouldBlock);
  const auto port = testing::parse_port_file(*local_address_text(*l) + "\n")->port;

  Socket client = testing::connect_to({"127.0.0.1", port}, 5s);
  ASSERT_TRUE(client.valid());
  Socket server = accept_within(*l, 10s);
  ASSERT_TRUE(server.valid());
  EXPECT_TRUE(::fcntl(server.fd(), F_GETFD) & FD_CLOEXEC);
  // The accepted socket is blocking even though the listener is non-blocking.
  EXPECT_FALSE(::fcntl(server.fd(), F_GETFL) & O_NONBLOCK);

  ASSERT_TRUE(write_all(client, "hello\n", 5s));
  ::shutdown(client.fd(), SHUT_WR);
  std::string got;
  // A 3-byte buffer forces several reads, for example "hel", "lo\n" and then 0 after the client's
  // SHUT_WR, whichever way TCP splits the bytes.
  char buf[3];
  // One deadline bounds all the reads together.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto n = read_some(server, buf, sizeof buf, deadline);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello\n");
}

TEST(OsNet, ReadDeadlineAndVanishedPeer) {
  auto l = bind_tcp_listener("127.0.0.1", 0, 128);
  ASSERT_TRUE(l);
  ASSERT_TRUE(set_nonblocking(*l, true));
  const auto port = testing::parse_port_file(*local_address_text(*l) + "\n")->port;
  Socket client = testing::connect_to({"127.0.0.1", port}, 5s);
  ASSERT_TRUE(client.valid());
  Socket server = accept_within(*l, 10s);
  ASSERT_TRUE(server.valid());

  // A silent peer: the read gives up at its deadline instead of waiting for ever.
  char buf[16];
  // The client sends nothing, so poll times out after about 100 ms and read_some fails with its
  // time-out text.
  auto silent = read_some(server, buf, sizeof buf, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "log I/O error: timed out reading from connection");

  // A peer that has gone: writing fails with an error (and no SIGPIPE ends the test binary).
  client.reset();
  // Each 1 MiB round can fill the socket buffers; up to 50 rounds leave room for the writes the
  // kernel accepts before the closed peer's reset makes send fail.
  const std::string big(1 << 20, 'x');
  Result<void> w;
  for (int i = 0; i < 50 && w; ++i) w = write_all(server, big, 5s);
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace vesk::os
