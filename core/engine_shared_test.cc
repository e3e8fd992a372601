#include "engine_shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_testing.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using test_support::eventually;
using test_support::TempDir;

class LockedStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto writer = AofWriter::open(dir_.file("vesk.aof"));
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    shared_ = std::make_shared<EngineShared>(std::move(*writer), EngineState{}, std::make_shared<Notify>());
  }

  std::size_t queued() {
    std::lock_guard q(shared_->steps_mutex);
    return shared_->steps.size();
  }
  std::size_t calls_queued() {
    std::lock_guard q(shared_->steps_mutex);
    return shared_->calls.size();
  }

  // Starts a thread that queues one step in `lane` recording its name and thread, and waits until
  // the step is queued (`queued_before` steps of that lane were queued before it).
  void queue_step(const std::string& name, EngineShared::Lane lane, std::size_t queued_before,
                  std::function<void()> inside = [] {}) {
    threads_.emplace_back([this, name, lane, inside] {
      {
        std::lock_guard l(record_mutex_);
        owner_[name] = std::this_thread::get_id();
      }
      const auto step = [&] {
        ran_.emplace_back(name, std::this_thread::get_id());  // steps never run at once
        inside();
      };
      if (lane == EngineShared::Lane::Call) {
        call_locked(*shared_, step);
      } else {
        run_locked(*shared_, step);
      }
    });
    ASSERT_TRUE(eventually([&] { return (lane == EngineShared::Lane::Call ? calls_queued() : queued()) == queued_before + 1; }));
  }
  void join_all() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& [name, id] : ran_) out.push_back(name);
    return out;
  }
  std::thread::id ran_on(const std::string& name) const {
    for (const auto& [n, id] : ran_) {
      if (n == name) return id;
    }
    return {};
  }
  std::thread::id owner(const std::string& name) {
    std::lock_guard l(record_mutex_);
    return owner_[name];
  }

  std::vector<std::thread> threads_;
  std::vector<std::pair<std::string, std::thread::id>> ran_;
  std::mutex record_mutex_;
  std::map<std::string, std::thread::id> owner_;

  TempDir dir_;
  std::shared_ptr<EngineShared> shared_;
};

