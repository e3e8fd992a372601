/*
 * Exercises the runtime primitives through their observable behaviour. Duration conversion covers
 * truncation, saturation and deadlines that cannot be represented. Notify covers its single stored
 * permit and its registered Waiters. run_guarded turns exceptions into error text. BlockingPool is
 * checked for growth, a thread cap, retiring threads and a destructor that drains the queue.
 * Runtime destruction must cancel spawned loops and still let their pool jobs finish.
 */
#include "runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A steady-clock deadline `d` from now; soon(0ms) is due at once, so a wait with it only reports
// what is already stored or signalled.
SteadyTime soon(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Waits (generously) for a condition that another thread makes true.
template <class P>
bool eventually(P pred) {
  // The 30 s bound turns a hang into a failed check instead of a stuck test run.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Spins with yield rather than sleeping, so the condition is seen as soon as the other thread
    // sets it.
    std::this_thread::yield();
  }
  return true;
}

TEST(Duration, WholeMillisAndDeadlines) {
  // whole_millis truncates: 1 s + 500'000'000 ns is 1500 ms, and 500'000 ns (half a millisecond)
  // gives 0.
  EXPECT_EQ((Duration{1, 500'000'000}).whole_millis(), 1500u);
  EXPECT_EQ((Duration{0, 500'000}).whole_millis(), 0u);
  EXPECT_EQ((Duration{5, 0}).whole_millis(), 5000u);
  // Saturates at UINT64_MAX instead of wrapping.
  EXPECT_EQ((Duration{UINT64_MAX, 999'999'999}).whole_millis(), UINT64_MAX);

  const SteadyTime now = std::chrono::steady_clock::now();
  EXPECT_EQ((Duration{2, 5}).deadline_from(now), now + 2s + 5ns);
  // A deadline that SteadyTime cannot represent comes back empty rather than wrapping into the
  // past.
  EXPECT_FALSE((Duration{UINT64_MAX, 0}).deadline_from(now).has_value());
  EXPECT_FALSE((Duration{9'300'000'000'000'000'000u / 1'000'000'000, 0}).deadline_from(now).has_value());
}

TEST(Notify, NotifyOneWithoutWaiterStoresExactlyOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  // Two notify_one calls with nobody waiting leave a single permit: the first wait takes it and
  // the second times out.
  EXPECT_TRUE(n.wait_until(soon(0ms)));
  EXPECT_FALSE(n.wait_until(soon(5ms)));
}

TEST(Notify, NotifyAllWithoutWaiterStoresNothing) {
  Notify n;
  n.notify_all();
  EXPECT_FALSE(n.wait_until(soon(5ms)));
}

TEST(Notify, NotifyAllReachesAWaiterRegisteredBeforeTheSignal) {
  // The shutdown pattern: register, check a condition, then wait. A signal sent between the check
  // and the wait must not be missed.
  Notify n;
  // Registering before the signal is what lets notify_all reach this waiter even though wait_until
  // is called afterwards.
  Notify::Waiter w(n);
  n.notify_all();
  EXPECT_TRUE(w.wait_until(std::nullopt));
  EXPECT_TRUE(w.wait_until(soon(0ms)));  // stays notified
}

TEST(Notify, NotifyAllWakesEveryCurrentWaiter) {
  Notify n;
  constexpr int kWaiters = 6;
  std::atomic<int> registered{0}, woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      Notify::Waiter w(n);
      // Counted only after the Waiter exists, so notify_all below is sent once every thread is
      // registered.
      ++registered;
      // The 60 s deadline only bounds a failure; a wake-up counts only when wait_until returns
      // true.
      if (w.wait_until(soon(60s))) ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] { return registered == kWaiters; }));
  n.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, kWaiters);
}

TEST(Notify, NotifyOneWakesOneWaiterAndStoresNothingThen) {
  Notify n;
  // With two registered waiters, the test expects the single wake-up to go to `a`, leaving nothing
  // for `b` and no permit.
  Notify::Waiter a(n), b(n);
  n.notify_one();
  EXPECT_TRUE(a.wait_until(soon(0ms)));
  EXPECT_FALSE(b.wait_until(soon(5ms)));
}

TEST(Notify, UnconsumedNotifyOneIsHandedOnWhenItsWaiterGoes) {
  Notify n;
  auto a = std::make_unique<Notify::Waiter>(n);
  n.notify_one();  // picks `a`
  a.reset();       // never waited: the wake-up must survive as the permit
  EXPECT_TRUE(n.wait_until(soon(0ms)));
}

TEST(Notify, WakesAWaiterBlockedOnAnotherThread) {
  auto n = std::make_shared<Notify>();
  std::atomic<bool> got{false};
  // The thread may start waiting before or after notify_one; both orders must end with `got` true.
  std::thread t([&] { got = n->wait_until(std::nullopt); });
  n->notify_one();  // either wakes the waiter or leaves the permit it then takes
  t.join();
  EXPECT_TRUE(got);
}

TEST(RunGuarded, ResultOrAbnormalEnd) {
  EXPECT_EQ(run_guarded([] { return 7; }), 7);
  // The error carries the exception's what() text; an exception that is not a std::exception gets
  // the fixed text below.
  const auto thrown = run_guarded([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "boom");
  const auto odd = run_guarded([] { throw 42; });
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "unknown exception");
}

TEST(BlockingPool, SpawnReportsResultsAndAbnormalEndsApart) {
  BlockingPool pool;
  auto ok = pool.spawn([] { return std::string("done"); });
  auto bad = pool.spawn([]() -> std::string { throw std::logic_error("handler blew up"); });
  // spawn returns an empty handle when it cannot accept the job, so both are checked before
  // wait().
  ASSERT_TRUE(ok && bad);
  EXPECT_EQ(ok->wait(), "done");
  const auto outcome = bad->wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "handler blew up");
}

TEST(BlockingPool, GrowsSoBlockedJobsRunConcurrently) {
  // Every job waits until all of them run at once: a pool that does not grow would hang here.
  BlockingPool pool;
  constexpr int kJobs = 16;
  std::atomic<int> running{0};
  std::vector<JobHandle<bool>> handles;
  for (int i = 0; i < kJobs; ++i) {
    auto h = pool.spawn([&] {
      ++running;
      return eventually([&] { return running == kJobs; });
    });
    ASSERT_TRUE(h);
    handles.push_back(*h);
  }
  for (auto& h : handles) EXPECT_EQ(h.wait(), true);
  // Sixteen jobs blocked at once need at least sixteen threads.
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(BlockingPool, CapsThreadsAndQueuesTheRest) {
  // Only two threads are allowed, so most of the twenty jobs wait in the queue; wait_idle must
  // still see them all run.
  BlockingPool pool(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
  pool.wait_idle();
  EXPECT_EQ(done, 20);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, ThreadsThatRetireAreReplaced) {
  // An idle timeout of zero makes threads retire between jobs, so each spawn may need a fresh
  // thread.
  BlockingPool pool(4, std::chrono::milliseconds(0));  // every thread ends as soon as it idles
  for (int i = 0; i < 50; ++i) {
    auto h = pool.spawn([i] { return i; });
    ASSERT_TRUE(h);
    EXPECT_EQ(h->wait(), i);
  }
}

TEST(BlockingPool, DestructionWaitsForEveryJob) {
  std::atomic<int> finished{0};
  std::atomic<int> started{0};
  std::atomic<bool> gate{false};
  std::thread opener;
  {
    BlockingPool pool;
    for (int i = 0; i < 8; ++i) {
      pool.submit([&] {
        ++started;
        eventually([&] { return gate.load(); });
        ++finished;
      });
    }
    // The gate opens only after all eight jobs have started, so the destructor is reached while
    // jobs are still blocked.
    opener = std::thread([&] {
      eventually([&] { return started == 8; });
      gate = true;
    });
  }  // the destructor returns only after all eight jobs have finished
  EXPECT_EQ(finished, 8);
  opener.join();
}

TEST(Runtime, DestructionEndsLoopsAndWaitsForPoolJobs) {
  std::atomic<bool> loop_ended{false};
  std::atomic<int> jobs_done{0};
  auto wake = std::make_shared<Notify>();
  {
    Runtime rt;
    // The loop body reaches the runtime through this pointer to submit pool jobs and to poll
    // cancelled().
    Runtime* rtp = &rt;
    ASSERT_TRUE(rt.spawn_loop(
        [rtp, wake, &loop_ended, &jobs_done] {
          for (int i = 0; i < 4; ++i) rtp->pool().submit([&jobs_done] { ++jobs_done; });
          while (!rtp->cancelled()) wake->wait_until(std::nullopt);
          loop_ended = true;
        },
        [wake] { wake->notify_one(); }));
    // Waits until the loop has submitted its jobs, so destruction happens with pool work already
    // queued.
    EXPECT_TRUE(eventually([&] { return jobs_done > 0; }));
  }
  EXPECT_TRUE(loop_ended);
  // All four jobs ran, even though the runtime was being torn down while they were queued.
  EXPECT_EQ(jobs_done, 4);
}

}  // namespace
}  // namespace vesk
