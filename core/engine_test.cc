#include "engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "aof.h"
#include "engine_testing.h"
#include "file_testing.h"
#include "run_task.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using test_support::eventually;
using test_support::Gate;
using test_support::ScriptedHandler;
using test_support::TempDir;
namespace fs = std::filesystem;

UtcTime plus_ms(UtcTime t, std::int64_t ms) {
  std::int64_t ns = static_cast<std::int64_t>(t.nanos) + (ms % 1000) * 1'000'000;
  std::int64_t s = t.seconds + ms / 1000 + ns / 1'000'000'000;
  return UtcTime{s, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}
UtcTime plus_s(UtcTime t, std::int64_t s) { return UtcTime{t.seconds + s, t.nanos}; }

Schedule at_in_ms(std::int64_t ms) { return Schedule{At{plus_ms(UtcTime::now(), ms)}}; }
RetryPolicy retry(std::uint32_t max_attempts, std::uint64_t fixed_seconds = 0) {
  return RetryPolicy{max_attempts, BackoffStrategy{Fixed{fixed_seconds}}};
}

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Engine> open() {
    auto e = Engine::open(dir_.path());
    if (!e) ADD_FAILURE() << e.error().message();
    return e ? *e : nullptr;
  }
  std::string aof() const { return dir_.file("vesk.aof"); }

  std::vector<Event> events() {
    auto entries = read_aof(aof());
    if (!entries) {
      ADD_FAILURE() << entries.error().message();
      return {};
    }
    std::vector<Event> out;
    for (auto& e : *entries) out.push_back(std::move(e.event));
    return out;
  }
  // The type names of the events of the log, in order, from event `from` on.
  std::vector<std::string> types(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = events();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].type_name());
    return out;
  }
  template <class T>
  std::vector<T> of_type() {
    std::vector<T> out;
    for (const auto& e : events()) {
      if (const T* t = std::get_if<T>(&e.v)) out.push_back(*t);
    }
    return out;
  }
  // Waits until the timer's row satisfies `pred`.
  bool status_becomes(Engine& engine, const std::string& id, std::function<bool(const TimerStatus&)> pred) {
    return eventually([&] {
      const auto s = engine.status(id);
      return s && pred(*s);
    });
  }

  TempDir dir_;
};

// ---- open

TEST_F(EngineTest, OpenCreatesTheDirectoryWithAnEmptyLockAndLog) {
  const std::string nested = dir_.path() + "/a/b";
  auto engine = Engine::open(nested);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_EQ((*engine)->data_dir(), nested);
  EXPECT_EQ((*engine)->lock_path(), nested + "/vesk.lock");
  EXPECT_EQ(fs::file_size(nested + "/vesk.lock"), 0u);
  EXPECT_EQ(fs::file_size(nested + "/vesk.aof"), 0u);
  EXPECT_TRUE((*engine)->list().empty());
}

TEST_F(EngineTest, OpenOfAPathNamingAFileIsLogIo) {
  std::ofstream(dir_.file("plain")) << "x";
  auto engine = Engine::open(dir_.file("plain"));
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind, ErrorKind::LogIo);
}

TEST_F(EngineTest, OpenWithAnEmptyPathUsesTheCurrentDirectory) {
  const auto previous = fs::current_path();
  fs::current_path(dir_.path());
  const std::string here = fs::current_path();
  {
    auto engine = Engine::open("");
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    EXPECT_EQ((*engine)->data_dir(), here);
    EXPECT_EQ((*engine)->lock_path(), here + "/vesk.lock");
    EXPECT_TRUE(fs::exists(dir_.file("vesk.lock")));
    EXPECT_TRUE(fs::exists(dir_.file("vesk.aof")));
  }
  fs::current_path(previous);
}

// A process that changes its working directory after open (a daemon does) keeps the directory it
// opened: a compaction and the appends after it stay there, even when the new working directory
// holds a folder of the same relative name.
TEST_F(EngineTest, ARelativeDirectoryStaysWhereItWasOpenedWhenTheWorkingDirectoryChanges) {
  TempDir away;
  fs::create_directory(away.file("data"));
  const auto previous = fs::current_path();
  fs::current_path(dir_.path());
  const std::string opened = fs::current_path().string() + "/data";
  auto engine = Engine::open("./data/");
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  Result<void> before = fail(EngineError::log_io("not run")), compacted = before, after = before;
  if (engine) before = (*engine)->register_timer("before", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler);
  fs::current_path(away.path());
  if (engine) {
    compacted = (*engine)->compact();
    after = (*engine)->register_timer("after", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler);
  }
  fs::current_path(previous);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_EQ((*engine)->data_dir(), opened);
  EXPECT_TRUE(before) << before.error().message();
  EXPECT_TRUE(compacted) << compacted.error().message();
  EXPECT_TRUE(after) << after.error().message();
  engine->reset();
  EXPECT_TRUE(fs::is_empty(away.file("data")));
  EXPECT_TRUE(fs::exists(opened + "/vesk.snapshot"));
  auto again = Engine::open(opened);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  std::set<std::string> ids;
  for (const auto& row : (*again)->list()) ids.insert(row.id);
  EXPECT_EQ(ids, (std::set<std::string>{"before", "after"}));
}

// "vesk.lock" may vanish under a running engine (a tmp cleaner ages it out, a person removes it):
// the directory itself stays locked, so a second engine is refused all the same, with the same text.
TEST_F(EngineTest, SecondOpenIsLockedUntilTheFirstEngineIsGone) {
  for (const bool lock_file_deleted : {false, true}) {
    SCOPED_TRACE(lock_file_deleted ? "lock file deleted" : "lock file kept");
    auto first = open();
    ASSERT_TRUE(first);
    if (lock_file_deleted) {
      ASSERT_TRUE(fs::remove(dir_.file("vesk.lock")));
    }
    auto second = Engine::open(dir_.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "data directory is already locked: " + dir_.file("vesk.lock"));
    first.reset();
    EXPECT_TRUE(Engine::open(dir_.path()).has_value());
  }
}