TEST_F(LockedStepsTest, EveryStepRunsOnceAloneAndExcludesOtherHoldersOfTheMutex) {
  constexpr int kThreads = 48, kSteps = 40;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::vector<int>> seen(kThreads);  // each thread's steps, in the order they ran
  std::atomic<bool> done{false};

  // An ordinary holder of the engine mutex (registration, list) must never meet a step.
  std::thread other([&] {
    while (!done) {
      std::lock_guard lock(shared_->mutex);
      if (inside.load() != 0) overlap = true;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        run_locked(*shared_, [&] {
          if (inside.fetch_add(1) != 0) overlap = true;
          seen[t].push_back(i);  // unsynchronised on purpose: steps never run at once
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  other.join();

  EXPECT_FALSE(overlap);
  std::vector<int> expected;
  for (int i = 0; i < kSteps; ++i) expected.push_back(i);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << t;
  EXPECT_EQ(queued(), 0u);
}

TEST_F(LockedStepsTest, AnExceptionReachesTheStepsOwnThreadAndTheQueueGoesOn) {
  // The mutex is held while the steps queue up, so that one thread runs them all.
  std::unique_lock hold(shared_->mutex);
  std::vector<std::thread> threads;
  std::vector<std::string> outcome(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        run_locked(*shared_, [&] {
          if (t % 2 == 1) throw std::runtime_error("step " + std::to_string(t));
        });
        outcome[t] = "ran";
      } catch (const std::runtime_error& e) {
        outcome[t] = e.what();
      }
    });
    ASSERT_TRUE(eventually([&] { return queued() == static_cast<std::size_t>(t + 1); }));
  }
  hold.unlock();
  for (auto& th : threads) th.join();
  EXPECT_EQ(outcome, (std::vector<std::string>{"ran", "step 1", "ran", "step 3"}));
}

TEST_F(LockedStepsTest, ARunTaskServesABoundedTurnAndTheNextOwnerServesTheRest) {
  // The first run task queues its step and waits for the mutex to serve; the others queue behind
  // it. Once released, it runs its own step and LOCKED_STEPS_PER_TURN others, then hands the
  // queue to the owner of the next step, which runs the rest on its own thread.
  constexpr std::size_t kOthers = LOCKED_STEPS_PER_TURN + 8;
  std::unique_lock hold(shared_->mutex);
  std::vector<std::thread::id> ran_on;  // thread of each step, in run order
  std::vector<std::thread::id> owners;
  std::mutex owners_mutex;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t <= kOthers; ++t) {
    threads.emplace_back([&] {
      {
        std::lock_guard l(owners_mutex);
        owners.push_back(std::this_thread::get_id());
      }
      run_locked(*shared_, [&] { ran_on.push_back(std::this_thread::get_id()); });
    });
    ASSERT_TRUE(eventually([&] { return queued() == t + 1; }));
  }
  hold.unlock();
  for (auto& th : threads) th.join();

  ASSERT_EQ(ran_on.size(), kOthers + 1);
  const std::thread::id first = owners[0];
  const std::thread::id successor = owners[LOCKED_STEPS_PER_TURN + 1];
  for (std::size_t i = 0; i <= LOCKED_STEPS_PER_TURN; ++i) EXPECT_EQ(ran_on[i], first) << i;
  for (std::size_t i = LOCKED_STEPS_PER_TURN + 1; i < ran_on.size(); ++i) EXPECT_EQ(ran_on[i], successor) << i;
}

TEST_F(LockedStepsTest, ACallWaitsOnlyForTheStepInProgressNotForTheQueuedRunSteps) {
  using Lane = EngineShared::Lane;
  test_support::Gate in_r1;
  std::unique_lock hold(shared_->mutex);
  // r0 takes the queue and waits for the mutex; r1 to r3 queue behind it, then a call.
  queue_step("r0", Lane::Run, 0);
  queue_step("r1", Lane::Run, 1, [&] { in_r1.pass(); });
  queue_step("r2", Lane::Run, 2);
  queue_step("r3", Lane::Run, 3);
  queue_step("c0", Lane::Call, 0);
  hold.unlock();
  // A call queued while r1 is in progress comes right after it.
  ASSERT_TRUE(eventually([&] { return in_r1.waiting() == 1; }));
  queue_step("c1", Lane::Call, 0);
  in_r1.open();
  join_all();
  EXPECT_EQ(order(), (std::vector<std::string>{"c0", "r0", "r1", "c1", "r2", "r3"}));
  // All on the thread that served the queue.
  for (const char* name : {"c0", "r1", "c1", "r3"}) EXPECT_EQ(ran_on(name), owner("r0")) << name;
}

TEST_F(LockedStepsTest, ACallThatServesTheQueueStopsAtItsOwnStepAndARunStepGoesNext) {
  using Lane = EngineShared::Lane;
  std::unique_lock hold(shared_->mutex);
  // c0 takes the queue and waits for the mutex; run steps and another call queue behind it.
  queue_step("c0", Lane::Call, 0);
  queue_step("r0", Lane::Run, 0);
  queue_step("r1", Lane::Run, 1);
  queue_step("c1", Lane::Call, 1);
  hold.unlock();
  join_all();
  // The call ran its own step only and handed the queue on: a call that ran while run steps
  // waited lets a run step go before the next call.
  const auto ran = order();
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0], "c0");
  EXPECT_EQ(ran[1], "r0");
  EXPECT_EQ(ran_on("c0"), owner("c0"));
  EXPECT_EQ(ran_on("r0"), owner("r0"));
}

TEST_F(LockedStepsTest, RunStepsGoOnWhileCallsArriveWithoutPause) {
  using Lane = EngineShared::Lane;
  constexpr int kCalls = 24;
  constexpr int kRuns = 4;
  std::mutex chain_mutex;
  std::vector<std::thread> chain;  // the calls' threads, joined at the end
  // Each call, while it runs, queues the next one: there is always a call waiting.
  std::function<void(int)> queue_call = [&](int i) {
    std::lock_guard l(chain_mutex);
    chain.emplace_back([&, i] {
      call_locked(*shared_, [&] {
        ran_.emplace_back("c" + std::to_string(i), std::this_thread::get_id());
        if (i + 1 < kCalls) {
          queue_call(i + 1);
          ASSERT_TRUE(eventually([&] { return calls_queued() == 1; }));
        }
      });
    });
  };
  std::unique_lock hold(shared_->mutex);
  for (int r = 0; r < kRuns; ++r) queue_step("r" + std::to_string(r), Lane::Run, r);
  queue_call(0);
  ASSERT_TRUE(eventually([&] { return calls_queued() == 1; }));
  hold.unlock();
  join_all();
  for (;;) {
    std::thread t;
    {
      std::lock_guard l(chain_mutex);
      if (chain.empty()) break;
      t = std::move(chain.back());
      chain.pop_back();
    }
    t.join();
  }
  const auto ran = order();
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kCalls + kRuns));
  const auto at = [&](const std::string& name) { return std::find(ran.begin(), ran.end(), name) - ran.begin(); };
  // The first call goes first; after each call at least one run step, until the runs are done.
  EXPECT_EQ(ran[0], "c0");
  for (int r = 0; r < kRuns; ++r) EXPECT_LT(at("r" + std::to_string(r)), at("c" + std::to_string(r + 1))) << r;
}

}  // namespace
}  // namespace vesk
