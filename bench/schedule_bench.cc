// next_run_after runs with the engine's lock held (registration and the run task), so its cost
// is lock hold time. Targets: a typical cron text under 5 us, a text that never matches (searched
// to the end of 2100) under 1 ms. Baselines in the same run: an Every schedule (zone lookup and an
// addition, the floor of any call) and one UTC -> local -> UTC round trip through the zone.

#include <benchmark/benchmark.h>

#include <vector>

#include "schedule.h"
#include "utc_time.h"
#include "zones.h"

namespace {

using vesk::UtcTime;

// References spread over a year so that the search meets different months, weekdays and both
// offsets of the zone instead of one warmed-up path.
std::vector<UtcTime> references() {
  std::vector<UtcTime> out;
  const std::int64_t start = vesk::days_from_civil(2025, 1, 1) * 86400;
  for (int i = 0; i < 64; ++i) out.push_back(UtcTime{start + i * 5 * 86400 + i * 3677, 123'000'000});
  return out;
}

void run(benchmark::State& state, const vesk::Schedule& schedule, const char* zone) {
  const std::vector<UtcTime> refs = references();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = vesk::next_run_after(schedule, refs[i++ % refs.size()], zone);
    benchmark::DoNotOptimize(r);
  }
}

void BM_Baseline_Every(benchmark::State& state) { run(state, vesk::Schedule{vesk::Every{60}}, "Europe/Berlin"); }

void BM_Baseline_ZoneRoundTrip(benchmark::State& state) {
  const vesk::Zone& zone = **vesk::find_zone("Europe/Berlin");
  const std::vector<UtcTime> refs = references();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::int64_t local = vesk::utc_to_local(zone, refs[i++ % refs.size()].seconds);
    benchmark::DoNotOptimize(vesk::local_to_utc(zone, local));
  }
}

void BM_Cron_Every15Minutes(benchmark::State& state) {
  run(state, vesk::Schedule{vesk::Cron{"*/15 * * * *"}}, "Europe/Berlin");
}

void BM_Cron_Weekdays9am(benchmark::State& state) {
  run(state, vesk::Schedule{vesk::Cron{"0 9 * * 2-6"}}, "Europe/Berlin");
}

void BM_Cron_NeverMatches(benchmark::State& state) {
  run(state, vesk::Schedule{vesk::Cron{"0 9 30 2 *"}}, "Europe/Berlin");
}

// Worst realistic walk that still ends in a match: Friday the 13th, up to 14 months away.
void BM_Cron_Friday13th(benchmark::State& state) {
  run(state, vesk::Schedule{vesk::Cron{"0 9 13 * 6"}}, "Europe/Berlin");
}

}  // namespace

BENCHMARK(BM_Baseline_Every);
BENCHMARK(BM_Baseline_ZoneRoundTrip);
BENCHMARK(BM_Cron_Every15Minutes);
BENCHMARK(BM_Cron_Weekdays9am);
BENCHMARK(BM_Cron_Friday13th);
BENCHMARK(BM_Cron_NeverMatches);