TEST_F(EngineTest, OpenInAnotherProcessIsLocked) {
  for (const bool lock_file_deleted : {false, true}) {
    SCOPED_TRACE(lock_file_deleted ? "lock file deleted" : "lock file kept");
    auto engine = open();
    ASSERT_TRUE(engine);
    if (lock_file_deleted) {
      ASSERT_TRUE(fs::remove(dir_.file("vesk.lock")));
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r = Engine::open(dir_.path());
      ::_exit(!r.has_value() && r.error().kind == ErrorKind::DataDirLocked ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// ---- registration

TEST_F(EngineTest, RegistrationWritesCreatedOnceAndUpdatedOnlyForAChange) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed(), "tick");
  const Schedule every_hour{Every{3600}};
  ASSERT_TRUE(engine->register_timer("t1", every_hour, std::nullopt, std::nullopt, handler));
  ASSERT_EQ(types(), (std::vector<std::string>{"TIMER_CREATED"}));
  const TimerSpec created = of_type<TimerCreated>().at(0).spec;
  EXPECT_EQ(created.timezone, "UTC");
  EXPECT_EQ(created.retry, RetryPolicy{});
  EXPECT_EQ(created.retry.max_attempts, 3u);
  EXPECT_EQ(created.retry.backoff, (BackoffStrategy{Exponential{30, 3600}}));

  const auto row = engine->status("t1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, TimerState::Scheduled);
  EXPECT_EQ(row->fn_name, "tick");
  ASSERT_TRUE(row->next_run_at);
  const UtcTime first_next = *row->next_run_at;

  // Same definition: nothing written, the next run stays.
  ASSERT_TRUE(engine->register_timer("t1", every_hour, std::nullopt, std::string("UTC"), handler));
  EXPECT_EQ(types().size(), 1u);
  EXPECT_EQ(engine->status("t1")->next_run_at, first_next);

  // Another zone: TIMER_UPDATED keeping created_at, and a next run from the new definition.
  ASSERT_TRUE(engine->register_timer("t1", every_hour, std::nullopt, std::string("Europe/Berlin"), handler));
  ASSERT_EQ(types(), (std::vector<std::string>{"TIMER_CREATED", "TIMER_UPDATED"}));
  const TimerSpec updated = of_type<TimerUpdated>().at(0).spec;
  EXPECT_EQ(updated.timezone, "Europe/Berlin");
  EXPECT_EQ(updated.created_at, created.created_at);
  ASSERT_TRUE(engine->status("t1")->next_run_at);
  EXPECT_GE(*engine->status("t1")->next_run_at, first_next);
}

// A registration reads the clock once, before its line is flushed: the first run of an interval
// timer is exactly its interval after created_at, and a one-shot whose instant falls while the
// line is being flushed still fires.
TEST_F(EngineTest, RegistrationComputesTheFirstRunFromTheInstantItStarted) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  ASSERT_TRUE(engine->register_timer("every", Schedule{Every{60}}, std::nullopt, std::nullopt, handler));
  const TimerSpec created = of_type<TimerCreated>().at(0).spec;
  ASSERT_TRUE(engine->status("every")->next_run_at);
  EXPECT_EQ(*engine->status("every")->next_run_at, plus_s(created.created_at, 60));
}

TEST_F(EngineTest, UnevaluableSchedulesRegisterButNeverQueue) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  struct Case { const char* id; Schedule schedule; std::string zone; };
  const Case cases[] = {
      {"bad_cron", Schedule{Cron{"* * *"}}, "UTC"},
      {"bad_zone", Schedule{Every{60}}, "Mars/Olympus"},
      {"past_at", Schedule{At{UtcTime{1'000'000, 0}}}, "UTC"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(engine->register_timer(c.id, c.schedule, std::nullopt, c.zone, handler)) << c.id;
    const auto row = engine->status(c.id);
    ASSERT_TRUE(row) << c.id;
    EXPECT_EQ(row->state, TimerState::Scheduled) << c.id;
    EXPECT_FALSE(row->next_run_at.has_value()) << c.id;
  }
  EXPECT_EQ(engine->list().size(), 3u);
  EXPECT_FALSE(engine->status("never").has_value());
}

// ---- runs

TEST_F(EngineTest, ASuccessfulRunWritesThreeLinesAndAOneShotGetsNoNextRun) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed(), "once");
  ASSERT_TRUE(engine->register_timer("t", at_in_ms(300), std::nullopt, std::nullopt, handler));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(status_becomes(*engine, "t", [](const TimerStatus& s) { return s.last_status == "OK"; }));
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));

  EXPECT_EQ(types(1), (std::vector<std::string>{"RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"}));
  const auto due = of_type<RunDue>().at(0);
  const auto started = of_type<RunStarted>().at(0);
  const auto done = of_type<RunSucceeded>().at(0);
  EXPECT_EQ(due.run_id.size(), 30u);
  EXPECT_EQ(due.run_id.rfind("run_", 0), 0u);
  EXPECT_EQ(started.run_id, due.run_id);
  EXPECT_EQ(done.run_id, due.run_id);
  EXPECT_EQ(started.attempt, 1u);
  EXPECT_EQ(handler->calls().at(0), (std::pair<TimerId, RunId>{"t", due.run_id}));

  const auto row = engine->status("t");
  EXPECT_EQ(row->state, TimerState::Scheduled);
  EXPECT_EQ(row->last_run_at, done.finished_at);
  EXPECT_EQ(row->last_duration_ms, done.duration_ms);
  EXPECT_FALSE(row->next_run_at.has_value());
}

TEST_F(EngineTest, AFailingRunRetriesUnderItsRunIdUntilItDies) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::fail("nope"));
  ASSERT_TRUE(engine->register_timer("t", at_in_ms(300), retry(3), std::nullopt, handler));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(status_becomes(*engine, "t", [](const TimerStatus& s) { return s.state == TimerState::Dead; }));
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));

  EXPECT_EQ(types(1), (std::vector<std::string>{"RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING",
                                                "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING",
                                                "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD"}));
  const auto started = of_type<RunStarted>();
  const auto failed = of_type<RunFailed>();
  const auto retrying = of_type<RunRetrying>();
  const auto dues = of_type<RunDue>();
  const RunId run = started.at(0).run_id;
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(started[i].run_id, run);
    EXPECT_EQ(started[i].attempt, i + 1);
    EXPECT_EQ(failed[i].attempt, i + 1);
    EXPECT_EQ(failed[i].error, "nope");
  }
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(retrying[i].attempt, i + 2);
    EXPECT_EQ(retrying[i].next_retry_at, failed[i].finished_at);  // Fixed{0}
    EXPECT_EQ(dues[i + 1].scheduled_at, retrying[i].next_retry_at);
  }
  EXPECT_EQ(of_type<RunDead>().at(0).at, failed[2].finished_at);

  const auto row = engine->status("t");
  EXPECT_EQ(row->last_status, "DEAD");
  EXPECT_EQ(row->retries_last_7d, 2u);
  EXPECT_FALSE(row->next_run_at.has_value());  // a one-shot that dies is done
  EXPECT_EQ(handler->calls().size(), 3u);
}

