#include "run_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aof.h"
#include "engine_testing.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using test_support::ScriptedHandler;
using test_support::TempDir;

// Runs that registration can never produce (a queued timer always has a spec and a handler) are
// still driven straight through run_due_timer: each must end counted out and signal `idle`.
class RunTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto writer = AofWriter::open(dir_.file("vesk.aof"));
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    shared_ = std::make_shared<EngineShared>(std::move(*writer), EngineState{}, std::make_shared<Notify>());
  }

  std::vector<std::string> types() {
    auto entries = read_aof(dir_.file("vesk.aof"));
    if (!entries) {
      ADD_FAILURE() << entries.error().message();
      return {};
    }
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(e.event.type_name());
    return out;
  }

  // Runs one entry (by default one of "t") as the main loop would (counted in in_flight first) and
  // checks that the run ended counted out and woke a waiter registered before it.
  void run_once(HeapEntry entry = HeapEntry{"t", std::nullopt, UtcTime::now(), 1}) {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->in_flight;
    }
    Notify::Waiter waiter(*idle_);
    run_due_timer(shared_, idle_, std::move(entry));
    EXPECT_TRUE(waiter.wait_until(std::chrono::steady_clock::now()));
    std::lock_guard lock(shared_->mutex);
    EXPECT_EQ(shared_->in_flight, 0u);
  }

  TempDir dir_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<Notify> idle_ = std::make_shared<Notify>();
};

TEST_F(RunTaskTest, ARunWithoutAHandlerOrphansItsTimerWithoutFurtherEvents) {
  const TimerSpec spec{"t", Schedule{Every{60}}, RetryPolicy{}, "UTC", UtcTime::now()};
  {
    std::lock_guard lock(shared_->mutex);
    ASSERT_TRUE(shared_->append_and_apply(Event{TimerCreated{spec}}));
    shared_->state.register_function("t", "f");
  }
  run_once();
  EXPECT_EQ(types(), (std::vector<std::string>{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED"}));
  std::lock_guard lock(shared_->mutex);
  const auto row = shared_->state.status("t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, TimerState::Orphaned);
  EXPECT_FALSE(row->next_run_at.has_value());
  EXPECT_TRUE(shared_->heap.empty());  // nothing rescheduled: it waits for its function
}

TEST_F(RunTaskTest, ARunWithoutASpecStopsAfterItsStartWithoutCallingTheHandler) {
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  {
    std::lock_guard lock(shared_->mutex);
    shared_->handlers.insert_or_assign("t", handler);
  }
  run_once();
  EXPECT_EQ(types(), (std::vector<std::string>{"RUN_DUE", "RUN_STARTED"}));
  EXPECT_TRUE(handler->calls().empty());
  std::lock_guard lock(shared_->mutex);
  EXPECT_TRUE(shared_->heap.empty());
  EXPECT_FALSE(shared_->state.next_runs.contains("t"));
}

// A run that had not begun when the stop was asked for is dropped like an entry the main loop has
// not started yet: nothing written, no call, and the timer keeps the scheduled run or the retry
// it was waiting for, so that the next start finds it as it was.
TEST_F(RunTaskTest, ARunNotYetBegunWhenAStopIsRequestedLeavesNoTrace) {
  const UtcTime now = UtcTime::now();
  const UtcTime next{now.seconds + 60, 0};
  auto handler = std::make_shared<ScriptedHandler>(ScriptedHandler::succeed());
  {
    std::lock_guard lock(shared_->mutex);
    for (const char* id : {"scheduled", "retrying"}) {
      ASSERT_TRUE(shared_->append_and_apply(Event{TimerCreated{TimerSpec{id, Schedule{Every{60}}, RetryPolicy{}, "UTC", now}}}));
      shared_->state.register_function(id, "job");
      shared_->handlers.insert_or_assign(id, handler);
    }
    shared_->state.next_runs.insert_or_assign("scheduled", next);
    for (Event e : {Event{RunDue{"retrying", "run_r", now}}, Event{RunStarted{"retrying", "run_r", now, 1}},
                    Event{RunFailed{"retrying", "run_r", now, "boom", 1}}, Event{RunRetrying{"retrying", "run_r", 2, now}}}) {
      ASSERT_TRUE(shared_->append_and_apply(std::move(e)));
    }
    shared_->stop_requested = true;
  }
  const auto before = types();

  run_once(HeapEntry{"scheduled", std::nullopt, next, 1});
  run_once(HeapEntry{"retrying", "run_r", now, 2});

  EXPECT_EQ(types(), before);
  EXPECT_TRUE(handler->calls().empty());
  std::lock_guard lock(shared_->mutex);
  const auto scheduled = shared_->state.status("scheduled");
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->state, TimerState::Scheduled);
  EXPECT_EQ(scheduled->next_run_at, std::optional<UtcTime>(next));
  const auto retrying = shared_->state.status("retrying");
  ASSERT_TRUE(retrying);
  EXPECT_EQ(retrying->state, TimerState::Retrying);
  const auto pending = shared_->state.pending_retries.find("retrying");
  ASSERT_NE(pending, shared_->state.pending_retries.end());
  EXPECT_EQ(pending->second, (PendingRetry{"run_r", now, 2}));
}

}  // namespace
}  // namespace vesk
