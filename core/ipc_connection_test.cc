/*
 * Runs a real engine on a temporary data directory seeded with a known log, serves its control
 * commands over loopback, and compares every reply with exact expected bytes. The ControlServer
 * fixture's start writes the log, opens the engine, starts the server and then reads back the
 * address and token the server leaves in the directory. Its stop removes the port file and then
 * joins the accept thread, so the accept loop is expected to end once that file is gone. Several
 * tests read the engine's reference count to show when connection and shutdown threads have let go
 * of it.
 */
#include "ipc_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine.h"
#include "ipc_server.h"
#include "ipc_test_client.h"
#include "json_value.h"
#include "records_json.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A log written before the engine opens, so that every reply is known to the byte.
const char* const LOG_LINES[] = {
    R"({"v":1,"ts":"2025-03-04T10:15:30.123456700Z","event":{"type":"TIMER_CREATED","spec":{"id":"nightly_report","schedule":{"kind":"cron","expr":"0 2 * * *"},"retry":{"max_attempts":3,"backoff":{"kind":"exponential","base_seconds":30,"max_seconds":3600}},"timezone":"UTC","created_at":"2025-03-04T10:15:30.123401200Z"}}})",
    R"({"v":1,"ts":"2025-03-05T02:00:00.000512300Z","event":{"type":"RUN_DUE","timer_id":"nightly_report","run_id":"run_01j2k3m4n5p6q7r8s9t0v1w2x3","scheduled_at":"2025-03-05T02:00:00Z"}})",
    R"({"v":1,"ts":"2025-03-05T02:00:00.000731600Z","event":{"type":"RUN_STARTED","timer_id":"nightly_report","run_id":"run_01j2k3m4n5p6q7r8s9t0v1w2x3","started_at":"2025-03-05T02:00:00.000498100Z","attempt":1}})",
    R"({"v":1,"ts":"2025-03-05T02:00:01.250800400Z","event":{"type":"RUN_SUCCEEDED","timer_id":"nightly_report","run_id":"run_01j2k3m4n5p6q7r8s9t0v1w2x3","finished_at":"2025-03-05T02:00:01.250731900Z","duration_ms":1250}})",
};
// The same entries as JSON values: keys in byte order.
const char* const HISTORY[] = {
    R"({"event":{"spec":{"created_at":"2025-03-04T10:15:30.123401200Z","id":"nightly_report","retry":{"backoff":{"base_seconds":30,"kind":"exponential","max_seconds":3600},"max_attempts":3},"schedule":{"expr":"0 2 * * *","kind":"cron"},"timezone":"UTC"},"type":"TIMER_CREATED"},"ts":"2025-03-04T10:15:30.123456700Z","v":1})",
    R"({"event":{"run_id":"run_01j2k3m4n5p6q7r8s9t0v1w2x3","scheduled_at":"2025-03-05T02:00:00Z","timer_id":"nightly_report","type":"RUN_DUE"},"ts":"2025-03-05T02:00:00.000512300Z","v":1})",
    R"({"event":{"attempt":1,"run_id":"run_01j2k3m4n5p6q7r8s9t0v1w2x3","started_at":"2025-03-05T02:00:00.000498100Z","timer_id":"nightly_report","type":"RUN_STARTED"},"ts":"2025-03-05T02:00:00.000731600Z","v":1})",
    R"({"event":{"duration_ms":1250,"finished_at":"2025-03-05T02:00:01.250731900Z","run_id":"run_01j2k3m4n5p6q7r8s9t0v1w2x3","timer_id":"nightly_report","type":"RUN_SUCCEEDED"},"ts":"2025-03-05T02:00:01.250800400Z","v":1})",
};
// The serialized status row of the one timer the log creates, keys in byte order; the same bytes
// are expected after a compaction and after a shutdown.
const std::string ROW =
    R"({"fn_name":null,"id":"nightly_report","last_duration_ms":1250,"last_run_at":"2025-03-05T02:00:01.250731900Z","last_status":"OK","next_run_at":null,"retries_last_7d":0,"state":"Orphaned"})";

