/*
 * Tests the HTTP client in two layers. Pure helpers are checked against tables of inputs and
 * expected outputs: base text, path encoding, request bytes, reply splitting, time-out text and
 * status messages. http_exchange and http_request then run against a local RawHttpServer, which
 * plays scripted raw replies and records each request it receives. The tests rely on scripted
 * replies being used one per connection, in order, so each test's calls must line up with its
 * script. Reply and error texts are compared exactly, so any change of wording in the client shows
 * up here.
 */
#include "http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "json_reader.h"
#include "os_tcp_testing.h"

namespace vesk {
namespace {

using testing::RawHttpServer;
using testing::RawReply;

// IoTimeout holds whole seconds and nanoseconds, as TimeoutTexts shows, so this is ten seconds.
constexpr IoTimeout kTimeout{10, 0};

TEST(HttpClient, BaseOfAServerText) {
  struct Case { std::string server, base; };
  const Case cases[] = {
      {"  http://http://127.0.0.1:8080//  ", "127.0.0.1:8080"},
      {"localhost:8080", "localhost:8080"},
      {"\u3000\u00a0http://h:1/\u2028\n", "h:1"},  // Unicode white space, not only ASCII
      {"https://h:1", "https://h:1"},                // no other scheme is recognised
      {"HTTP://h:1", "HTTP://h:1"},
      {"h:1/api", "h:1/api"},
      {"http://", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http_base(c.server), c.base) << c.server;
}

// Only letters, digits and "-._~" pass unchanged. Every other byte, including '/' and '%' itself,
// becomes %XX in upper-case hex of its UTF-8 bytes, so "é" (C3 A9) gives "%C3%A9".
TEST(HttpClient, PathSegmentsArePercentEncoded) {
  struct Case { std::string text, segment; };
  const Case cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"run_01HZX-a.b~", "run_01HZX-a.b~"},
      {"caf\u00e9", "caf%C3%A9"},
      {"%?#&+=:@", "%25%3F%23%26%2B%3D%3A%40"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_segment(c.text), c.segment) << c.text;
}

// The headers come in a fixed order and end with "Connection: close". The Authorization line is
// written even for an empty token.
TEST(HttpClient, RequestBytes) {
  EXPECT_EQ(http_request_text("GET", "/v1/timers", "127.0.0.1:8080", "", ""),
            "GET /v1/timers HTTP/1.1\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "Authorization: Bearer \r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
  // Content-Length counts bytes, not characters. The body {"a":"é"} is 9 characters, but é takes
  // two bytes in UTF-8, so it announces 10.
  EXPECT_EQ(http_request_text("POST", "/x", "h:1", "s3cr3t", "{\"a\":\"\u00e9\"}"),
            "POST /x HTTP/1.1\r\nHost: h:1\r\nAuthorization: Bearer s3cr3t\r\n"
            "Content-Type: application/json\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
            "{\"a\":\"\u00e9\"}");
}

TEST(HttpClient, ReplySplitting) {
  // A negative status marks a case that must fail; body_or_error then holds the expected error
  // text instead of a body.
  struct Case {
    std::string raw;
    int status;
    std::string body_or_error;
    std::string reason = "";
    bool chunked = false;
    std::string framing_error = "";
  };
  // The body "\xc3\xa9\xc3 is one quote plus three bytes, so 4 of the 10 announced bytes arrive.
  const std::string cut_4_of_10 = "reply cut short: 4 body bytes received, 10 announced by Content-Length";
  const std::string invalid_length = "reply has an invalid Content-Length";
  // The cases show that the body is never de-chunked and is returned as it arrived, with the
  // chunked flag set. A Content-Length list of equal values such as "2, 2" or "02" is accepted. A
  // huge count is reported as written, even one ten times 2^64. A body cut short or run over still
  // yields a reply, with framing_error filled in.
  const Case cases[] = {
      {"HTTP/1.1 200\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", 204, "", "No Content"},
      {"HTTP/1.0 404 Not Found\r\n\r\n{\"x\":1}\r\n\r\nmore", 404, "{\"x\":1}\r\n\r\nmore", "Not Found"},
      {"HTTP/1.1 201 Created\nX-A: b\r\n\r\n1", 201, "1", "Created"},  // a bare line feed ends the status line
      {"HTTP/1.1\t302\tFound\r\n\r\n", 302, "", "Found"},
      {"  HTTP/1.1   500  \r\n\r\n", 500, ""},
      {"HTTP/1.1 504 Gateway  Time-out \r\n\r\n", 504, "", "Gateway  Time-out"},
      {"X 0\r\n\r\n", 0, ""},
      // Transfer-Encoding names chunked: any case, among other codings, on any header line.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "0\r\n\r\n", "OK", true},
      {"HTTP/1.1 200 OK\r\nA: b\r\ntRANSFER-eNCODING:gzip ,\tChunked\r\nC: d\r\n\r\n", 200, "", "OK", true},
      {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\r\n\r\n", 200, "", "OK", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 200, "", "OK", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunky, identity\r\n\r\n", 200, "", "OK"},
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\nX: Transfer-Encoding: chunked\r\n\r\n", 200, "", "OK"},
      {"HTTP/1.1 200 chunked\r\n\r\nTransfer-Encoding: chunked", 200, "Transfer-Encoding: chunked", "chunked"},
      // Interim 1xx heads are skipped, headers and all; a 101 is the final reply.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n{}", 200, "{}", "OK"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 9\r\n\r\nHTTP/1.1 102\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Gone\r\nContent-Length: 2\r\n\r\n{}",
       404, "{}", "Gone"},
      {"HTTP/1.1 199 X\r\n\r\nHTTP/1.1 201\r\n\r\n", 201, ""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nHTTP/1.1 200 OK\r\n\r\n{}", 101,
       "HTTP/1.1 200 OK\r\n\r\n{}", "Switching Protocols"},
      {"HTTP/1.1 100 Continue\r\n\r\n", -1, "invalid HTTP response"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 OK\r\n\r\n{}", -1, "invalid HTTP status line"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 \xff\r\n\r\n", -1, "stream did not contain valid UTF-8"},
      // Content-Length frames the body: a body shorter or longer than announced is reported, and
      // then not checked as text (its cut may fall inside a character).
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}", "OK"},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:\t0 \r\n\r\n", 200, "", "OK"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 02\r\n\r\n[]", 200, "[]", "OK"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n\"\xc3\xa9\xc3", 200, "\"\xc3\xa9\xc3", "OK", false, cut_4_of_10},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n[1,2]", 200, "[1,2]", "OK", false,
       "reply overran its Content-Length: 5 body bytes received, 1 announced"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\r\n", 200, "\r\n", "OK", false,
       "reply overran its Content-Length: 2 body bytes received, 0 announced"},
      {"HTTP/1.1 200 OK\nContent-Length: 99999999999999999999\n\r\n\r\n{}", 200, "{}", "OK", false,
       "reply cut short: 2 body bytes received, 99999999999999999999 announced by Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516160\r\n\r\n{}", 200, "{}", "OK", false,
       "reply cut short: 2 body bytes received, 184467440737095516160 announced by Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 200, "{}", "OK", false, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2,3\r\n\r\n{}", 200, "{}", "OK", false, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}", 200, "{}", "OK", false, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2 2\r\n\r\n{}", 200, "{}", "OK", false, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 200, "", "OK", false, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2,\r\n\r\n{}", 200, "{}", "OK", false, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x2\r\n\r\n\xff", 200, "\xff", "OK", false, invalid_length},
      // Chunked coding wins over a Content-Length beside it.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200,
       "0\r\n\r\n", "OK", true},
      // Only the header of that name frames the body.
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\nContent-Lengths: 1\r\n\r\n[]", 200, "[]", "OK"},
      {"HTTP/1.1 200 OK\n\n{}", -1, "invalid HTTP response"},
      {"HTTP/1.1 200 OK\r\n", -1, "invalid HTTP response"},
      {"", -1, "invalid HTTP response"},
      {"HTTP/1.1 OK\r\n\r\n{}", -1, "invalid HTTP status line"},
      {"HTTP/1.1\r\n\r\n{}", -1, "invalid HTTP status line"},
      {"\r\n\r\n{}", -1, "invalid HTTP status line"},
      {"HTTP/1.1 65536 X\r\n\r\n", -1, "invalid HTTP status line"},
      {"HTTP/1.1 -1 X\r\n\r\n", -1, "invalid HTTP status line"},
      {"HTTP/1.1 200 \xff\r\n\r\n", -1, "stream did not contain valid UTF-8"},
      {"HTTP/1.1 200\r\n\r\n\xed\xa0\x80", -1, "stream did not contain valid UTF-8"},  // a surrogate
      {"HTTP/1.1 200\r\n\r\n\xc0\xaf", -1, "stream did not contain valid UTF-8"},      // overlong
      {"no blank line \xff", -1, "stream did not contain valid UTF-8"},  // checked before splitting
  };
  for (const auto& c : cases) {
    // parse_http_reply works on the whole raw reply text, so every case is a complete byte string
    // as the server would send it.
    const auto reply = parse_http_reply(c.raw);
    if (c.status < 0) {
      ASSERT_FALSE(reply) << c.raw;
      EXPECT_EQ(reply.error().message, c.body_or_error) << c.raw;
    } else {
      // gtest builds the streamed text only when the assertion fails, so error() is read only when
      // the reply is empty.
      ASSERT_TRUE(reply) << c.raw << ": " << reply.error().message;
      EXPECT_EQ(reply->status, c.status) << c.raw;
      EXPECT_EQ(reply->body, c.body_or_error) << c.raw;
      EXPECT_EQ(reply->reason, c.reason) << c.raw;
      EXPECT_EQ(reply->chunked, c.chunked) << c.raw;
      EXPECT_EQ(reply->framing_error, c.framing_error) << c.raw;
    }
  }
}