TEST_F(EngineTest, MaxAttemptsZeroOrOneDiesAtTheFirstFailure) {
  for (std::uint32_t max : {0u, 1u}) {
    TempDir dir;
    auto engine = *Engine::open(dir.path());
    auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::fail(""));
    ASSERT_TRUE(engine->register_timer("t", at_in_ms(300), retry(max), std::nullopt, handler));
    Runtime rt;
    ASSERT_TRUE(engine->start(rt));
    ASSERT_TRUE(status_becomes(*engine, "t", [](const TimerStatus& s) { return s.state == TimerState::Dead; }));
    ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
    const auto entries = read_aof(dir.file("vesk.aof"));
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> seen;
    for (const auto& e : *entries) seen.push_back(e.event.type_name());
    EXPECT_EQ(seen, (std::vector<std::string>{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD"}))
        << "max_attempts " << max;
    EXPECT_EQ(std::get<RunFailed>((*entries)[3].event.v).error, "");  // an empty error text is kept
  }
}

TEST_F(EngineTest, AHandlerThatThrowsIsATaskPanic) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>([](int) -> ScriptedHandler::Outcome { throw std::runtime_error("boom"); });
  ASSERT_TRUE(engine->register_timer("t", at_in_ms(300), retry(1), std::nullopt, handler));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(status_becomes(*engine, "t", [](const TimerStatus& s) { return s.state == TimerState::Dead; }));
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
  EXPECT_EQ(of_type<RunFailed>().at(0).error, "task panicked: boom");
  EXPECT_EQ(engine->status("t")->last_status, "DEAD");
}

TEST_F(EngineTest, AnIntervalTimerCountsFromTheEndOfItsRunAndKeepsGoingAfterDeath) {
  auto engine = open();
  // First run succeeds, second fails for good (max_attempts 1), third must still be queued.
  auto handler = std::make_shared<ScriptedHandler>([](int call) -> ScriptedHandler::Outcome {
    if (call == 2) return std::unexpected(std::string("down"));
    return {};
  });
  ASSERT_TRUE(engine->register_timer("every", Schedule{Every{1}}, retry(1), std::nullopt, handler));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(eventually([&] { return handler->finished() >= 2; }));
  ASSERT_TRUE(status_becomes(*engine, "every", [](const TimerStatus& s) { return s.state == TimerState::Dead && s.next_run_at; }));
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));

  const auto dues = of_type<RunDue>();
  const auto done = of_type<RunSucceeded>().at(0);
  ASSERT_GE(dues.size(), 2u);
  EXPECT_EQ(dues[1].scheduled_at, plus_s(done.finished_at, 1));
  const auto dead = of_type<RunDead>().at(0);
  EXPECT_EQ(engine->status("every")->next_run_at, plus_s(dead.at, 1));
}

TEST_F(EngineTest, ARunDueSoonerThanEveryQueuedOneWakesTheSleepingLoop) {
  // The loop sleeps until the earliest due time and is woken only for a new earliest entry: a
  // registration, a retry and a reschedule that come before a far timer must each still run.
  auto engine = open();
  auto idle = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed(), "idle");
  ASSERT_TRUE(engine->register_timer("far", Schedule{Every{3600}}, std::nullopt, std::nullopt, idle));
  auto once = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed(), "once");
  ASSERT_TRUE(engine->register_timer("once", at_in_ms(50), std::nullopt, std::nullopt, once));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  // Once the one-shot has run, the loop has passed and sleeps until the far timer.
  ASSERT_TRUE(eventually([&] { return once->finished() == 1; }));
  // Fails once and retries after a second, then runs every second.
  auto handler = std::make_shared<ScriptedHandler>([](int call) -> ScriptedHandler::Outcome {
    if (call == 1) return std::unexpected(std::string("once"));
    return {};
  });
  ASSERT_TRUE(engine->register_timer("near", Schedule{Every{1}}, retry(3, 1), std::nullopt, handler));
  ASSERT_TRUE(eventually([&] { return handler->finished() >= 3; }));
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
  EXPECT_EQ(of_type<RunRetrying>().size(), 1u);
  EXPECT_GE(of_type<RunSucceeded>().size(), 2u);
  EXPECT_EQ(idle->finished(), 0);
}

TEST_F(EngineTest, DefaultBackoffWaitsThirtyThenSixtySecondsAcrossRestarts) {
  // The first failure queues a retry 30 s out; a restart drops the queue but keeps the pending
  // retry, so the next scheduled run's failure counts on from it: attempt 2, then 60 s.
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::fail("e"));
  for (int round = 1; round <= 3; ++round) {
    auto engine = open();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->register_timer("t", Schedule{Every{1}}, std::nullopt, std::nullopt, handler));
    Runtime rt;
    ASSERT_TRUE(engine->start(rt));
    ASSERT_TRUE(eventually([&] { return static_cast<int>(of_type<RunFailed>().size()) == round; }));
    const auto expected_state = round < 3 ? TimerState::Retrying : TimerState::Dead;
    ASSERT_TRUE(status_becomes(*engine, "t", [&](const TimerStatus& s) { return s.state == expected_state; }));
    ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
  }
  const auto failed = of_type<RunFailed>();
  const auto retrying = of_type<RunRetrying>();
  ASSERT_EQ(failed.size(), 3u);
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(failed[0].attempt, 1u);
  EXPECT_EQ(failed[1].attempt, 2u);
  EXPECT_EQ(failed[2].attempt, 3u);
  EXPECT_EQ(retrying[0].next_retry_at, plus_s(failed[0].finished_at, 30));
  EXPECT_EQ(retrying[1].next_retry_at, plus_s(failed[1].finished_at, 60));
  EXPECT_EQ(of_type<RunDead>().size(), 1u);
}

