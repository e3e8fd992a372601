/*
 * Drives serve_exchange over real loopback TCP with stand_in as the dispatch, so framing,
 * decoding, the token check and reply writing are tested with no engine behind them. serve_once
 * binds an ephemeral port and starts a client thread that sends the given bytes and reads until
 * the server closes. It accepts on the test thread by polling, then returns the exchange's result
 * together with everything the client received. The last test runs the real listener against many
 * clients that never finish a request.
 */
#include "ipc_exchange.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "ipc_server.h"
#include "ipc_test_client.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Stands in for the engine's commands: names the command it got; a compact fails as a command
// does (an error reply); a shutdown fails as an unstartable thread does (no reply at all).
Result<IpcResponse> stand_in(const IpcRequest& inner) {
  if (std::holds_alternative<ipc::Shutdown>(inner.v)) return fail(EngineError::log_io("no thread"));
  if (std::holds_alternative<ipc::Compact>(inner.v)) return IpcResponse::error(EngineError::log_io("disk full").message());
  Result<IpcResponse> reply = IpcResponse::ok(json::Value::object());
  // The index of the decoded command's variant alternative; a list comes back as index 2.
  reply->data.set("index", static_cast<std::uint64_t>(inner.v.index()));
  return reply;
}

struct Served {
  Result<void> result;
  std::string reply;
};

// One exchange on a real loopback connection: a client thread sends `bytes` (then ends its side
// when `end_stream`), the server side runs serve_exchange with `token`.
Served serve_once(const std::string& token, const std::string& bytes, bool end_stream = true) {
  // Port 0 lets the system choose a free port; the backlog is 4.
  auto listener = os::bind_tcp_listener("127.0.0.1", 0, 4);
  EXPECT_TRUE(listener);
  // Non-blocking so that accept_connection reports WouldBlock and the loop below can poll.
  EXPECT_TRUE(os::set_nonblocking(*listener, true));
  // The listener's address text is parsed as if it were a line of a port file.
  const auto addr = *testing::parse_port_file(*os::local_address_text(*listener) + "\n");
  std::string reply;
  std::thread client([&] {
    os::Socket s = testing::connect_to(addr, 30s);
    testing::send_bytes(s, bytes);
    // Ending the write side gives the server the end of the stream; without it the server waits
    // for "\n", the limit or its deadline.
    if (end_stream) ::shutdown(s.fd(), SHUT_WR);
    reply = testing::receive_all(s);
  });
  os::AcceptResult a{os::AcceptResult::WouldBlock, {}, 0};
  // Up to 600 waits of 50 ms, about 30 s in all.
  for (int i = 0; i < 600 && a.kind != os::AcceptResult::Accepted; ++i) {
    os::wait_acceptable(*listener, 50ms);
    a = os::accept_connection(*listener);
  }
  EXPECT_EQ(a.kind, os::AcceptResult::Accepted);
  Result<void> result = serve_exchange(std::move(a.conn), token, stand_in);
  // Joined only after serve_exchange has closed the socket, so `reply` holds everything the client
  // received.
  client.join();
  return {std::move(result), std::move(reply)};
}

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string list_request(const std::string& token = TOKEN) {
  return R"({"cmd":"auth","token":")" + token + R"(","inner":{"cmd":"list"}})";
}