TEST(HttpClient, AddressErrors) {
  struct Case { std::string base, error; };
  const Case cases[] = {
      {"localhost", "invalid socket address"},
      {"localhost:http", "invalid port value"},
      {"localhost:65536", "invalid port value"},
      {"localhost:", "invalid port value"},
      {"localhost:+", "invalid port value"},
      {"127.0.0.1:8080/api", "invalid port value"},
  };
  for (const auto& c : cases) {
    const auto r = http_exchange(c.base, "GET / HTTP/1.1\r\n\r\n", kTimeout);
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error().message, c.error) << c.base;
  }
  // A name under .invalid never resolves, so the lookup error is expected. The rfind at position 0
  // checks only that the message begins with the resolver's prefix, since the system text that
  // follows varies.
  const auto unknown = http_exchange("no-such-host.invalid:80", "", kTimeout);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message.rfind("failed to lookup address information: ", 0), 0u);
}

TEST(HttpClient, ExchangeReadsUntilCloseAndSendsTheRequestWhole) {
  // 300,000 bytes are sent and echoed back inside quotes, so both the write loop and the read loop
  // must handle partial transfers.
  const std::string body(300'000, 'x');  // spans many reads on both sides
  RawHttpServer server({{"HTTP/1.1 200 OK\r\n\r\n\"" + body + "\"", false, true}});
  // A "+" port is read by the resolver path rather than as a literal address.
  const std::string base = "localhost:+" + std::to_string(server.port());
  // The Host header carries the base exactly as given, "+" included, and the server must record
  // these bytes unchanged.
  const std::string request = http_request_text("POST", "/p", base, "tok", body);
  const auto r = http_exchange(base, request, kTimeout);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "HTTP/1.1 200 OK\r\n\r\n\"" + body + "\"");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], request);
}