// The data text is spliced in verbatim, and every reply line ends in "\n".
std::string ok(const std::string& data) { return R"({"status":"ok","data":)" + data + "}\n"; }
// The message is not escaped, so this fits only messages without quotes or backslashes.
std::string error(const std::string& message) { return R"({"status":"error","message":")" + message + "\"}\n"; }

// The array of HISTORY entries from `from` up to, not including, `to`: history_array(2, 4) is the
// last two entries, which is what a limit of 2 returns.
std::string history_array(std::size_t from, std::size_t to) {
  std::string out = "[";
  for (std::size_t i = from; i < to; ++i) out += (i > from ? "," : "") + std::string(HISTORY[i]);
  return out + "]";
}

// Polls `pred` until it holds or a generous limit passes.
template <class P>
bool eventually(P pred) {
  // The predicate is tried first, then again after each 1 ms sleep; false comes only once the 30 s
  // deadline has passed.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An engine on a data directory holding LOG_LINES, with its control server running.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override { start(dir_.path()); }

  void start(const std::string& data_dir) {
    // Cleared so that whatever these hold in the test's environment does not change how the server
    // starts.
    for (const char* n : {"VESK_IPC_HOST", "VESK_IPC_PORT", "VESK_UNSAFE_ALLOW_REMOTE_IPC"}) ::unsetenv(n);
    data_dir_ = data_dir;
    fs::create_directories(data_dir_);
    {
      // Binary mode keeps each line ending a bare "\n"; the inner scope closes the file before
      // Engine::open reads it.
      std::ofstream log(data_dir_ + "/vesk.aof", std::ios::binary);
      for (const char* line : LOG_LINES) log << line << "\n";
    }
    auto engine = Engine::open(data_dir_);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    auto thread = start_ipc_server(engine_);
    ASSERT_TRUE(thread) << thread.error().message();
    accept_thread_ = std::move(*thread);
    // The server writes its address and token into the data directory, so they can only be read
    // once it has started.
    addr_ = *testing::read_port_file(data_dir_);
    token_ = testing::read_token(data_dir_);
  }

  void TearDown() override { stop(); }

  void stop() {
    // After one join the thread is no longer joinable, so a test may call stop itself and TearDown
    // then does nothing.
    if (!accept_thread_.joinable()) return;
    fs::remove(port_file_path(data_dir_));
    accept_thread_.join();
  }

  // The reply to one authenticated command, "" when the connection closed without one.
  std::string ask(const std::string& inner_json) {
    // Each call opens a new connection, since an exchange answers one request and closes.
    return testing::send_raw(addr_, testing::auth_line(token_, inner_json)).reply;
  }

  test_support::TempDir dir_;
  std::string data_dir_;
  std::shared_ptr<Engine> engine_;
  IpcServer accept_thread_;
  testing::ControlAddress addr_;
  std::string token_;
};

