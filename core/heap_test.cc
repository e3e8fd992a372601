/*
 * Exercises TimerHeap through its public calls: an empty heap, the inclusive due boundary, push's
 * earliest flag including ties, one pass taking equal due times, ordering over many random pushes,
 * and removal of every entry of one timer.
 */
#include "heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace vesk {
namespace {

// Builds a scheduled entry with no run id, attempt 1, due at UtcTime{s, ns}.
HeapEntry entry(std::string id, std::int64_t s, std::uint32_t ns = 0) {
  return HeapEntry{std::move(id), std::nullopt, UtcTime{s, ns}, 1};
}

TEST(TimerHeap, EmptyHeapPopsNothingAndPeeksNothing) {
  TimerHeap h;
  EXPECT_TRUE(h.pop_due(UtcTime{1'000'000, 0}).empty());
  EXPECT_FALSE(h.peek_due_at().has_value());
}

TEST(TimerHeap, DueExactlyAtNowIsTakenOneNanosecondLaterIsNot) {
  TimerHeap h;
  h.push(entry("late", 100, 1));
  h.push(entry("exact", 100, 0));
  auto due = h.pop_due(UtcTime{100, 0});
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].timer_id, "exact");
  // The entry one nanosecond past now stays queued and is now the root.
  EXPECT_EQ(h.peek_due_at(), (UtcTime{100, 1}));
}

TEST(TimerHeap, PushTellsWhetherTheEntryIsNowTheEarliest) {
  // The main loop is woken only when this says true, so a false for a new earliest entry would
  // leave that run waiting for a later wake.
  struct Case {
    const char* id;
    std::int64_t due;
    bool earliest;
  };
  const Case cases[] = {
      {"first", 100, true},    // into an empty heap
      {"later", 200, false},
      {"same", 100, false},    // ties stay behind the entry already first
      {"earlier", 50, true},
      {"later2", 60, false},
      {"earliest", 10, true},
  };
  TimerHeap h;
  for (const Case& c : cases) {
    EXPECT_EQ(h.push(entry(c.id, c.due)), c.earliest) << c.id;
  }
  // Popping at 10 takes only "earliest", leaving the entry due at 50 as root, so a push at 60 is
  // not earliest and one at 49 is.
  h.pop_due(UtcTime{10, 0});
  EXPECT_FALSE(h.push(entry("after_pop", 60)));
  EXPECT_TRUE(h.push(entry("before_all", 49)));
}

TEST(TimerHeap, EqualDueTimesComeOffInTheSamePass) {
  TimerHeap h;
  h.push(entry("a", 50));
  h.push(entry("b", 50));
  h.push(entry("c", 51));
  auto due = h.pop_due(UtcTime{50, 0});
  ASSERT_EQ(due.size(), 2u);
  std::set<std::string> ids{due[0].timer_id, due[1].timer_id};
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(h.size(), 1u);
}

TEST(TimerHeap, PopsInDueOrderAcrossRandomPushes) {
  TimerHeap h;
  std::mt19937 rng(7);
  std::vector<std::int64_t> times;
  for (int i = 0; i < 1000; ++i) {
    // Due times fall in 0 to 199 with a nanosecond part of 0 to 2, so many entries tie; popping at
    // 1000 takes all of them.
    const std::int64_t t = rng() % 200;
    times.push_back(t);
    h.push(entry("t" + std::to_string(i), t, rng() % 3));
  }
  auto due = h.pop_due(UtcTime{1000, 0});
  ASSERT_EQ(due.size(), times.size());
  EXPECT_TRUE(std::is_sorted(due.begin(), due.end(),
                             [](const HeapEntry& a, const HeapEntry& b) { return a.due_at < b.due_at; }));
  EXPECT_TRUE(h.empty());
}

TEST(TimerHeap, RemoveTimerDropsRunAndRetryAndKeepsOthersInOrder) {
  TimerHeap h;
  h.push(entry("x", 30));
  // A retry of x due before everything else, so removal must drop a retry that is the current
  // root.
  h.push(HeapEntry{"x", RunId("run_1"), UtcTime{10, 0}, 2});
  // Twenty other entries due 40 down to 21, pushed in falling order, which the rebuild after
  // removal must keep in due order.
  for (int i = 0; i < 20; ++i) h.push(entry("o" + std::to_string(i), 40 - i));
  h.remove_timer("x");
  EXPECT_EQ(h.size(), 20u);
  auto due = h.pop_due(UtcTime{100, 0});
  ASSERT_EQ(due.size(), 20u);
  for (std::size_t i = 0; i < due.size(); ++i) {
    EXPECT_NE(due[i].timer_id, "x");
    if (i > 0) {
      EXPECT_LE(due[i - 1].due_at, due[i].due_at);
    }
  }
}

}  // namespace
}  // namespace vesk