TEST(HttpClient, ZeroTimeoutAndReadTimeout) {
  // Two scripted entries serve the slow and poll exchanges. The zero time-out is refused with its
  // own message.
  RawHttpServer server({{"", true, true}, {"", true, true}});
  const auto zero = http_exchange(server.address(), "GET / HTTP/1.1\r\n\r\n", IoTimeout{0, 0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "cannot set a 0 duration timeout");

  // A read that runs out names the time-out that ran out, then keeps the system's text.
  const auto slow = http_exchange(server.address(), "GET / HTTP/1.1\r\n\r\n", IoTimeout{0, 50'000'000});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpError::Failed);
  EXPECT_EQ(slow.error().message, "read timed out after the request time-out of 0.05s: Resource temporarily unavailable");
  // The fifth argument only changes which time-out is named in the error; the fourth, {}, is an
  // empty interrupt check.
  const auto poll = http_exchange(server.address(), "GET / HTTP/1.1\r\n\r\n", IoTimeout{0, 50'000'000}, {},
                                  POLL_TIMEOUT_NAME);
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().message, "read timed out after the poll time-out of 0.05s: Resource temporarily unavailable");
}

// A service that keeps sending, a byte at a time, never lets a single read run out; the time-out
// still ends the exchange as a whole, with or without an interrupt check.
TEST(HttpClient, TheTimeOutBoundsTheWholeExchange) {
  // The head is 19 bytes, so the 61 bytes at 500 ms each would take about 30 s to arrive. Each
  // read still succeeds within 1.5 s.
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(40, ' ') + "{}";
  constexpr std::chrono::milliseconds byte_gap{500};
  RawHttpServer server({{reply, false, true, byte_gap}, {reply, false, true, byte_gap}});
  // Both an empty check and one that never fires must still stop at the overall deadline, so the
  // interrupt path cannot bypass it.
  for (const InterruptCheck& check : {InterruptCheck{}, InterruptCheck{[] { return false; }}}) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = http_request(server.address(), "tok", "GET", "/", json::Value(), IoTimeout{1, 500'000'000}, check,
                                POLL_TIMEOUT_NAME);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Failed);
    EXPECT_EQ(r.error().message, "read timed out after the poll time-out of 1.5s: Resource temporarily unavailable");
    // The bound allows the 1.5 s time-out plus 5 s of slack for a slow machine, far below the 30 s
    // of trickling.
    EXPECT_LT(took, std::chrono::milliseconds(1500) + std::chrono::seconds(5));
  }
}