TEST(IpcExchange, LineOfExactlyTheLimitIsAnsweredOneByteMoreIsNot) {
  std::string line = list_request();
  // Padded with spaces so that the line, "\n" included, is exactly MAX_IPC_LINE_BYTES; the
  // trailing whitespace does not stop it decoding.
  line.append(MAX_IPC_LINE_BYTES - 1 - line.size(), ' ');
  line += '\n';
  ASSERT_EQ(line.size(), MAX_IPC_LINE_BYTES);
  Served at_limit = serve_once(TOKEN, line);
  EXPECT_TRUE(at_limit.result);
  EXPECT_EQ(at_limit.reply, "{\"status\":\"ok\",\"data\":{\"index\":2}}\n");

  // One more space before the "\n": the reader then sees MAX_IPC_LINE_BYTES + 1 bytes ending in
  // "\n", one more than allowed.
  line.insert(line.size() - 1, " ");
  Served over = serve_once(TOKEN, line);
  EXPECT_EQ(over.reply, "");
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().message(), "IPC unavailable: IPC request exceeded maximum line size");

  // A line without end from a client that keeps its side open: the reader stops at the limit
  // instead of waiting for the rest.
  Served endless = serve_once(TOKEN, std::string(MAX_IPC_LINE_BYTES + 10, ' '), false);
  EXPECT_EQ(endless.reply, "");
  ASSERT_FALSE(endless.result);
  EXPECT_EQ(endless.result.error().kind, ErrorKind::IpcUnavailable);
}

TEST(IpcExchange, RefusedLinesAreClosedWithoutAReply) {
  struct Case {
    std::string bytes;
    ErrorKind kind;
  };
  // The last five cases carry a wrong token ("t") yet fail to decode, which shows that decoding
  // comes before the token check.
  const Case cases[] = {
      {"", ErrorKind::IpcUnavailable},                             // empty connection
      {list_request(), ErrorKind::IpcUnavailable},                 // no final "\n"
      {"{\"cmd\":\"list\xFF\"}\n", ErrorKind::LogIo},              // not UTF-8
      {list_request() + list_request() + "\n", ErrorKind::LogSerialization},  // two values
      {list_request() + " x\n", ErrorKind::LogSerialization},     // text after the value
      {R"({"cmd":"AUTH","token":"t","inner":{"cmd":"list"}})" "\n", ErrorKind::LogSerialization},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":"reboot"}})" "\n", ErrorKind::LogSerialization},
      {R"({"token":"t","inner":{"cmd":"list"}})" "\n", ErrorKind::LogSerialization},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":"history","name":"a","limit":-1}})" "\n",
       ErrorKind::LogSerialization},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":"history","name":"a","limit":2.5}})" "\n",
       ErrorKind::LogSerialization},
  };
  for (const auto& c : cases) {
    Served s = serve_once(TOKEN, c.bytes);
    EXPECT_EQ(s.reply, "") << c.bytes;
    ASSERT_FALSE(s.result) << c.bytes;
    EXPECT_EQ(s.result.error().kind, c.kind) << c.bytes << ": " << s.result.error().message();
  }
}

TEST(IpcExchange, RepliesToRequestsThatReadWell) {
  std::string other = TOKEN;
  // Same length, one byte different in the middle, so only the byte comparison can catch it.
  other[17] = 'X';
  struct Case {
    std::string server_token;
    std::string line;
    std::string reply;
  };
  // A trailing "\r" and whitespace around the value are accepted; a request without the wrapper,
  // and a token that is longer, shorter or empty, get error replies. An empty server token matches
  // nothing, not even an empty token. A failed command is still a successful exchange.
  const Case cases[] = {
      {TOKEN, list_request() + "\r\n", R"({"status":"ok","data":{"index":2}})"},
      {TOKEN, "  " + list_request() + "\t\n", R"({"status":"ok","data":{"index":2}})"},
      // Bytes after the first "\n" are no part of the request.
      {TOKEN, list_request() + "\n{garbage\n", R"({"status":"ok","data":{"index":2}})"},
      {TOKEN, "{\"cmd\":\"list\"}\n", R"({"status":"error","message":"missing IPC token"})"},
      {TOKEN, "[\"status\",\"t\"]\n", R"({"status":"error","message":"missing IPC token"})"},
      {TOKEN, list_request(other) + "\n", R"({"status":"error","message":"invalid IPC token"})"},
      {TOKEN, list_request(TOKEN + "0") + "\n", R"({"status":"error","message":"invalid IPC token"})"},
      {TOKEN, list_request(TOKEN.substr(1)) + "\n", R"({"status":"error","message":"invalid IPC token"})"},
      {TOKEN, list_request("") + "\n", R"({"status":"error","message":"invalid IPC token"})"},
      {"", list_request("") + "\n", R"({"status":"error","message":"invalid IPC token"})"},
      {TOKEN,
       R"({"cmd":"auth","token":")" + TOKEN + R"(","inner":{"cmd":"auth","token":")" + TOKEN +
           R"(","inner":{"cmd":"list"}}})" "\n",
       R"({"status":"error","message":"IPC unavailable: nested auth request is invalid"})"},
      {TOKEN, R"({"cmd":"auth","token":")" + TOKEN + R"(","inner":{"cmd":"compact"}})" "\n",
       R"({"status":"error","message":"log I/O error: disk full"})"},
  };
  for (const auto& c : cases) {
    Served s = serve_once(c.server_token, c.line);
    EXPECT_TRUE(s.result) << c.line << ": " << s.result.error().message();
    EXPECT_EQ(s.reply, c.reply + "\n") << c.line;
  }
}

