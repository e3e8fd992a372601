// Engine benchmarks. Each figure is reported beside a baseline measured in the same run:
// (a) end-to-end no-op runs per second (1,000 timers due at once) against a raw write()+fsync()
//     loop of lines of the same size in the same directory;
// (b) latency from due time to handler entry (p50, p99) with 1, 1,000 and 100,000 timers against
//     the latency of one raw fsync'd line (p50, p99);
// (c) memory per idle registered timer at 100,000 timers against the size of its bare spec;
// (d) Engine::list at 100,000 timers against copying the same rows from a prepared vector;
// (e) one append as a run makes it (engine mutex, append, apply) against one raw write()+fsync();
// (f) the latency of queries (Engine::status, an unchanged re-registration) while many more runs
//     are due than the disk can record, against the time of one raw write()+fsync() measured before
//     and after in the same directory; and the runs/s meanwhile, with and without the queries;
// (g) the runs done in 5 s by 1,000 timers due every second while 0, 1, 2, 4 or 8 threads call
//     Engine::list in tight loops, and the time shutdown then takes with the callers still going,
//     against the same with no callers in the same run.
// The data directories live under $VESK_BENCH_DIR (default /tmp), on the disk whose flushes are
// measured; bulk set-up that must not dominate (registering 100,000 timers) is done on /dev/shm
// when it exists and copied over.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine.h"
#include "engine_shared.h"
#include "temp_dir_testing.h"