// The nanoseconds are printed as a decimal fraction with trailing zeros dropped, so {1, 1} gives
// "1.000000001s" and {2, 500000000} gives "2.5s".
TEST(HttpClient, TimeoutTexts) {
  struct Case { IoTimeout timeout; std::string text; };
  const Case cases[] = {
      {{30, 0}, "30s"},
      {{0, 200'000'000}, "0.2s"},
      {{2, 500'000'000}, "2.5s"},
      {{1, 1}, "1.000000001s"},
      {{0, 999'999'999}, "0.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_text(c.timeout), c.text) << c.text;
}

TEST(HttpClient, ReplyAboveTheCapIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The first reply is exactly MAX_HTTP_REPLY_BYTES long and the second is one byte longer,
  // pinning the cap as inclusive.
  RawHttpServer server({{head + std::string(MAX_HTTP_REPLY_BYTES - head.size(), ' '), false, true},
                        {head + std::string(MAX_HTTP_REPLY_BYTES - head.size() + 1, ' '), false, true}});
  const auto exact = http_exchange(server.address(), "GET / HTTP/1.1\r\n\r\n", kTimeout);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), MAX_HTTP_REPLY_BYTES);
  const auto over = http_exchange(server.address(), "GET / HTTP/1.1\r\n\r\n", kTimeout);
  ASSERT_FALSE(over);
  // The message names the server address and the cap of 67108864 bytes, which is 2^26.
  EXPECT_EQ(over.error().message,
            "HTTP reply from " + server.address() + " is too large: more than 67108864 bytes");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The reason comes from "error" when it is a string, else from "message" when it is a string, else
// from the fixed fallback. An "error" key of any other type forces the fallback even beside a
// string "message". Each occurrence of a non-empty token is replaced with "[redacted]".
TEST(HttpClient, StatusMessages) {
  struct Case { int status; std::string body; std::string why; };
  const Case cases[] = {
      {404, R"({"error":"not found"})", "not found"},
      {500, R"({"error":{"code":7},"message":"boom"})", "HTTP request failed"},
      {500, R"({"error":null,"message":"boom"})", "HTTP request failed"},
      {503, R"({"message":"boom"})", "boom"},
      {400, R"({"message":5})", "HTTP request failed"},
      {500, R"(["error"])", "HTTP request failed"},
      {302, R"({})", "HTTP request failed"},
      {401, R"({"error":"bad token s3cr3t, s3cr3t!"})", "bad token [redacted], [redacted]!"},
  };
  for (const auto& c : cases) {
    const auto body = json::parse_value(c.body);
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(http_status_message(static_cast<std::uint16_t>(c.status), "127.0.0.1:8080", *body, "s3cr3t"),
              "HTTP " + std::to_string(c.status) + " from 127.0.0.1:8080: " + c.why);
  }
  // No token, nothing to mask.
  EXPECT_EQ(http_status_message(400, "h:1", json::Value(json::Value::Object{{"error", "x"}}), ""),
            "HTTP 400 from h:1: x");
}

TEST(HttpClient, RequestEndToEnd) {
  RawHttpServer server({
      {"HTTP/1.1 200 OK\r\n\r\n{\"b\":1,\"a\":[true,null]}", false, true},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"not found\"}", false, true},
      {"HTTP/1.1 500 Oops\r\n\r\n<html>", false, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, true},
  });
  // The padded, prefixed, slash-ended server text is normalised before use, so the recorded Host
  // is the bare address, as requests[0] checks.
  const std::string server_text = "  http://" + server.address() + "/ ";
  json::Value body = json::Value::object();
  // "z" is set before "a", yet the sent body lists "a" first: the dump orders object keys, and the
  // reply's dump is checked in the same sorted form.
  body.set("z", json::Value("\u00e9"));
  body.set("a", json::Value(std::uint64_t{1}));
  const auto ok = http_request(server_text, "tok", "POST", "/v1/x", body, kTimeout);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->dump(), R"({"a":[true,null],"b":1})");

  const auto missing = http_request(server_text, "tok", "GET", "/v1/y", json::Value(), kTimeout);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "HTTP 404 from " + server.address() + ": not found");

  const auto not_json = http_request(server_text, "tok", "GET", "/", json::Value(), kTimeout);
  ASSERT_FALSE(not_json);
  // For a non-JSON error body, the message keeps the status and reason and appends the JSON
  // parser's own error text.
  EXPECT_EQ(not_json.error().message, "HTTP 500 Oops: expected value at line 1 column 1");

  const auto empty = http_request(server_text, "tok", "GET", "/", json::Value(), kTimeout);
  ASSERT_FALSE(empty);
  // A 204 with an empty body still fails, because an empty body is parsed as JSON and hits end of
  // input.
  EXPECT_EQ(empty.error().message, "EOF while parsing a value at line 1 column 0");

  const auto requests = server.requests();
  // All four scripted replies were used, one request per call, in call order.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], http_request_text("POST", "/v1/x", server.address(), "tok",
                                           "{\"a\":1,\"z\":\"\u00e9\"}"));
  EXPECT_EQ(requests[1], http_request_text("GET", "/v1/y", server.address(), "tok", ""));
}