TEST_F(ControlServer, StatusListAndHistoryRepliesByteForByte) {
  struct Case {
    std::string inner;
    std::string reply;
  };
  // A numeric command and the array form decode as well as the named object form; the largest u64
  // limit returns every entry and an unknown timer gives an empty array. A negative or fractional
  // limit or an upper-case command fails to decode, so the connection closes with no reply at all.
  const Case cases[] = {
      {R"({"cmd":"status","name":"nightly_report"})", ok(ROW)},
      {R"({"cmd":"status","name":"nope"})", ok("null")},
      {R"({"cmd":"list"})", ok("[" + ROW + "]")},
      {R"(["list"])", ok("[" + ROW + "]")},
      {R"({"cmd":2,"name":"ignored"})", ok("[" + ROW + "]")},
      {R"({"cmd":"history","name":"nightly_report"})", ok(history_array(0, 4))},
      {R"({"cmd":"history","name":"nightly_report","limit":null})", ok(history_array(0, 4))},
      {R"({"cmd":"history","name":"nightly_report","limit":2})", ok(history_array(2, 4))},
      {R"({"cmd":"history","name":"nightly_report","limit":0})", ok("[]")},
      {R"({"cmd":"history","name":"nightly_report","limit":18446744073709551615})", ok(history_array(0, 4))},
      {R"(["history","nightly_report",1])", ok(history_array(3, 4))},
      {R"({"cmd":"history","name":"nope"})", ok("[]")},
      {R"({"cmd":"history","name":"nightly_report","limit":-1})", ""},
      {R"({"cmd":"history","name":"nightly_report","limit":0.5})", ""},
      {R"({"cmd":"STATUS","name":"nightly_report"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.inner), c.reply) << c.inner;
  // A request without the auth wrapper still decodes, so it gets an error reply rather than a
  // silent close.
  EXPECT_EQ(testing::send_raw(addr_, "{\"cmd\":\"list\"}\n").reply, error("missing IPC token"));
}

TEST_F(ControlServer, ListOfManyRowsIsTheArrayOfTheirValues) {
  struct Noop : TimerHandler {
    std::expected<void, std::string> invoke(const TimerId&, const RunId&) override { return {}; }
    std::string name() const override { return "noop"; }
  };
  // Ids with quotes, a backslash and non-ASCII bytes check that the list reply, built as text one
  // row at a time, matches dumping one array of all the rows.
  for (const char* id : {"a \"quoted\" \\ name", "\xC3\xA9t\xC3\xA9", "zzz"}) {
    ASSERT_TRUE(engine_->register_timer(id, Schedule{Every{3600}}, std::nullopt, std::nullopt, std::make_shared<Noop>()));
  }
  json::Value rows = json::Value::array();
  for (const TimerStatus& row : engine_->list()) rows.push_back(serialize(row));
  // Four rows: the timer from the log plus the three just registered.
  ASSERT_EQ(rows.as_array().size(), 4u);
  EXPECT_EQ(ask(R"({"cmd":"list"})"), ok(rows.dump()));
}

TEST_F(ControlServer, DiagnosticCommandsAgreeWithList) {
  // Both diagnostic commands, in either request form, give the same object; its timer count has to
  // agree with what list reports.
  const std::string want = ok(R"({"data_dir":")" + data_dir_ + R"(","lock_path":")" + data_dir_ +
                              R"(/vesk.lock","socket_path":")" + data_dir_ + R"(/vesk.sock","timers":1})");
  EXPECT_EQ(ask(R"({"cmd":"doctor"})"), want);
  EXPECT_EQ(ask(R"({"cmd":"runtime_status"})"), want);
  EXPECT_EQ(ask(R"(["doctor"])"), want);
  EXPECT_EQ(engine_->list().size(), 1u);
  EXPECT_EQ(socket_file_path("/d"), "/d/vesk.sock");
}

TEST_F(ControlServer, CompactAnswersAndHistoryStartsAfresh) {
  // Compaction leaves the log empty and keeps the previous one as vesk.aof.old.
  EXPECT_EQ(ask(R"({"cmd":"compact"})"), ok(R"({"compacted":true})"));
  EXPECT_EQ(testing::read_file(fs::path(data_dir_) / "vesk.aof"), "");
  EXPECT_TRUE(fs::exists(fs::path(data_dir_) / "vesk.aof.old"));
  // History reads only the current log, so it is empty now, while status still comes from the
  // engine's state.
  EXPECT_EQ(ask(R"({"cmd":"history","name":"nightly_report"})"), ok("[]"));
  EXPECT_EQ(ask(R"({"cmd":"status","name":"nightly_report"})"), ok(ROW));
}

TEST_F(ControlServer, HistoryErrorsBecomeErrorReplies) {
  {
    std::ofstream log(data_dir_ + "/vesk.aof", std::ios::binary | std::ios::app);
    log << "{\"v\":1,\"ts\":\"x\"}\n" << LOG_LINES[1] << "\n";
  }
  const std::string reply = ask(R"({"cmd":"history","name":"other"})");
  // Only the start and end of the reply are checked; the detail after the path is left open.
  const std::string prefix = R"({"status":"error","message":"corrupt log line 5 in )" + data_dir_ + "/vesk.aof: ";
  EXPECT_EQ(reply.substr(0, prefix.size()), prefix) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), "\"}\n");
}