TEST_F(EngineTest, ARetryBeyondTheLastWritableTimeGivesTheRunUp) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::fail("e"));
  const RetryPolicy huge{5, BackoffStrategy{Fixed{UINT64_MAX}}};
  ASSERT_TRUE(engine->register_timer("t", at_in_ms(300), huge, std::nullopt, handler));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(status_becomes(*engine, "t", [](const TimerStatus& s) { return s.state == TimerState::Dead; }));
  // The mutex was released: the engine still answers and registers.
  ASSERT_TRUE(engine->register_timer("u", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
  EXPECT_EQ(types(1), (std::vector<std::string>{"RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD", "TIMER_CREATED"}));
  // And the log reads back.
  engine.reset();
  EXPECT_TRUE(Engine::open(dir_.path()).has_value());
}

TEST_F(EngineTest, RegistrationDuringARunQueuesOneNextRunFromTheNewDefinition) {
  auto engine = open();
  Gate gate;
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::gated(gate));
  ASSERT_TRUE(engine->register_timer("t", at_in_ms(300), std::nullopt, std::nullopt, handler));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  EXPECT_EQ(engine->status("t")->state, TimerState::Running);

  ASSERT_TRUE(engine->register_timer("t", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
  const auto queued = engine->status("t")->next_run_at;
  ASSERT_TRUE(queued);
  gate.open();
  ASSERT_TRUE(status_becomes(*engine, "t", [](const TimerStatus& s) { return s.last_status == "OK"; }));
  EXPECT_EQ(engine->status("t")->next_run_at, queued);  // not replaced by a reschedule
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
  EXPECT_EQ(types(), (std::vector<std::string>{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "TIMER_UPDATED", "RUN_SUCCEEDED"}));
}

// A one-shot is judged against the moment of the call, which may lie well before the engine takes
// the registration; cron and every count from the take.
TEST_F(EngineTest, OneShotsAreJudgedAtTheMomentOfTheCall) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  const UtcTime now = UtcTime::now();
  struct Case {
    std::string id;
    Schedule schedule;
    UtcTime called_at;
    std::optional<UtcTime> next;  // the next run expected
  };
  const UtcTime passed_since_call = plus_s(now, -5);
  const UtcTime later = plus_s(now, 1800);
  const std::vector<Case> cases = {
      // Ahead at the call, passed by the take: due at once.
      {"at ahead", Schedule{At{passed_since_call}}, plus_s(now, -10), passed_since_call},
      {"after ahead", Schedule{After{5, plus_s(now, -10)}}, plus_s(now, -10), passed_since_call},
      // Already past at the call: no run, as when it is past at the take.
      {"at past", Schedule{At{plus_s(now, -15)}}, plus_s(now, -10), std::nullopt},
      {"after past", Schedule{After{5, plus_s(now, -10)}}, plus_s(now, -1), std::nullopt},
      // A moment later than the take counts as the take.
      {"at past, called in the future", Schedule{At{plus_s(now, -1)}}, plus_s(now, 3600), std::nullopt},
      {"at ahead, called in the future", Schedule{At{later}}, plus_s(now, 3600), later},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(engine->register_timer(c.id, c.schedule, std::nullopt, std::nullopt, handler, c.called_at)) << c.id;
    EXPECT_EQ(engine->status(c.id)->next_run_at, c.next) << c.id;
  }
  // An interval counts from the take, however early the call.
  ASSERT_TRUE(engine->register_timer("every", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler, plus_s(now, -3000)));
  EXPECT_GE(*engine->status("every")->next_run_at, plus_s(now, 3600));

  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  for (const char* id : {"at ahead", "after ahead"}) {
    EXPECT_TRUE(status_becomes(*engine, id, [](const TimerStatus& s) { return s.last_status == "OK"; })) << id;
  }
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
  EXPECT_EQ(of_type<RunDue>().size(), 2u);
}

// The same one-shot registered again, called before its time but taken after its run began:
// however far that run got, nothing is queued again. A changed definition is a new one-shot.
TEST_F(EngineTest, TheSameOneShotTakenAfterItsRunIsNotQueuedAgain) {
  struct Case {
    const char* name;
    ScriptedHandler::Behaviour behaviour;
    std::uint32_t attempts;
    TimerState reached;
    bool reopen;  // registered again by the next engine on the directory
  };
  Gate gate;
  const std::vector<Case> cases = {
      {"under way", ScriptedHandler::gated(gate), 3, TimerState::Running, false},
      {"succeeded", ScriptedHandler::succeed(), 3, TimerState::Scheduled, false},
      {"retry pending", ScriptedHandler::fail("e"), 3, TimerState::Retrying, false},
      {"dead", ScriptedHandler::fail("e"), 1, TimerState::Dead, false},
      {"succeeded, then reopened", ScriptedHandler::succeed(), 3, TimerState::Scheduled, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = Engine::open(dir.path());
    ASSERT_TRUE(engine);
    auto handler = std::make_shared<ScriptedHandler>(c.behaviour);
    const UtcTime called_at = UtcTime::now();
    const Schedule once{At{plus_ms(called_at, 300)}};
    // A retry an hour on: it does not fire while the test looks.
    const RetryPolicy policy{c.attempts, BackoffStrategy{Fixed{3600}}};
    ASSERT_TRUE((*engine)->register_timer("t", once, policy, std::nullopt, handler, called_at));
    auto rt = std::make_unique<Runtime>();
    ASSERT_TRUE((*engine)->start(*rt));
    const bool reached = status_becomes(**engine, "t", [&](const TimerStatus& s) {
      return s.state == c.reached && (c.reached == TimerState::Running || s.last_run_at.has_value());
    });
    ASSERT_TRUE(reached);
    if (c.reopen) {
      ASSERT_TRUE((*engine)->shutdown(Duration{30, 0}));
      rt.reset();
      engine->reset();
      engine = Engine::open(dir.path());
      ASSERT_TRUE(engine);
      rt = std::make_unique<Runtime>();
      ASSERT_TRUE((*engine)->start(*rt));
    }

    ASSERT_TRUE((*engine)->register_timer("t", once, policy, std::nullopt, handler, called_at));
    EXPECT_FALSE((*engine)->status("t")->next_run_at.has_value());
    // Changed (here only its zone), it is a new definition whose time was ahead at its call: it runs
    // at once (so its next run may be gone already when the row could be read).
    ASSERT_TRUE((*engine)->register_timer("t", once, policy, std::string("Europe/Berlin"), handler, called_at));

    gate.open();
    ASSERT_TRUE(eventually([&] { return handler->finished() == 2; }));
    ASSERT_TRUE((*engine)->shutdown(Duration{30, 0}));
    EXPECT_EQ(handler->calls().size(), 2u);
  }
}

// A handler whose last release calls the engine from another thread and waits for the answer, as
// a Python function's finalizer may. Counts the calls that were answered; the calling threads are
// joined by the test, once nothing holds the engine mutex any more. Disarmed before the engine goes.
struct ReleaseProbe {
  Engine* engine = nullptr;
  bool armed = true;
  std::vector<std::future<void>> calls;
  int answered = 0;
};

class CallsEngineWhenReleased : public TimerHandler {
 public:
  explicit CallsEngineWhenReleased(ReleaseProbe& probe) : probe_(probe) {}
  ~CallsEngineWhenReleased() override {
    if (!probe_.armed) return;
    auto call = std::async(std::launch::async, [engine = probe_.engine] { (void)engine->list(); });
    if (call.wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++probe_.answered;
    probe_.calls.push_back(std::move(call));
  }
  std::expected<void, std::string> invoke(const TimerId&, const RunId&) override { return {}; }
  std::string name() const override { return "reentrant"; }

 private:
  ReleaseProbe& probe_;
};

TEST_F(EngineTest, AReleasedHandlerMayCallTheEngine) {
  auto engine = open();
  ReleaseProbe probe;
  probe.engine = engine.get();
  auto make = [&] { return std::make_shared<CallsEngineWhenReleased>(probe); };
  const Schedule every_hour{Every{3600}};
  ASSERT_TRUE(engine->register_timer("t", every_hour, std::nullopt, std::nullopt, make()));
  // Replaced by a re-registration, with or without a change of definition.
  ASSERT_TRUE(engine->register_timer("t", every_hour, std::nullopt, std::nullopt, make()));
  ASSERT_TRUE(engine->register_timer("t", Schedule{Every{60}}, std::nullopt, std::nullopt, make()));
  // Refused after a stop: the handler the engine never stored goes too.
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
  EXPECT_FALSE(engine->register_timer("u", every_hour, std::nullopt, std::nullopt, make()));
  for (auto& call : probe.calls) call.wait();
  EXPECT_EQ(probe.calls.size(), 3u);
  EXPECT_EQ(probe.answered, 3);
  probe.armed = false;
}

TEST_F(EngineTest, TimersDueBeforeStartAllRunInTheFirstPass) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  const Schedule soon = at_in_ms(1000);
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(engine->register_timer(id, soon, std::nullopt, std::nullopt, handler));
  const UtcTime due = std::get<At>(soon.v).at;
  ASSERT_TRUE(eventually([&] { return UtcTime::now() > due; }));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(eventually([&] { return of_type<RunSucceeded>().size() == 4; }));
  ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
}

// ---- start and shutdown

TEST_F(EngineTest, StartAndShutdownPhases) {
  auto engine = open();
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  EXPECT_EQ(engine->start(rt).error().message(), "engine already started");
  ASSERT_TRUE(engine->shutdown(Duration{0, 0}));  // nothing in flight: a zero time-out succeeds
  ASSERT_TRUE(engine->shutdown(Duration{0, 0}));
  EXPECT_EQ(engine->start(rt).error().message(), "engine has already been shut down");
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  const auto refused = engine->register_timer("t", Schedule{Every{1}}, std::nullopt, std::nullopt, handler);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "engine has already been shut down");
  EXPECT_EQ(handler.use_count(), 1);  // the engine kept no reference
  // Queries keep working; a compaction writes nothing once the engine is stopped.
  EXPECT_TRUE(engine->list().empty());
  EXPECT_EQ(engine->compact().error().message(), "engine has already been shut down");
}

TEST_F(EngineTest, ShutdownBeforeStartStopsForGood) {
  auto engine = open();
  ASSERT_TRUE(engine->shutdown(Duration{5, 0}));
  Runtime rt;
  EXPECT_EQ(engine->start(rt).error().kind, ErrorKind::AlreadyShutDown);
}

TEST_F(EngineTest, ShutdownTimesOutWhileARunIsInFlightAndALaterOneSucceeds) {
  auto engine = open();
  Gate gate;
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::gated(gate));
  ASSERT_TRUE(engine->register_timer("t", Schedule{Every{1}}, std::nullopt, std::nullopt, handler));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));

  for (const Duration timeout : {Duration{0, 0}, Duration{0, 500'000}, Duration{0, 20'000'000}}) {
    const auto r = engine->shutdown(timeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ShutdownTimedOut);
    EXPECT_EQ(r.error().number, timeout.whole_millis());
  }
  EXPECT_EQ(engine->shutdown(Duration{0, 20'000'000}).error().message(), "shutdown timed out after 20ms");
  EXPECT_EQ(engine->start(rt).error().message(), "engine already started");
  EXPECT_EQ(engine->register_timer("u", Schedule{Every{1}}, std::nullopt, std::nullopt, handler).error().kind,
            ErrorKind::AlreadyShutDown);

  gate.open();
  ASSERT_TRUE(engine->shutdown(Duration{60, 0}));
  // The run still finished and was recorded, but nothing was rescheduled after the stop.
  EXPECT_EQ(types(1), (std::vector<std::string>{"RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"}));
  EXPECT_FALSE(engine->status("t")->next_run_at.has_value());
  EXPECT_TRUE(engine->shutdown(Duration{0, 0}));
}

TEST_F(EngineTest, ShutdownReturnsWhenTheLastRunEnds) {
  auto engine = open();
  Gate gate;
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::gated(gate));
  for (const char* id : {"a", "b"}) ASSERT_TRUE(engine->register_timer(id, at_in_ms(300), std::nullopt, std::nullopt, handler));
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  std::optional<Result<void>> result;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    result = engine->shutdown(Duration{600, 0});
    done = true;
  });
  gate.open();
  waiter.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(of_type<RunSucceeded>().size(), 2u);
}