// A server or token text holding CR, LF or NUL would write header lines of its own into the
// request; it is refused before anything is resolved or connected.
TEST(HttpClient, HeadTextsThatWouldAddLinesAreRefusedUnsent) {
  // Only one reply is scripted. If any refused case below connected, it would take that reply, and
  // the later request count would no longer be one.
  RawHttpServer server({{"HTTP/1.1 200 OK\r\n\r\n[]", false, true}});
  const std::string host = "127.0.0.1";
  const std::string port = std::to_string(server.port());
  struct Case { std::string server, token, error; };
  const std::string token_break =
      "token contains a line break (CR or LF), which would add lines to the request; a token read "
      "from a file often ends with a newline: strip it";
  const std::string server_break = "server contains a line break (CR or LF), which would add lines to the request";
  const Case cases[] = {
      {server.address(), "s3cr3t\n", token_break},
      {server.address(), "s3cr3t\r\nX-Admin: yes", token_break},
      {server.address(), "s3c\rr3t", token_break},
      {server.address(), std::string("s3c\0r3t", 7), "token contains a NUL character"},
      {host + "\r\nX-Admin: yes:" + port, "tok", server_break},
      {host + "\n:" + port, "tok", server_break},
      {host + std::string(1, '\0') + ":" + port, "tok", "server contains a NUL character"},
      {"bad\nhost", "tok\n", server_break},  // the server is judged first
  };
  for (const auto& c : cases) {
    // Every case must fail as InvalidInput, kept apart from Failed network errors. The last case
    // shows the server text is checked before the token.
    const auto r = http_request(c.server, c.token, "GET", "/v1/timers", json::Value(), kTimeout);
    ASSERT_FALSE(r) << c.server;
    EXPECT_EQ(r.error().kind, HttpError::InvalidInput) << c.server;
    EXPECT_EQ(r.error().message, c.error) << c.server;
  }
  // White space around the server text is trimmed, not sent: a newline read from a file there
  // is harmless. This is the first connection the service sees.
  const auto ok = http_request(server.address() + "\r\n", "tok", "GET", "/v1/timers", json::Value(), kTimeout);
  ASSERT_TRUE(ok) << ok.error().message;
  // A single recorded request proves that none of the refused cases reached the server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], http_request_text("GET", "/v1/timers", server.address(), "tok", ""));
}

TEST(HttpClient, AnInterruptCheckEndsTheExchangeAsInterrupted) {
  RawHttpServer server({{"", true, true}, {"", true, true}});
  // The check fires on its second call. asked ending at exactly 2 shows that the exchange stops
  // polling as soon as the check returns true.
  int asked = 0;
  const auto r = http_request(server.address(), "tok", "POST", "/v1/workers/poll", json::Value(), kTimeout,
                              [&] { return ++asked == 2; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Interrupted);
  EXPECT_EQ(asked, 2);
  // A check that never fires leaves a time-out what it was: a failure of the exchange.
  const auto slow = http_request(server.address(), "tok", "GET", "/", json::Value(), IoTimeout{0, 200'000'000},
                                 [] { return false; });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpError::Failed);
  EXPECT_EQ(slow.error().message, "read timed out after the request time-out of 0.2s: Resource temporarily unavailable");
}

}  // namespace
}  // namespace vesk