TEST_F(ControlServer, ShutdownIsAnsweredAtOnceAndTheServerGoesOn) {
  EXPECT_EQ(ask(R"({"cmd":"shutdown"})"), ok(R"({"shutdown":"requested"})"));
  // The engine stops on its own thread, which holds an engine reference until it ends: once only
  // this test and the accept loop hold one, the stop has happened and registration is refused.
  EXPECT_TRUE(eventually([&] { return engine_.use_count() == 2; }));
  struct Noop : TimerHandler {
    std::expected<void, std::string> invoke(const TimerId&, const RunId&) override { return {}; }
    std::string name() const override { return "noop"; }
  };
  auto late = engine_->register_timer("late", Schedule{Every{60}}, std::nullopt, std::nullopt, std::make_shared<Noop>());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::AlreadyShutDown);
  // A stopped engine still answers reads from the state it had.
  EXPECT_EQ(ask(R"({"cmd":"list"})"), ok("[" + ROW + "]"));
  // A stopped engine writes nothing: the compaction is answered with the reason.
  EXPECT_EQ(ask(R"({"cmd":"compact"})"), error("engine has already been shut down"));
  EXPECT_FALSE(fs::exists(fs::path(data_dir_) / "vesk.snapshot"));
  EXPECT_FALSE(fs::exists(fs::path(data_dir_) / "vesk.aof.old"));
  // A second shutdown is answered the same way, and the port file still being there shows the
  // server has kept running.
  EXPECT_EQ(ask(R"({"cmd":"shutdown"})"), ok(R"({"shutdown":"requested"})"));
  EXPECT_TRUE(fs::exists(port_file_path(data_dir_)));
}

TEST_F(ControlServer, EveryEngineReferenceIsReleasedOnceTheServerStops) {
  EXPECT_EQ(ask(R"({"cmd":"list"})"), ok("[" + ROW + "]"));
  EXPECT_EQ(ask(R"({"cmd":"shutdown"})"), ok(R"({"shutdown":"requested"})"));
  // A line that is not JSON closes the connection without a reply.
  EXPECT_EQ(testing::send_raw(addr_, "not json\n").reply, "");
  stop();
  // Connection and shutdown threads are detached; each lets go of its reference when it ends.
  EXPECT_TRUE(eventually([&] { return engine_.use_count() == 1; }));
}

TEST_F(ControlServer, AnIdleConnectionDoesNotKeepTheDirectoryLockedOnceTheServerStops) {
  // Connected but silent, so its connection thread would wait out the I/O time-out reading it.
  os::Socket idle = testing::connect_to(addr_, 30s);  // sends nothing
  ASSERT_TRUE(idle.valid());
  // Accepted in arrival order: once a later connection is answered, the idle one has its thread.
  EXPECT_EQ(ask(R"({"cmd":"list"})"), ok("[" + ROW + "]"));
  // stop() must leave no connection thread holding the engine, even one still reading the idle
  // socket: the count below is checked at once, not polled.
  accept_thread_.stop();
  // No connection thread holds the engine any more: dropping the last reference frees the
  // directory at once.
  EXPECT_EQ(engine_.use_count(), 1);
  engine_.reset();
  // Opening the directory again succeeds only if the old engine has really been released.
  auto again = Engine::open(data_dir_);
  ASSERT_TRUE(again) << again.error().message();
  // The idle client sees the end of the stream with nothing written to it.
  EXPECT_EQ(testing::receive_all(idle), "");
}

TEST_F(ControlServer, DiagnosticOfADirectoryThatIsNotUtf8IsAnErrorReply) {
  stop();
  engine_.reset();
  // The directory name holds a byte that is not UTF-8, so the paths in the diagnostic reply cannot
  // be written as JSON text.
  start(dir_.path() + "/bad\xFF" "dir");
  EXPECT_EQ(ask(R"({"cmd":"doctor"})"), error("log serialization error: path contains invalid UTF-8 characters"));
  // A command with no path in its reply is unaffected.
  EXPECT_EQ(ask(R"({"cmd":"list"})"), ok("[" + ROW + "]"));
}

}  // namespace
}  // namespace vesk