// More runs fall due than there are threads to run them, so most wait, not yet begun, when the stop
// is asked for. Those are dropped unrecorded and keep their next run; the runs under way finish;
// the shutdown then succeeds, and after a restart every timer runs again.
TEST_F(EngineTest, AStopDropsTheRunsNotYetBegunAndARestartRunsThemAgain) {
  constexpr std::size_t kThreads = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) ids.push_back("t" + std::to_string(i));
  const auto count = [&](std::string_view type) {
    const auto all = types();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), type));
  };
  {
    auto engine = open();
    Gate gate;
    auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::gated(gate));
    for (const auto& id : ids) ASSERT_TRUE(engine->register_timer(id, Schedule{Every{1}}, std::nullopt, std::nullopt, handler));
    const UtcTime last_due = *engine->status(ids.back())->next_run_at;
    Runtime rt(kThreads);
    ASSERT_TRUE(engine->start(rt));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<int>(kThreads) && UtcTime::now() > last_due; }));

    std::future<Result<void>> stopping = std::async(std::launch::async, [&] { return engine->shutdown(Duration{120, 0}); });
    // Asks for the stop as well, so that it is known to be asked for from here on.
    ASSERT_EQ(engine->shutdown(Duration{0, 0}).error().kind, ErrorKind::ShutdownTimedOut);
    const std::size_t due_at_stop = count("RUN_DUE");
    EXPECT_EQ(due_at_stop, kThreads);
    gate.open();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(150)), std::future_status::ready);
    EXPECT_TRUE(stopping.get());

    EXPECT_EQ(count("RUN_DUE"), due_at_stop);
    EXPECT_EQ(count("RUN_SUCCEEDED"), due_at_stop);
    EXPECT_EQ(handler->calls().size(), due_at_stop);
    std::size_t waiting = 0;
    for (const auto& id : ids) {
      const auto row = engine->status(id);
      ASSERT_TRUE(row);
      if (row->last_run_at) {
        EXPECT_FALSE(row->next_run_at.has_value()) << id;  // nothing rescheduled after the stop
      } else {
        ++waiting;
        EXPECT_EQ(row->state, TimerState::Scheduled) << id;
        EXPECT_TRUE(row->next_run_at.has_value()) << id;
      }
    }
    EXPECT_EQ(waiting, ids.size() - kThreads);
  }

  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  for (const auto& id : ids) ASSERT_TRUE(engine->register_timer(id, Schedule{Every{1}}, std::nullopt, std::nullopt, handler));
  Runtime rt(kThreads);
  ASSERT_TRUE(engine->start(rt));
  ASSERT_TRUE(eventually([&] {
    std::set<TimerId> ran;
    for (const auto& [id, run] : handler->calls()) ran.insert(id);
    return ran.size() == ids.size();
  }));
  ASSERT_TRUE(engine->shutdown(Duration{120, 0}));
}

