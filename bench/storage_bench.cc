// Recovery replay and snapshot writing, each beside a baseline measured in the same run:
// - recovery of a log of 1,000,000 lines (decode + apply), alone and after a snapshot of 10,000
//   timers, against reading the same file and splitting it into lines (the I/O floor) and against
//   decoding it without applying;
// - writing a snapshot of 100,000 timers, against writing the same bytes with the same flushes;
// - the state's memory per idle timer at 100,000 timers, against the bare TimerSpec records.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aof.h"
#include "bench_dir.h"
#include "data_files.h"
#include "json_value.h"
#include "os_fs.h"
#include "run_events.h"
#include "snapshot.h"
#include "state.h"
#include "storage.h"

namespace vesk {
namespace {

constexpr std::size_t LOG_LINES = 1'000'000;
constexpr std::size_t LOG_TIMERS = 10'000;
constexpr std::size_t SNAPSHOT_TIMERS = 100'000;

const UtcTime T0{1'741'140'000, 123'456'700};

std::string timer_name(std::size_t i) { return "timer_" + std::to_string(i); }

TimerSpec spec_of(std::size_t i) {
  Schedule schedule = i % 2 ? Schedule{Cron{"*/5 * * * *"}} : Schedule{Every{60 + i % 600}};
  return TimerSpec{timer_name(i), std::move(schedule), RetryPolicy{}, i % 3 ? "UTC" : "Europe/Berlin", T0};
}

// Appends the line of one entry to `out`.
void put(std::string& out, const Event& e, UtcTime ts) {
  if (!(LogEntry{LOG_ENTRY_VERSION, ts, e}.serialize(out))) std::abort();
  out.push_back('\n');
}

// Run events for LOG_TIMERS timers: due, started, succeeded; every tenth run fails and retries.
// With `with_creates` the log starts with the TIMER_CREATED of every timer.
std::string make_log(bool with_creates) {
  std::string out;
  out.reserve(LOG_LINES * 230);
  std::size_t lines = 0;
  UtcTime ts = T0;
  auto add = [&](const Event& e) {
    ts.nanos = (ts.nanos + 7'919) % 1'000'000'000;
    put(out, e, ts);
    ++lines;
  };
  if (with_creates) {
    for (std::size_t i = 0; i < LOG_TIMERS; ++i) add(Event{TimerCreated{spec_of(i)}});
  }
  for (std::size_t run = 0; lines < LOG_LINES; ++run) {
    const std::string id = timer_name(run % LOG_TIMERS);
    const UtcTime at{T0.seconds + static_cast<std::int64_t>(run), 0};
    bench::add_run_events(run, id, at, add);
  }
  return out;
}

EngineState make_state(std::size_t timers) {
  EngineState s;
  for (std::size_t i = 0; i < timers; ++i) {
    const std::string id = timer_name(i);
    s.apply(Event{TimerCreated{spec_of(i)}});
    s.apply(Event{RunSucceeded{id, "run_01j2k3m4n5p6q7r8s9t0v1w2x3", T0, 1250}});
    s.states[id] = TimerState::Scheduled;
    s.next_runs[id] = UtcTime{T0.seconds + 300, 0};
    if (i % 10 == 0) {
      s.apply(Event{RunRetrying{id, "run_01j2k3m4n5p6q7r8s9t0v1w2x3", 2, UtcTime{T0.seconds + 30, 0}}});
    }
  }
  return s;
}

// Each directory of these benchmarks is named after them.
struct Dir : vesk::bench::Dir {
  Dir() : vesk::bench::Dir("vesk_storage_bench") {}
};

void write_file(const std::string& path, const std::string& bytes) {
  auto f = os::open_write_truncate(path);
  if (!f || !os::write_all(*f, bytes)) std::abort();
}

// Built once per process: a directory holding only the log, and one holding a snapshot of
// LOG_TIMERS timers (offset 0) with a log of run events after it.
struct RecoveryData {
  Dir log_only, with_snapshot;
  std::size_t log_only_bytes = 0;
  RecoveryData() {
    const std::string full = make_log(true);
    log_only_bytes = full.size();
    write_file(data_file_path(log_only.path(), AOF_FILE_NAME), full);
    write_file(data_file_path(with_snapshot.path(), AOF_FILE_NAME), make_log(false));
    EngineState s;
    for (std::size_t i = 0; i < LOG_TIMERS; ++i) s.apply(Event{TimerCreated{spec_of(i)}});
    if (!write_snapshot(with_snapshot.path(), s, 0)) std::abort();
  }
};

// Destroyed at exit, which removes its directories.
RecoveryData& recovery_data() {
  static RecoveryData data;
  return data;
}

void BM_Recover_LogOnly(benchmark::State& st) {
  const auto& d = recovery_data();
  for (auto _ : st) {
    auto r = recover_state(d.log_only.path());
    if (!r || r->specs.size() != LOG_TIMERS) st.SkipWithError("recovery failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * LOG_LINES));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * d.log_only_bytes));
}
BENCHMARK(BM_Recover_LogOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Recover_SnapshotOf10kPlusLog(benchmark::State& st) {
  const auto& d = recovery_data();
  for (auto _ : st) {
    auto r = recover_state(d.with_snapshot.path());
    if (!r || r->specs.size() != LOG_TIMERS) st.SkipWithError("recovery failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * LOG_LINES));
}
BENCHMARK(BM_Recover_SnapshotOf10kPlusLog)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline: decoding the same log without applying it.
void BM_Baseline_DecodeOnly(benchmark::State& st) {
  const auto& d = recovery_data();
  const std::string path = data_file_path(d.log_only.path(), AOF_FILE_NAME);
  for (auto _ : st) {
    auto r = read_aof(path);
    if (!r || r->size() != LOG_LINES) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * LOG_LINES));
}
BENCHMARK(BM_Baseline_DecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reads the file and counts its lines, nothing decoded (the I/O floor of a replay).
void read_and_split(benchmark::State& st, const std::string& path, std::size_t want_lines) {
  for (auto _ : st) {
    auto text = os::read_file(path);
    if (!text) st.SkipWithError("read failed");
    std::size_t lines = 0;
    for (const char* p = text->data(); (p = static_cast<const char*>(
                                            std::memchr(p, '\n', text->data() + text->size() - p))) != nullptr;
         ++p) {
      ++lines;
    }
    if (lines != want_lines) st.SkipWithError("wrong line count");
    benchmark::DoNotOptimize(lines);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * want_lines));
}

// Baseline: reading the same file and finding its lines, nothing decoded (the I/O floor).
void BM_Baseline_ReadAndSplit(benchmark::State& st) {
  read_and_split(st, data_file_path(recovery_data().log_only.path(), AOF_FILE_NAME), LOG_LINES);
}
BENCHMARK(BM_Baseline_ReadAndSplit)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- start-up replay of timer definitions

constexpr std::size_t CREATED_TIMERS = 200'000;

// Timer i with some of everything: the four schedule kinds, the three back-offs, two zones.
TimerSpec varied_spec(std::size_t i) {
  static const Schedule kSchedules[] = {
      Schedule{Cron{"0 2 * * *"}}, Schedule{Every{900}}, Schedule{At{UtcTime{T0.seconds + 86'400, 0}}},
      Schedule{After{3600, T0}}};
  static const BackoffStrategy kBackoffs[] = {
      BackoffStrategy{Exponential{30, 3600}}, BackoffStrategy{Fixed{60}}, BackoffStrategy{Linear{10, 5, 600}}};
  return TimerSpec{"nightly_report_" + std::to_string(i), kSchedules[i % 4],
                   RetryPolicy{static_cast<std::uint32_t>(3 + i % 3), kBackoffs[i % 3]},
                   i % 3 ? "UTC" : "Europe/Berlin", UtcTime{T0.seconds + static_cast<std::int64_t>(i), 123'401'200}};
}

// A directory whose log holds one TIMER_CREATED line for each of CREATED_TIMERS timers (about
// 290 bytes a line). Built once per process, removed at exit.
struct CreatedLogData {
  Dir dir;
  std::size_t bytes = 0;
  CreatedLogData() {
    std::string out;
    out.reserve(CREATED_TIMERS * 320);
    UtcTime ts = T0;
    for (std::size_t i = 0; i < CREATED_TIMERS; ++i) {
      ts.nanos = (ts.nanos + 7'919) % 1'000'000'000;
      put(out, Event{TimerCreated{varied_spec(i)}}, ts);
    }
    bytes = out.size();
    write_file(data_file_path(dir.path(), AOF_FILE_NAME), out);
  }
};

CreatedLogData& created_log() {
  static CreatedLogData data;
  return data;
}

// Recovery of that log: each line decoded and applied, a new timer each. The state is freed
// outside the timing: a start-up keeps it.
void BM_Recover_TimerCreated200k(benchmark::State& st) {
  const auto& d = created_log();
  for (auto _ : st) {
    auto r = recover_state(d.dir.path());
    if (!r || r->specs.size() != CREATED_TIMERS) st.SkipWithError("recovery failed");
    benchmark::DoNotOptimize(r);
    st.PauseTiming();
    r = EngineState{};
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * CREATED_TIMERS));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * d.bytes));
}
BENCHMARK(BM_Recover_TimerCreated200k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline: the same log decoded entry by entry as recovery reads it, nothing applied.
void BM_Baseline_DecodeOnlyCreated200k(benchmark::State& st) {
  const std::string path = data_file_path(created_log().dir.path(), AOF_FILE_NAME);
  for (auto _ : st) {
    std::size_t n = 0;
    auto count = [](void* ctx, LogEntry&& e) {
      benchmark::DoNotOptimize(e.event.v.index());
      ++*static_cast<std::size_t*>(ctx);
    };
    if (!read_aof_each(path, 0, count, &n) || n != CREATED_TIMERS) st.SkipWithError("read failed");
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * CREATED_TIMERS));
}
BENCHMARK(BM_Baseline_DecodeOnlyCreated200k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline: the same file read and split into lines.
void BM_Baseline_ReadAndSplitCreated200k(benchmark::State& st) {
  read_and_split(st, data_file_path(created_log().dir.path(), AOF_FILE_NAME), CREATED_TIMERS);
}
BENCHMARK(BM_Baseline_ReadAndSplitCreated200k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Runs drop their timer's next run one by one. Dropping it must not look for the next timer that
// still has one: with the timers dropped last-first, each such search walks every timer dropped
// before it. Arg 0: dropped in the order the timers were made; 1: in the reverse order.
void BM_DropNextRuns100k(benchmark::State& st) {
  constexpr std::size_t TIMERS = 100'000;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < TIMERS; ++i) ids.push_back(timer_name(i));
  if (st.range(0) == 1) std::reverse(ids.begin(), ids.end());
  for (auto _ : st) {
    st.PauseTiming();
    EngineState s = make_state(TIMERS);
    st.ResumeTiming();
    for (const auto& id : ids) s.next_runs.erase(id);
    benchmark::DoNotOptimize(s);
    st.PauseTiming();
    s = EngineState{};
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * TIMERS));
}
BENCHMARK(BM_DropNextRuns100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

const EngineState& snapshot_state() {
  static EngineState* s = new EngineState(make_state(SNAPSHOT_TIMERS));
  return *s;
}

void BM_WriteSnapshot_100kTimers(benchmark::State& st) {
  const EngineState& s = snapshot_state();
  Dir dir;
  for (auto _ : st) {
    if (!write_snapshot(dir.path(), s, 12345)) st.SkipWithError("write failed");
  }
  auto len = os::file_length(data_file_path(dir.path(), SNAPSHOT_FILE_NAME));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * SNAPSHOT_TIMERS));
  if (len && *len) st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * **len));
}
BENCHMARK(BM_WriteSnapshot_100kTimers)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline: the same bytes, prepared beforehand, written to the temporary file with the same
// flush, rename and directory flush.
void BM_Baseline_WriteSnapshotBytes(benchmark::State& st) {
  const std::string text = snapshot_text(snapshot_state(), 12345, T0);
  Dir dir;
  const std::string tmp = data_file_path(dir.path(), SNAPSHOT_TMP_FILE_NAME);
  const std::string dst = data_file_path(dir.path(), SNAPSHOT_FILE_NAME);
  for (auto _ : st) {
    auto f = os::open_write_truncate(tmp);
    if (!f || !os::write_all(*f, text) || !os::fsync_file(*f)) st.SkipWithError("write failed");
    f->reset();
    if (!os::rename_file(tmp, dst) || !os::fsync_dir(dir.path())) st.SkipWithError("rename failed");
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * SNAPSHOT_TIMERS));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_WriteSnapshotBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reading back the snapshot of 100,000 timers (parse + into_state), for recovery's fixed cost.
void BM_ReadSnapshot_100kTimers(benchmark::State& st) {
  Dir dir;
  if (!write_snapshot(dir.path(), snapshot_state(), 0)) std::abort();
  const std::string path = data_file_path(dir.path(), SNAPSHOT_FILE_NAME);
  for (auto _ : st) {
    auto snap = read_snapshot(path);
    if (!snap) st.SkipWithError("read failed");
    auto s = std::move(*snap).into_state();
    if (!s || s->specs.size() != SNAPSHOT_TIMERS) st.SkipWithError("wrong state");
    benchmark::DoNotOptimize(s);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * SNAPSHOT_TIMERS));
}
BENCHMARK(BM_ReadSnapshot_100kTimers)->Unit(benchmark::kMillisecond)->Iterations(5);

// The rows of 100,000 timers that have each run (a last run and a next run, every tenth a pending
// retry): the copy a listing makes under the engine mutex, once the timers' last runs are set.
void BM_AllStatuses_100kRanTimers(benchmark::State& st) {
  const EngineState& s = snapshot_state();
  for (auto _ : st) {
    auto rows = s.all_statuses();
    if (rows.size() != SNAPSHOT_TIMERS) st.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows.data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * SNAPSHOT_TIMERS));
}
BENCHMARK(BM_AllStatuses_100kRanTimers)->Unit(benchmark::kMillisecond);

// Heap bytes in use, as the allocator counts them.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// An idle timer as the engine holds it after registration: spec, state Scheduled, function name,
// next run; no run yet. Reported as heap bytes per timer (counter bytes_per_timer).
void BM_StateMemory_IdleTimers100k(benchmark::State& st) {
  const bool long_ids = st.range(0) != 0;
  for (auto _ : st) {
    const std::size_t before = heap_in_use();
    {
      EngineState s;
      for (std::size_t i = 0; i < SNAPSHOT_TIMERS; ++i) {
        TimerSpec spec = spec_of(i);
        if (long_ids) spec.id = "nightly_report_" + std::to_string(1'000'000 + i);
        const std::string id = spec.id;
        s.apply(Event{TimerCreated{std::move(spec)}});
        s.register_function(id, "send_report");
        s.next_runs[id] = UtcTime{T0.seconds + 300, 0};
      }
      st.counters["bytes_per_timer"] =
          static_cast<double>(heap_in_use() - before) / static_cast<double>(SNAPSHOT_TIMERS);
    }
  }
}
BENCHMARK(BM_StateMemory_IdleTimers100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: the same specs in a plain vector, nothing else.
void BM_Baseline_SpecsInAVector100k(benchmark::State& st) {
  const bool long_ids = st.range(0) != 0;
  for (auto _ : st) {
    const std::size_t before = heap_in_use();
    {
      std::vector<TimerSpec> specs;
      specs.reserve(SNAPSHOT_TIMERS);
      for (std::size_t i = 0; i < SNAPSHOT_TIMERS; ++i) {
        specs.push_back(spec_of(i));
        if (long_ids) specs.back().id = "nightly_report_" + std::to_string(1'000'000 + i);
      }
      st.counters["bytes_per_timer"] =
          static_cast<double>(heap_in_use() - before) / static_cast<double>(SNAPSHOT_TIMERS);
    }
  }
}
BENCHMARK(BM_Baseline_SpecsInAVector100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vesk
