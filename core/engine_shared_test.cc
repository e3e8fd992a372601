#include "engine_shared.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace vesk