// Queries, registrations and compactions from several threads while many runs go on: each call
// completes and sees the state between two whole steps, and what they saw last is what the log
// gives back after a restart.
TEST_F(EngineTest, CallsBesideManyRunsSeeWholeStepsAndTheStateTheLogHolds) {
  constexpr int kTimers = 100;
  std::vector<std::string> ids;
  for (int i = 0; i < kTimers; ++i) ids.push_back("t" + std::to_string(i));
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed(), "run");
  auto engine = open();
  for (const auto& id : ids) ASSERT_TRUE(engine->register_timer(id, Schedule{Every{1}}, std::nullopt, std::nullopt, handler));
  std::vector<TimerStatus> last_rows;
  {
    Runtime rt;
    ASSERT_TRUE(engine->start(rt));

    std::atomic<bool> stop{false};
    std::atomic<int> rounds[4] = {0, 0, 0, 0};  // completed calls of each thread below
    // A timer that runs every second is either running, with no next run, or waiting for its next
    // run: a call in the middle of a step would see something else.
    const auto check_row = [](const TimerStatus& row) {
      EXPECT_EQ(row.fn_name, std::optional<std::string>("run")) << row.id;
      if (row.state == TimerState::Running) {
        EXPECT_FALSE(row.next_run_at.has_value()) << row.id;
      } else {
        EXPECT_EQ(row.state, TimerState::Scheduled) << row.id;
        EXPECT_TRUE(row.next_run_at.has_value()) << row.id;
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        std::map<std::string, UtcTime> seen;  // the last run each timer was seen to have made
        for (int i = t; !stop; ++i) {
          const std::string& id = ids[static_cast<std::size_t>(i) % ids.size()];
          const auto row = engine->status(id);
          if (!row) {
            ADD_FAILURE() << id;
            return;
          }
          check_row(*row);
          if (row->last_run_at) {
            if (const auto it = seen.find(id); it != seen.end()) {
              EXPECT_LE(it->second, *row->last_run_at) << id;
            }
            seen.insert_or_assign(id, *row->last_run_at);
          }
          ++rounds[t];
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop) {
        const auto rows = engine->list();
        std::size_t timers = 0;
        for (const auto& row : rows) {
          if (row.id == "moving") continue;
          ++timers;
          check_row(row);
        }
        EXPECT_EQ(timers, ids.size());
        ++rounds[2];
      }
    });
    threads.emplace_back([&] {
      // Each registration changes the definition (one flushed TIMER_UPDATED); every tenth round
      // compacts the log under the runs.
      auto odd = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed(), "odd");
      auto even = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed(), "even");
      for (std::uint64_t i = 0; !stop; ++i) {
        const auto& h = i % 2 ? odd : even;
        EXPECT_TRUE(engine->register_timer("moving", Schedule{Every{3600 + i % 2}}, std::nullopt, std::nullopt, h));
        EXPECT_EQ(engine->status("moving")->fn_name, h->name());
        if (i % 10 == 9) {
          EXPECT_TRUE(engine->compact());
        }
        ++rounds[3];
      }
    });
    // Until every timer has run three times and every thread has made calls among the runs.
    const bool enough = eventually(
        [&] {
          if (handler->calls().size() < 3 * ids.size()) return false;
          for (const auto& r : rounds) {
            if (r.load() < 20) return false;
          }
          return true;
        },
        std::chrono::seconds(120));
    stop = true;
    for (auto& th : threads) th.join();
    ASSERT_TRUE(enough);
    ASSERT_TRUE(engine->shutdown(Duration{60, 0}));
    last_rows = engine->list();
  }
  engine.reset();

  auto reopened = open();
  std::map<std::string, TimerStatus> recovered;
  for (auto& row : reopened->list()) recovered.emplace(row.id, std::move(row));
  ASSERT_EQ(recovered.size(), last_rows.size());
  for (const auto& row : last_rows) {
    const auto it = recovered.find(row.id);
    ASSERT_NE(it, recovered.end()) << row.id;
    EXPECT_EQ(it->second.last_run_at, row.last_run_at) << row.id;
    EXPECT_EQ(it->second.last_status, row.last_status) << row.id;
    EXPECT_EQ(it->second.last_duration_ms, row.last_duration_ms) << row.id;
  }
}

TEST_F(EngineTest, DestroyingTheRunTimeEndsTheLoopAndLetsRunsFinish) {
  auto engine = open();
  Gate gate;
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::gated(gate));
  ASSERT_TRUE(engine->register_timer("t", Schedule{Every{1}}, std::nullopt, std::nullopt, handler));
  std::thread opener;
  {
    Runtime rt;
    ASSERT_TRUE(engine->start(rt));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    opener = std::thread([&] { gate.open(); });
  }  // waits for the run in progress, which still writes its outcome
  opener.join();
  EXPECT_EQ(types(1), (std::vector<std::string>{"RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"}));
  EXPECT_TRUE(engine->status("t")->next_run_at.has_value());  // no stop was requested
  EXPECT_TRUE(engine->shutdown(Duration{0, 0}));  // nothing in flight any more
}

// ---- a failed append

