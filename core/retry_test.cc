/*
 * Tests two helpers from retry.h: delay_seconds, checked against a table of backoff strategies and
 * attempt numbers that includes saturation at the 64-bit limit, and new_run_id, checked for its
 * shape, its embedded creation time and its uniqueness under concurrent calls. The id tests decode
 * the time digits with a local helper that uses the same alphabet as the id.
 */
#include "retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

constexpr std::uint64_t kMax = 18446744073709551615ULL;

// The table implies the rules. Exponential gives base times 2^(attempt-1), and Linear gives first
// plus step times (attempt-1). Both treat attempt 0 as 1 and are capped by their last field. For
// example, dflt at attempt 7 is 30*2^6 = 1920, while attempt 8 would be 3840 and is capped to
// 3600.
TEST(DelaySeconds, Table) {
  struct Case {
    BackoffStrategy b;
    std::uint32_t attempt;
    std::uint64_t want;
  };
  const BackoffStrategy dflt{Exponential{30, 3600}};
  const Case cases[] = {
      // The default policy: 30 s after the first failure, 60 s after the second.
      {dflt, 0, 30}, {dflt, 1, 30}, {dflt, 2, 60}, {dflt, 3, 120}, {dflt, 7, 1920},
      {dflt, 8, 3600}, {dflt, 9, 3600}, {dflt, 64, 3600}, {dflt, 65, 3600}, {dflt, 4294967295u, 3600},
      // Saturation: the power and the product stop at 2^64 - 1 and the cap still applies.
      {BackoffStrategy{Exponential{kMax, kMax}}, 1, kMax},
      {BackoffStrategy{Exponential{3, kMax}}, 64, kMax},
      {BackoffStrategy{Exponential{1, kMax}}, 64, 1ULL << 63},
      {BackoffStrategy{Exponential{1, kMax}}, 65, kMax},
      {BackoffStrategy{Exponential{0, 100}}, 500, 0},
      {BackoffStrategy{Linear{10, 5, 100}}, 1, 10}, {BackoffStrategy{Linear{10, 5, 100}}, 2, 15},
      {BackoffStrategy{Linear{10, 5, 100}}, 3, 20}, {BackoffStrategy{Linear{10, 5, 100}}, 18, 95},
      {BackoffStrategy{Linear{10, 5, 100}}, 19, 100}, {BackoffStrategy{Linear{10, 5, 100}}, 4294967295u, 100},
      {BackoffStrategy{Linear{10, 5, 100}}, 0, 10},
      {BackoffStrategy{Linear{kMax - 1, 5, kMax}}, 2, kMax},
      {BackoffStrategy{Linear{1, kMax, kMax}}, 3, kMax},
      {BackoffStrategy{Fixed{7}}, 0, 7}, {BackoffStrategy{Fixed{7}}, 1, 7}, {BackoffStrategy{Fixed{7}}, 1000, 7},
      {BackoffStrategy{Fixed{kMax}}, 2, kMax},
  };
  for (const Case& c : cases) {
    // The cases carry no names, so the variant index and attempt identify the failing row.
    EXPECT_EQ(delay_seconds(c.b, c.attempt), c.want) << "variant " << c.b.v.index() << " attempt " << c.attempt;
  }
}

// Reads the ten characters after "run_" as big-endian base-32 digits, each worth its position in
// the alphabet. Shape asserts the length before calling it.
std::uint64_t decode_time_bits(const std::string& id) {
  static const std::string alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  std::uint64_t v = 0;
  for (int i = 4; i < 14; ++i) v = v * 32 + alphabet.find(id[i]);  // 3 + 9 * 5 = 48 bits
  return v;
}

TEST(NewRunId, Shape) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::string id = new_run_id();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // That is the four-character prefix plus 26 base-32 characters.
  ASSERT_EQ(id.size(), 30u);
  EXPECT_EQ(id.substr(0, 4), "run_");
  EXPECT_GE(id[4], '0');
  // A first digit above '7' would push the time past 48 bits.
  EXPECT_LE(id[4], '7');
  for (char c : id.substr(4)) {
    EXPECT_NE(std::string("0123456789abcdefghjkmnpqrstvwxyz").find(c), std::string::npos) << id;
  }
  // The leading ten digits carry the creation time in milliseconds.
  const std::uint64_t ms = decode_time_bits(id);
  // The decoded time must fall between the two clock reads taken around the call.
  EXPECT_GE(ms, static_cast<std::uint64_t>(before));
  EXPECT_LE(ms, static_cast<std::uint64_t>(after));
}

TEST(NewRunId, UniqueWithinAMillisecondAndAcrossThreads) {
  // Many ids share a millisecond here, so only the random bits tell them apart.
  constexpr int kThreads = 4, kPerThread = 5000;
  // Each thread writes only its own vector, so no lock is needed, and join makes those writes
  // visible before they are read.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(new_run_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates, so any collision shows up as a size below 20000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vesk