TEST(IpcExchange, ACommandThatCannotRunEndsWithoutAReply) {
  // stand_in fails a shutdown with an error result, which ends the exchange before any reply.
  Served s = serve_once(TOKEN, R"({"cmd":"auth","token":")" + TOKEN + R"(","inner":{"cmd":"shutdown"}})" "\n");
  EXPECT_EQ(s.reply, "");
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().message(), "log I/O error: no thread");
}

TEST(IpcExchange, TokenCheck) {
  struct Case {
    std::string server, given;
    bool match;
  };
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "xbc", false}, {"abc", "ab", false},
      {"abc", "abcd", false}, {"", "", false},    {"", "x", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc_token_matches(c.server, c.given), c.match) << c.server << " / " << c.given;
}

// Waits until the server ends the connection: true on the end of the stream (or a reset), false
// when the client's own receive time-out passes first.
bool closed_by_server(const os::Socket& s) {
  char buf[256];
  for (;;) {
    // Any data received is discarded; only how the stream ends matters.
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset counts as closed by the server; any other error, the client's time-out included,
    // does not.
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(IpcExchange, SilentAndEndlessClientsDoNotStarveAWellBehavedOne) {
  test_support::TempDir dir;
  // Every accepted connection gets one exchange with stand_in, and its result is dropped.
  auto t = start_ipc_listener(dir.path(), [](os::Socket s, const std::string& token) {
    (void)serve_exchange(std::move(s), token, stand_in);
  });
  ASSERT_TRUE(t) << t.error().message();
  const auto addr = *testing::read_port_file(dir.path());
  const std::string token = testing::read_token(dir.path());

  std::vector<os::Socket> abusers;
  // 24 clients that send nothing and 24 that send half a request, all kept open while the
  // well-behaved requests run.
  for (int i = 0; i < 24; ++i) abusers.push_back(testing::connect_to(addr, 30s));  // send nothing
  for (int i = 0; i < 24; ++i) {
    abusers.push_back(testing::connect_to(addr, 30s));
    testing::send_bytes(abusers.back(), R"({"cmd":"auth","token":")");  // never finished
  }
  for (const auto& s : abusers) ASSERT_TRUE(s.valid());

  for (int i = 0; i < 20; ++i) {
    // Each of the 20 requests gets a full answer while all 48 other connections are still being
    // held.
    auto ex = testing::send_raw(addr, testing::auth_line(token, R"({"cmd":"list"})"), true, 20s);
    EXPECT_EQ(ex.reply, "{\"status\":\"ok\",\"data\":{\"index\":2}}\n") << "request " << i;
  }
  // The time-out frees every thread the abusers held: the server closes them unanswered.
  for (const auto& s : abusers) EXPECT_TRUE(closed_by_server(s));

  // Removing the port file ends the listener loop, so the join returns.
  std::filesystem::remove(port_file_path(dir.path()));
  t->join();
}

}  // namespace
}  // namespace vesk