TEST_F(EngineTest, AFailedAppendInARunStopsTheEngine) {
  auto engine = open();
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  ASSERT_TRUE(engine->register_timer("t", at_in_ms(300), std::nullopt, std::nullopt, handler));
  // Past the limit, writes fail with EFBIG instead of raising SIGXFSZ.
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const rlimit tight{static_cast<rlim_t>(fs::file_size(aof()) + 16), previous.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);

  ::testing::internal::CaptureStderr();
  Runtime rt;
  ASSERT_TRUE(engine->start(rt));
  const bool stopped = eventually([&] {
    const auto r = engine->register_timer("u", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler);
    return !r && r.error().kind == ErrorKind::AlreadyShutDown;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  ::signal(SIGXFSZ, previous_handler);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(err.rfind("[vesk] ERROR: stopping engine after durable log append failed: log I/O error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  // Already stopped: shutdown succeeds at once; nothing ran and the log holds only the creation.
  EXPECT_TRUE(engine->shutdown(Duration{0, 0}));
  EXPECT_EQ(handler->calls().size(), 0u);
  EXPECT_EQ(types(), (std::vector<std::string>{"TIMER_CREATED"}));
}

// What can happen to the log under a running engine: it is deleted, or a copy is put in its place
// (the copy holds every line written so far, but later lines would go to the file set aside).
struct LogMove {
  const char* name;
  void (*apply)(const std::string& aof);
};
const LogMove kLogMoves[] = {
    {"deleted", [](const std::string& aof) { fs::remove(aof); }},
    {"replaced by a copy",
     [](const std::string& aof) {
       fs::copy_file(aof, aof + ".copy");
       fs::rename(aof + ".copy", aof);
     }},
};

TEST_F(EngineTest, RegistrationOnALogDeletedOrReplacedFailsAndNothingItReportedIsLost) {
  for (const LogMove& move : kLogMoves) {
    SCOPED_TRACE(move.name);
    fs::remove_all(dir_.path());
    auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
    {
      auto engine = open();
      ASSERT_TRUE(engine->register_timer("a", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
      move.apply(aof());
      for (const char* id : {"b", "c"}) {
        const auto r = engine->register_timer(id, Schedule{Every{3600}}, std::nullopt, std::nullopt, handler);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().kind, ErrorKind::LogIo) << id;
        EXPECT_NE(r.error().message().find("was deleted or replaced while it was open"), std::string::npos)
            << r.error().message();
        EXPECT_FALSE(engine->status(id).has_value()) << id;
      }
    }
    // The next open reads exactly what was reported: "a" when the copy kept it, never "b" or "c".
    auto engine = open();
    std::vector<std::string> ids;
    for (const auto& row : engine->list()) ids.push_back(row.id);
    EXPECT_EQ(ids, fs::exists(aof()) && fs::file_size(aof()) > 0 ? std::vector<std::string>{"a"} : std::vector<std::string>{});
  }
}

// The one-shot timers "t0" to "t4", each run held inside its function by one gate.
const std::vector<std::string> kGatedIds = {"t0", "t1", "t2", "t3", "t4"};

// Registers kGatedIds with `handler` (gated by `gate`) and starts the engine; once every run is
// inside its function (its RUN_DUE and RUN_STARTED durable), lets `change` act on the log, then
// lets the functions return and waits until no row says running. Returns what was written to
// standard error from the gate's opening on; nothing when the runs never all began or ended.
std::optional<std::string> change_the_log_under_gated_runs(Engine& engine, Runtime& rt, Gate& gate,
                                                           const std::shared_ptr<TimerHandler>& handler,
                                                           const std::function<void()>& change) {
  for (const auto& id : kGatedIds) {
    if (!engine.register_timer(id, at_in_ms(100), std::nullopt, std::nullopt, handler)) return std::nullopt;
  }
  if (!engine.start(rt)) return std::nullopt;
  if (!eventually([&] { return gate.waiting() == static_cast<int>(kGatedIds.size()); })) return std::nullopt;
  change();

  ::testing::internal::CaptureStderr();
  gate.open();
  const bool all_ended = eventually([&] {
    for (const auto& id : kGatedIds) {
      if (engine.status(id)->state == TimerState::Running) return false;
    }
    return true;
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  if (!all_ended) return std::nullopt;
  return err;
}

TEST_F(EngineTest, ALogDeletedOrReplacedUnderRunsStopsTheEngineOnceAndNoRowStaysRunning) {
  for (const LogMove& move : kLogMoves) {
    SCOPED_TRACE(move.name);
    fs::remove_all(dir_.path());
    Gate gate;
    auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::gated(gate));
    {
      auto engine = open();
      Runtime rt;
      // Every run is inside its function, its RUN_DUE and RUN_STARTED durable, when the log goes.
      const auto err = change_the_log_under_gated_runs(*engine, rt, gate, handler, [&] { move.apply(aof()); });
      ASSERT_TRUE(err);
      // One line for the engine, however many runs met the failure.
      EXPECT_EQ(*err, "[vesk] ERROR: stopping engine after durable log append failed: log I/O error: the log file " +
                          aof() + " was deleted or replaced while it was open\n");
      // No run can finish any more: the rows say so instead of "running" for ever.
      for (const auto& id : kGatedIds) {
        const auto row = engine->status(id);
        EXPECT_EQ(row->state, TimerState::Orphaned) << row->id;
        EXPECT_FALSE(row->last_status.has_value()) << row->id;
        EXPECT_FALSE(row->next_run_at.has_value()) << row->id;
      }
      const auto r = engine->register_timer("u", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::AlreadyShutDown);
      EXPECT_TRUE(engine->shutdown(Duration{0, 0}));
    }
    // No outcome was reported durable, and none is in the log that the next open reads.
    if (!fs::exists(aof())) continue;  // deleted: nothing at all to read back
    for (const auto& type : types()) EXPECT_TRUE(type != "RUN_SUCCEEDED" && type != "RUN_FAILED") << type;
  }
}

// What another process may do to the log under a running engine: cut it (a copier, a log
// rotator) or add a line to it. The engine must not write after such a change.
struct LogChange {
  const char* name;
  void (*apply)(const std::string& aof);
  bool timers_kept;  // the timers' creation lines are still whole afterwards
};
const LogChange kLogChanges[] = {
    {"cut inside the last line", [](const std::string& aof) { fs::resize_file(aof, fs::file_size(aof) - 20); }, true},
    {"cut to length 0", [](const std::string& aof) { fs::resize_file(aof, 0); }, false},
    {"a line appended",
     [](const std::string& aof) {
       std::string first;
       std::getline(std::ifstream(aof), first);
       std::ofstream(aof, std::ios::app) << first << '\n';
     },
     true},
};

TEST_F(EngineTest, ALogChangedByAnotherProcessUnderRunsStopsTheEngineOnceAndTheDirectoryOpensAgain) {
  for (const LogChange& change : kLogChanges) {
    SCOPED_TRACE(change.name);
    fs::remove_all(dir_.path());
    Gate gate;
    auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::gated(gate));
    const std::vector<std::string>& ids = kGatedIds;
    std::string left;  // the log as the other process left it
    {
      auto engine = open();
      Runtime rt;
      const auto err = change_the_log_under_gated_runs(*engine, rt, gate, handler, [&] {
        change.apply(aof());
        left = test_support::slurp(aof());
      });
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, "[vesk] ERROR: stopping engine after durable log append failed: log I/O error: the log file " +
                          aof() + " was changed by another process\n");
      for (const auto& id : ids) EXPECT_EQ(engine->status(id)->state, TimerState::Orphaned) << id;
      EXPECT_TRUE(engine->shutdown(Duration{0, 0}));
    }
    // Nothing was written after the change, and the directory opens: a cut line is the last line,
    // dropped as a torn tail, and the next line goes after the whole ones.
    EXPECT_EQ(test_support::slurp(aof()), left);
    ::testing::internal::CaptureStderr();
    auto engine = open();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(engine);
    std::vector<std::string> listed;
    for (const auto& row : engine->list()) listed.push_back(row.id);
    EXPECT_EQ(listed, change.timers_kept ? ids : std::vector<std::string>{});
    ASSERT_TRUE(engine->register_timer("u", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
    EXPECT_EQ(types().back(), "TIMER_CREATED");
  }
}

// A stopped engine writes nothing, a compaction included: after a failed append above all, whose
// log must stay as the failure left it (a compaction would move the changed log aside and start
// a clean one, and the next open would no longer see what happened). The answer says why the
// engine stopped, every time it is asked.
TEST_F(EngineTest, ACompactionOfAStoppedEngineWritesNothingAndSaysWhy) {
  enum class Stop { ShutDownBeforeStart, ShutDownAfterStart, LogChangedUnderRuns };
  for (Stop stop : {Stop::ShutDownBeforeStart, Stop::ShutDownAfterStart, Stop::LogChangedUnderRuns}) {
    SCOPED_TRACE(static_cast<int>(stop));
    fs::remove_all(dir_.path());
    Gate gate;
    auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::gated(gate));
    auto engine = open();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->register_timer("hourly", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
    Runtime rt;
    std::string why = "engine has already been shut down";
    switch (stop) {
      case Stop::ShutDownBeforeStart:
        ASSERT_TRUE(engine->shutdown(Duration{0, 0}));
        break;
      case Stop::ShutDownAfterStart:
        ASSERT_TRUE(engine->start(rt));
        ASSERT_TRUE(engine->shutdown(Duration{30, 0}));
        break;
      case Stop::LogChangedUnderRuns: {
        const auto err = change_the_log_under_gated_runs(*engine, rt, gate, handler, [&] { kLogChanges[2].apply(aof()); });
        ASSERT_TRUE(err);
        why = "log I/O error: engine stopped after durable log append failed: the log file " + aof() +
              " was changed by another process";
        break;
      }
    }
    const std::string log = test_support::slurp(aof());
    for (int round = 0; round < 2; ++round) {
      const auto r = engine->compact();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), why);
    }
    EXPECT_EQ(test_support::slurp(aof()), log);
    for (const char* name : {"vesk.snapshot", "vesk.snapshot.tmp", "vesk.aof.old"}) {
      EXPECT_FALSE(fs::exists(dir_.file(name))) << name;
    }
  }
}

// ---- restart and compaction

TEST_F(EngineTest, RestartRecoversEveryTimerOrphanedUntilRegistered) {
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed(), "f");
  {
    auto engine = open();
    ASSERT_TRUE(engine->register_timer("a", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
    ASSERT_TRUE(engine->register_timer("b", Schedule{Cron{"0 * * * *"}}, std::nullopt, std::nullopt, handler));
  }
  auto engine = open();
  const auto rows = engine->list();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.state, TimerState::Orphaned) << row.id;
    EXPECT_FALSE(row.next_run_at.has_value()) << row.id;
    EXPECT_FALSE(row.fn_name.has_value()) << row.id;
  }
  ASSERT_TRUE(engine->register_timer("a", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
  EXPECT_EQ(types(), (std::vector<std::string>{"TIMER_CREATED", "TIMER_CREATED"}));  // unchanged: nothing new
  EXPECT_EQ(engine->status("a")->state, TimerState::Scheduled);
  EXPECT_TRUE(engine->status("a")->next_run_at.has_value());
  EXPECT_EQ(engine->status("b")->state, TimerState::Orphaned);
}

TEST_F(EngineTest, CompactionStartsAnEmptyLogThatTheNextEventGoesTo) {
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  {
    auto engine = open();
    ASSERT_TRUE(engine->register_timer("a", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
    ASSERT_TRUE(engine->compact());
    EXPECT_EQ(fs::file_size(aof()), 0u);
    EXPECT_TRUE(fs::exists(dir_.file("vesk.aof.old")));
    ASSERT_TRUE(engine->register_timer("b", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
    EXPECT_EQ(types(), (std::vector<std::string>{"TIMER_CREATED"}));
  }
  auto engine = open();
  EXPECT_EQ(engine->list().size(), 2u);
}

TEST_F(EngineTest, ARunPastTheYear9999IsNoRunAndTheDirectoryStillOpensAfterCompaction) {
  // 100,000,000 days lies after the year 262143: written into a snapshot, such a next run once
  // made the directory impossible to open. The largest whole number of days that still ends in
  // the year 9999 keeps its run.
  const std::uint64_t too_far = 100'000'000ull * 86'400;
  const std::uint64_t fits = static_cast<std::uint64_t>((LATEST_SCHEDULED_TIME.seconds - UtcTime::now().seconds) / 86'400) * 86'400;
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  auto check = [&](Engine& engine) {
    for (const char* id : {"every", "after"}) {
      ASSERT_TRUE(engine.status(id)) << id;
      EXPECT_FALSE(engine.status(id)->next_run_at.has_value()) << id;
    }
    const auto row = engine.status("fits");
    ASSERT_TRUE(row && row->next_run_at);
    EXPECT_LE(*row->next_run_at, LATEST_SCHEDULED_TIME);
    EXPECT_GT(row->next_run_at->seconds, LATEST_SCHEDULED_TIME.seconds - 2 * 86'400);
  };
  auto register_all = [&](Engine& engine) {
    ASSERT_TRUE(engine.register_timer("every", Schedule{Every{too_far}}, std::nullopt, std::nullopt, handler));
    ASSERT_TRUE(engine.register_timer("after", Schedule{After{too_far, UtcTime::now()}}, std::nullopt, std::nullopt,
                                      handler));
    ASSERT_TRUE(engine.register_timer("fits", Schedule{Every{fits}}, std::nullopt, std::nullopt, handler));
  };
  {
    auto engine = open();
    register_all(*engine);
    check(*engine);
    ASSERT_TRUE(engine->compact());
  }
  auto engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->list().size(), 3u);
  register_all(*engine);
  check(*engine);
}

TEST_F(EngineTest, AFailedCompactionLosesNoLaterEvent) {
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  {
    auto engine = open();
    ASSERT_TRUE(engine->register_timer("a", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
    // A directory where the snapshot's temporary file must go makes the snapshot fail.
    fs::create_directory(dir_.file("vesk.snapshot.tmp"));
    EXPECT_FALSE(engine->compact());
    fs::remove(dir_.file("vesk.snapshot.tmp"));
    ASSERT_TRUE(engine->register_timer("b", Schedule{Every{3600}}, std::nullopt, std::nullopt, handler));
  }
  auto engine = open();
  EXPECT_TRUE(engine->status("a").has_value());
  EXPECT_TRUE(engine->status("b").has_value());
}

}  // namespace
}  // namespace vesk