namespace {

using namespace vesk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string bench_base() {
  const char* d = std::getenv("VESK_BENCH_DIR");
  return d && *d ? d : "/tmp";
}

// A fresh directory under `base`, removed at the end.
class BenchDir {
 public:
  explicit BenchDir(const std::string& base) {
    std::string tmpl = base + "/vesk_bench_XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

UtcTime plus_ms(UtcTime t, std::int64_t ms) {
  const std::int64_t ns = static_cast<std::int64_t>(t.nanos) + (ms % 1000) * 1'000'000;
  return UtcTime{t.seconds + ms / 1000 + ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}
double ms_between(UtcTime from, UtcTime to) {
  return static_cast<double>(to.seconds - from.seconds) * 1e3 +
         (static_cast<double>(to.nanos) - static_cast<double>(from.nanos)) / 1e6;
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The raw baseline: a file of its own, appended to with one write() and one fsync() per line of
// `line_bytes` (about the size of a run's log line).
class RawLog {
 public:
  explicit RawLog(const std::string& dir, std::size_t line_bytes = 150)
      : path_(dir + "/raw.log"), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
        line_(line_bytes - 1, 'x') {
    if (fd_ < 0) std::abort();
    line_.push_back('\n');
  }
  ~RawLog() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // One append; its latency in milliseconds.
  double append() {
    const auto t0 = Clock::now();
    if (::write(fd_, line_.data(), line_.size()) != static_cast<ssize_t>(line_.size())) std::abort();
    if (::fsync(fd_) != 0) std::abort();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

 private:
  std::string path_;
  int fd_;
  std::string line_;
};

// `n` appends back to back; the latency of each in milliseconds.
std::vector<double> raw_appends(const std::string& dir, int n) {
  RawLog log(dir);
  std::vector<double> lat;
  for (int i = 0; i < n; ++i) lat.push_back(log.append());
  return lat;
}

// Raw baseline at the probes' pace: `pairs` times, a pause of `gap`, then two appends back to back
// (what a run writes before its function is entered). A flush on an idle disk costs more than one
// in a tight loop, so the latency baseline must keep the probes' rhythm. Returns the time of each
// pair in milliseconds; `single` receives the time of each flush.
std::vector<double> paced_flush_pairs(const std::string& dir, int pairs, std::chrono::milliseconds gap,
                                      std::vector<double>& single) {
  RawLog log(dir);
  std::vector<double> out;
  for (int i = 0; i < pairs; ++i) {
    std::this_thread::sleep_for(gap);
    const double a = log.append(), b = log.append();
    single.push_back(a);
    single.push_back(b);
    out.push_back(a + b);
  }
  return out;
}

class NoopHandler : public TimerHandler {
 public:
  std::expected<void, std::string> invoke(const TimerId&, const RunId&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::string name() const override { return "noop"; }
  std::atomic<int> calls{0};
};

// Records, for each call, how late the handler was entered after the timer's due time.
class LatencyHandler : public TimerHandler {
 public:
  explicit LatencyHandler(const std::unordered_map<std::string, UtcTime>& due) : due_(due) {}
  std::expected<void, std::string> invoke(const TimerId& id, const RunId&) override {
    const UtcTime now = UtcTime::now();
    const auto it = due_.find(id);
    std::lock_guard lock(mutex_);
    if (it != due_.end()) lat_.push_back(ms_between(it->second, now));
    return {};
  }
  std::string name() const override { return "probe"; }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return lat_;
  }

 private:
  const std::unordered_map<std::string, UtcTime>& due_;
  std::mutex mutex_;
  std::vector<double> lat_;
};

std::string tid(int i) { return "timer-" + std::to_string(i); }
Schedule idle_schedule(int i) { return Schedule{Every{86'400 + static_cast<std::uint64_t>(i)}}; }

// Writes the log that registering `idle` idle timers (far in the future) and the given one-shot
// timers creates, on /dev/shm when it exists so that the set-up does not cost one real flush per
// timer, and copies it into `target`. Registering the same timers again there writes nothing.
void prepare_log(const BenchDir& target, int idle, const std::vector<std::pair<std::string, UtcTime>>& one_shots) {
  const bool shm = fs::is_directory("/dev/shm");
  BenchDir scratch(shm ? "/dev/shm" : bench_base());
  {
    auto engine = *Engine::open(scratch.path());
    auto handler = std::make_shared<NoopHandler>();
    for (int i = 0; i < idle; ++i) (void)engine->register_timer(tid(i), idle_schedule(i), std::nullopt, std::nullopt, handler);
    for (const auto& [id, at] : one_shots) (void)engine->register_timer(id, Schedule{At{at}}, std::nullopt, std::nullopt, handler);
  }
  fs::copy_file(scratch.path() + "/vesk.aof", target.path() + "/vesk.aof", fs::copy_options::overwrite_existing);
}

// (a) -------------------------------------------------------------------------------------------

void BM_EndToEndNoopRuns(benchmark::State& state) {
  const int timers = static_cast<int>(state.range(0));
  double runs_per_s = 0, raw_per_s = 0, drift = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir(bench_base());
    const UtcTime due = plus_ms(UtcTime::now(), 3000);
    std::vector<std::pair<std::string, UtcTime>> shots;
    for (int i = 0; i < timers; ++i) shots.emplace_back(tid(i), due);
    prepare_log(dir, 0, shots);
    auto engine = *Engine::open(dir.path());
    auto handler = std::make_shared<NoopHandler>();
    for (const auto& [id, at] : shots) (void)engine->register_timer(id, Schedule{At{at}}, std::nullopt, std::nullopt, handler);
    // All of them due before the loop's first pass: it starts them at once.
    while (UtcTime::now() <= due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Runtime rt;
    // Half the raw baseline right before the runs and half right after: the disk's pace drifts
    // within seconds.
    auto raw = raw_appends(dir.path(), 3 * timers / 2);
    state.ResumeTiming();

    const auto t0 = Clock::now();
    (void)engine->start(rt);
    while (handler->calls.load() < timers) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // shutdown returns once the last run has written its outcome
    if (!engine->shutdown(Duration{600, 0})) std::abort();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    runs_per_s = timers / secs;
    state.PauseTiming();
    const auto after = raw_appends(dir.path(), 3 * timers / 2);
    // How far the disk's pace moved between the two halves: a repetition whose halves differ a
    // lot met a change of the disk's phase, and its ratio says little.
    double before_ms = 0, after_ms = 0;
    for (double l : raw) before_ms += l;
    for (double l : after) after_ms += l;
    drift = before_ms > 0 ? after_ms / before_ms : 0;
    raw.insert(raw.end(), after.begin(), after.end());
    raw_per_s = static_cast<double>(raw.size()) / ((before_ms + after_ms) / 1e3);
    state.ResumeTiming();
  }
  state.counters["runs_per_s"] = runs_per_s;
  state.counters["raw_fsync_per_s"] = raw_per_s;
  state.counters["ratio_to_raw_over_3"] = runs_per_s / (raw_per_s / 3);
  state.counters["baseline_drift"] = drift;  // raw time after the runs / raw time before them
}
BENCHMARK(BM_EndToEndNoopRuns)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// (b) -------------------------------------------------------------------------------------------

void BM_DueToHandlerLatency(benchmark::State& state) {
  const int timers = static_cast<int>(state.range(0));
  constexpr int kProbes = 200;
  // At most `window` probes wait in the heap at a time, so the heap never exceeds `timers`.
  const int window = std::min(timers, kProbes);
  const int idle_timers = timers - window;
  std::vector<double> lat, flush, pairs;
  int skipped = 0;
  for (auto _ : state) {
    BenchDir dir(bench_base());
    // The disk's flush time drifts (a shared machine): half the baseline is taken before the
    // probes and half after, so it covers the same stretch of time.
    flush.clear();
    pairs = paced_flush_pairs(dir.path(), 100, std::chrono::milliseconds(30), flush);
    // The probes fall due one by one, 30 ms apart, so each run meets an otherwise idle engine.
    std::unordered_map<std::string, UtcTime> due;
    std::vector<std::pair<std::string, UtcTime>> shots;
    const UtcTime first = plus_ms(UtcTime::now(), 8000);
    for (int p = 0; p < kProbes; ++p) {
      shots.emplace_back("probe-" + std::to_string(p), plus_ms(first, 30 * p));
      due.emplace(shots.back());
    }
    prepare_log(dir, idle_timers, shots);
    auto engine = *Engine::open(dir.path());
    auto idle = std::make_shared<NoopHandler>();
    for (int i = 0; i < idle_timers; ++i) (void)engine->register_timer(tid(i), idle_schedule(i), std::nullopt, std::nullopt, idle);
    auto handler = std::make_shared<LatencyHandler>(due);
    Runtime rt;
    (void)engine->start(rt);
    // Registering a probe again writes nothing (its definition is in the log already): it only
    // queues the run.
    int next = 0;
    skipped = 0;
    while (static_cast<int>(handler->latencies().size()) + skipped < kProbes) {
      while (next < kProbes && next - static_cast<int>(handler->latencies().size()) - skipped < window) {
        const auto& [id, at] = shots[next++];
        (void)engine->register_timer(id, Schedule{At{at}}, std::nullopt, std::nullopt, handler);
        if (!engine->status(id)->next_run_at) ++skipped;  // the set-up ran late: its time had passed
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)engine->shutdown(Duration{600, 0});
    lat = handler->latencies();
    const auto after = paced_flush_pairs(dir.path(), 100, std::chrono::milliseconds(30), flush);
    pairs.insert(pairs.end(), after.begin(), after.end());
  }
  state.counters["p50_ms"] = percentile(lat, 0.50);
  state.counters["p99_ms"] = percentile(lat, 0.99);
  state.counters["flush_p50_ms"] = percentile(flush, 0.50);
  state.counters["flush_p99_ms"] = percentile(flush, 0.99);
  state.counters["two_flushes_p50_ms"] = percentile(pairs, 0.50);
  state.counters["two_flushes_p99_ms"] = percentile(pairs, 0.99);
  state.counters["probes"] = static_cast<double>(lat.size());
}
BENCHMARK(BM_DueToHandlerLatency)->Arg(1)->Arg(1000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// (c) -------------------------------------------------------------------------------------------

// Bytes in use: arena blocks plus the blocks glibc maps directly. The mapping threshold moves up
// as large blocks are freed, so a vector or bucket array of the same size is mapped in the first
// repetition and taken from the arena in later ones; counting both keeps repetitions alike.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_MemoryPerIdleTimer(benchmark::State& state) {
  const int timers = static_cast<int>(state.range(0));
  double per_timer = 0, spec_bytes = 0;
  for (auto _ : state) {
    const bool shm = fs::is_directory("/dev/shm");
    BenchDir dir(shm ? "/dev/shm" : bench_base());
    auto engine = *Engine::open(dir.path());
    auto handler = std::make_shared<NoopHandler>();
    std::vector<std::string> ids;
    for (int i = 0; i < timers; ++i) ids.push_back(tid(i));
    const std::size_t before = heap_in_use();
    for (int i = 0; i < timers; ++i) (void)engine->register_timer(ids[i], Schedule{Every{86'400}}, std::nullopt, std::nullopt, handler);
    per_timer = static_cast<double>(heap_in_use() - before) / timers;

    // Baseline: the bare specs, held in a vector.
    const std::size_t base_before = heap_in_use();
    std::vector<TimerSpec> specs;
    specs.reserve(timers);
    for (int i = 0; i < timers; ++i) specs.push_back(TimerSpec{ids[i], Schedule{Every{86'400}}, RetryPolicy{}, "UTC", UtcTime::now()});
    spec_bytes = static_cast<double>(heap_in_use() - base_before) / timers;
    benchmark::DoNotOptimize(specs.data());
  }
  state.counters["bytes_per_timer"] = per_timer;
  state.counters["bare_spec_bytes"] = spec_bytes;
}
BENCHMARK(BM_MemoryPerIdleTimer)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// (d) -------------------------------------------------------------------------------------------

struct ListFixture {
  explicit ListFixture(int timers) : dir(fs::is_directory("/dev/shm") ? "/dev/shm" : bench_base()) {
    engine = *Engine::open(dir.path());
    auto handler = std::make_shared<NoopHandler>();
    for (int i = 0; i < timers; ++i) (void)engine->register_timer(tid(i), Schedule{Every{86'400}}, std::nullopt, std::nullopt, handler);
    rows = engine->list();
  }
  BenchDir dir;
  std::shared_ptr<Engine> engine;
  std::vector<TimerStatus> rows;
};

void BM_List(benchmark::State& state) {
  static ListFixture fixture(100'000);
  for (auto _ : state) {
    auto rows = fixture.engine->list();
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

void BM_ListBaselineCopyRows(benchmark::State& state) {
  static ListFixture fixture(100'000);
  for (auto _ : state) {
    std::vector<TimerStatus> rows = fixture.rows;
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ListBaselineCopyRows)->Unit(benchmark::kMillisecond);

// (e) -------------------------------------------------------------------------------------------

// One append as a run task makes it: the engine mutex taken, the event appended (one write of the
// line, one flush, one look at the log's path) and applied to the state, the mutex let go;
// interleaved with one raw write()+fsync() of a line of the same length in the same directory,
// each timed apart, so that both meet the same drift of the disk. ratio = raw time / append time.
void BM_EngineAppendVsRaw(benchmark::State& state) {
  BenchDir dir(bench_base());
  auto writer = AofWriter::open(dir.path() + "/vesk.aof");
  if (!writer) {
    state.SkipWithError(writer.error().message().c_str());
    return;
  }
  EngineShared shared(std::move(*writer), EngineState{}, std::make_shared<Notify>());
  const TimerSpec spec{"nightly_report", Schedule{Every{3600}}, RetryPolicy{}, "UTC", UtcTime::now()};
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.append_and_apply(Event{TimerCreated{spec}})) std::abort();
  }
  const Event event{RunSucceeded{"nightly_report", "run_01j2k3m4n5p6q7r8s9t0v1w2x3", UtcTime{1741140001, 250731900}, 1234}};
  std::string line;
  (void)LogEntry{1, UtcTime::now(), event}.serialize(line);
  RawLog raw(dir.path(), line.size() + 1);

  double append_s = 0, raw_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(shared.mutex);
      if (!shared.append_and_apply(event)) {
        state.SkipWithError("append failed");
        return;
      }
    }
    append_s += std::chrono::duration<double>(Clock::now() - t0).count();
    raw_s += raw.append() / 1e3;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["append_us"] = append_s / n * 1e6;
  state.counters["raw_us"] = raw_s / n * 1e6;
  state.counters["ratio"] = raw_s / append_s;
}
BENCHMARK(BM_EngineAppendVsRaw)->UseRealTime()->MinTime(5.0);

// (f) -------------------------------------------------------------------------------------------

// One stretch of the measurement: its name, and the query a thread makes over and over in it.
struct QueryPhase {
  const char* name;
  // One query; nullptr for a stretch without queries.
  void (*query)(Engine& engine, const std::shared_ptr<TimerHandler>& handler, int i);
};

void query_status(Engine& engine, const std::shared_ptr<TimerHandler>&, int i) {
  benchmark::DoNotOptimize(engine.status(tid(i)));
}
void query_register(Engine& engine, const std::shared_ptr<TimerHandler>& handler, int i) {
  // The same definition again: nothing is written, so the time is that of waiting for the mutex.
  (void)engine.register_timer(tid(i), Schedule{Every{1}}, std::nullopt, std::nullopt, handler);
}

void BM_QueryLatencyUnderRuns(benchmark::State& state) {
  const int timers = static_cast<int>(state.range(0));
  constexpr auto kStretch = std::chrono::milliseconds(1500);
  constexpr int kRounds = 2;
  const QueryPhase phases[] = {{"quiet", nullptr}, {"status", query_status}, {"register", query_register}};
  std::vector<double> raw;
  std::unordered_map<std::string, std::vector<double>> lat;
  std::unordered_map<std::string, double> runs, secs;
  for (auto _ : state) {
    BenchDir dir(bench_base());
    // Every timer every second: the log can record a third to a half of that on this disk, so the
    // run tasks keep a backlog waiting for the engine mutex throughout.
    {
      const bool shm = fs::is_directory("/dev/shm");
      BenchDir scratch(shm ? "/dev/shm" : bench_base());
      auto engine = *Engine::open(scratch.path());
      auto handler = std::make_shared<NoopHandler>();
      for (int i = 0; i < timers; ++i) (void)engine->register_timer(tid(i), Schedule{Every{1}}, std::nullopt, std::nullopt, handler);
      engine.reset();
      fs::copy_file(scratch.path() + "/vesk.aof", dir.path() + "/vesk.aof");
    }
    auto engine = *Engine::open(dir.path());
    auto handler = std::make_shared<NoopHandler>();
    for (int i = 0; i < timers; ++i) (void)engine->register_timer(tid(i), Schedule{Every{1}}, std::nullopt, std::nullopt, handler);
    {
      auto before = raw_appends(dir.path(), 500);
      raw.insert(raw.end(), before.begin(), before.end());
    }
    Runtime rt;
    (void)engine->start(rt);
    // Until every timer has run once: the backlog has formed.
    while (handler->calls.load() < timers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::shared_ptr<TimerHandler> as_handler = handler;
    for (int round = 0; round < kRounds; ++round) {
      for (const QueryPhase& phase : phases) {
        const int calls0 = handler->calls.load();
        const auto t0 = Clock::now();
        std::vector<double>& out = lat[phase.name];
        int i = 0;
        for (auto now = t0; now - t0 < kStretch; ++i) {
          if (!phase.query) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = Clock::now();
            continue;
          }
          phase.query(*engine, as_handler, i % timers);
          const auto end = Clock::now();
          out.push_back(std::chrono::duration<double, std::milli>(end - now).count());
          now = end;
        }
        runs[phase.name] += handler->calls.load() - calls0;
        secs[phase.name] += std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    (void)engine->shutdown(Duration{600, 0});
    auto after = raw_appends(dir.path(), 500);
    raw.insert(raw.end(), after.begin(), after.end());
  }
  const double flush = percentile(raw, 0.50);
  state.counters["raw_flush_p50_ms"] = flush;
  for (const char* q : {"status", "register"}) {
    const auto& v = lat[q];
    const std::string n = q;
    state.counters[n + "_p50_ms"] = percentile(v, 0.50);
    state.counters[n + "_p99_ms"] = percentile(v, 0.99);
    state.counters[n + "_max_ms"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    state.counters[n + "_p99_in_flushes"] = percentile(v, 0.99) / flush;
    state.counters[n + "_max_in_flushes"] = state.counters[n + "_max_ms"] / flush;
    state.counters[n + "_per_s"] = static_cast<double>(v.size()) / secs[q];
  }
  for (const char* q : {"quiet", "status", "register"}) state.counters[std::string("runs_per_s_") + q] = runs[q] / secs[q];
  state.counters["raw_flush_per_s_over_3"] = 1e3 / flush / 3;
}
BENCHMARK(BM_QueryLatencyUnderRuns)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

// (g) -------------------------------------------------------------------------------------------

// One engine with 1,000 timers due every second on the measured disk (more lines than it takes, so
// the run steps queue up throughout), and `callers` threads calling Engine::list() without pause.
// After a 1 s warm-up the runs are counted for 5 s; then shutdown is timed while the callers go on.
// Arg(0) is the baseline. runs_ratio and shutdown_ratio compare each round with the no-caller
// round before it: run the rounds with --benchmark_repetitions and read the ratios of the pairs.
struct ListersRound {
  double runs = 0;
  double shutdown_ms = 0;
};
ListersRound lister_round(int callers) {
  constexpr int kTimers = 1000;
  BenchDir dir(bench_base());
  prepare_log(dir, 0, {});
  auto engine = *Engine::open(dir.path());
  auto handler = std::make_shared<NoopHandler>();
  for (int i = 0; i < kTimers; ++i) (void)engine->register_timer(tid(i), Schedule{Every{1}}, std::nullopt, std::nullopt, handler);
  Runtime rt;
  (void)engine->start(rt);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(engine->list());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int calls0 = handler->calls.load();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ListersRound out;
  out.runs = handler->calls.load() - calls0;
  const auto t0 = Clock::now();
  (void)engine->shutdown(Duration{60, 0});
  out.shutdown_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  return out;
}

void BM_RunsBesideListers(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The baseline round right before, so that both meet the same state of the disk.
    const ListersRound base = lister_round(0);
    const ListersRound with = callers == 0 ? base : lister_round(callers);
    state.counters["runs_in_5s"] = with.runs;
    state.counters["runs_no_callers"] = base.runs;
    state.counters["runs_ratio"] = base.runs > 0 ? with.runs / base.runs : 0;
    state.counters["shutdown_ms"] = with.shutdown_ms;
    state.counters["shutdown_ms_no_callers"] = base.shutdown_ms;
  }
}
BENCHMARK(BM_RunsBesideListers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
