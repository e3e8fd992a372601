// The memory and time of the history query on a large log, beside the query as it was before
// (the whole log read into a list of entries, then the timer's picked out: `whole_read_history`
// below), measured in the same run, one after the other, their order swapped every round:
// - one request (a timer's last 10 entries) on a log of 1,000 timers and 300,000 runs: the
//   time, and the peak memory it adds to the process;
// - 60 requests, one every 0.25 s, each on a thread of its own as the control server runs them,
//   while 300 timers append a line every second: the process's memory before and after;
// - the peak memory that recovery (what `start()` does) adds on the same log.
// Each measurement runs in a child process of its own (fork), so that what one variant left in
// the allocator cannot hide or inflate the other's figures. Memory is read from /proc/self
// (VmRSS, and VmHWM after a reset through clear_refs).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aof.h"
#include "bench_dir.h"
#include "data_files.h"
#include "json_value.h"
#include "os_fs.h"
#include "run_events.h"
#include "storage.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t TIMERS = 1'000;
constexpr std::size_t RUNS = 300'000;
const UtcTime T0{1'741'140'000, 123'456'700};

std::string timer_name(std::size_t i) { return "timer_" + std::to_string(i); }

// Each directory of these benchmarks is named after them.
struct Dir : vesk::bench::Dir {
  Dir() : vesk::bench::Dir("vesk_history_bench") {}
};

// A log of TIMERS timer definitions, then RUNS runs taking the timers in turn (due, started,
// succeeded; every tenth failed and retrying). Written once per process, removed at exit.
struct HistoryLog {
  Dir dir;
  std::size_t bytes = 0;
  HistoryLog() {
    auto file = os::open_write_truncate(data_file_path(dir.path(), AOF_FILE_NAME));
    if (!file) std::abort();
    std::string out;
    UtcTime ts = T0;
    auto add = [&](const Event& e) {
      ts.nanos = (ts.nanos + 7'919) % 1'000'000'000;
      if (!(LogEntry{LOG_ENTRY_VERSION, ts, e}.serialize(out))) std::abort();
      out.push_back('\n');
      if (out.size() > (8u << 20)) {
        if (!os::write_all(*file, out)) std::abort();
        bytes += out.size();
        out.clear();
      }
    };
    for (std::size_t i = 0; i < TIMERS; ++i) {
      add(Event{TimerCreated{TimerSpec{timer_name(i), Schedule{Every{60}}, RetryPolicy{}, "UTC", T0}}});
    }
    for (std::size_t run = 0; run < RUNS; ++run) {
      bench::add_run_events(run, timer_name(run % TIMERS), UtcTime{T0.seconds + static_cast<std::int64_t>(run), 0}, add);
    }
    if (!os::write_all(*file, out)) std::abort();
    bytes += out.size();
  }
};

HistoryLog& history_log() {
  static HistoryLog log;
  return log;
}

// The history query as it was: every entry of the log in a list, then the timer's, then the last
// `limit` of them as values.
Result<std::vector<json::Value>> whole_read_history(const std::string& data_dir, const std::string& name,
                                                    std::optional<std::uint64_t> limit) {
  const std::string path = data_file_path(data_dir, AOF_FILE_NAME);
  auto writer = AofWriter::open(path);
  if (!writer) return fail(std::move(writer.error()));
  auto entries = read_aof(path);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<const LogEntry*> kept;
  for (const auto& entry : *entries) {
    if (entry.event.timer_id() == name) kept.push_back(&entry);
  }
  std::size_t first = 0;
  if (limit && *limit < kept.size()) first = kept.size() - static_cast<std::size_t>(*limit);
  std::vector<json::Value> values;
  for (std::size_t i = first; i < kept.size(); ++i) {
    json::Value value;
    if (auto r = kept[i]->serialize(value); !r) return fail(std::move(r.error()));
    values.push_back(std::move(value));
  }
  return values;
}

using HistoryFn = Result<std::vector<json::Value>> (*)(const std::string&, const std::string&,
                                                       std::optional<std::uint64_t>);
constexpr HistoryFn VARIANTS[2] = {whole_read_history, read_history};
constexpr const char* VARIANT_NAMES[2] = {"before", "now"};

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}
long rss_kib() { return status_kib("VmRSS"); }
long peak_kib() { return status_kib("VmHWM"); }
// Makes VmHWM start again from the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `body` in a child process and returns the doubles it wrote.
template <std::size_t N, class Body>
std::array<double, N> in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    const std::array<double, N> out = body();
    if (::write(fds[1], out.data(), sizeof out) != static_cast<ssize_t>(sizeof out)) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::array<double, N> out{};
  const ssize_t got = ::read(fds[0], out.data(), sizeof out);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof out) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return out;
}

std::atomic<unsigned> g_round{0};

// One request for the last 10 entries of one timer: milliseconds and MiB of peak added, for each
// variant; the order of the two is swapped every round.
void BM_History_OneRequest(benchmark::State& st) {
  const auto& log = history_log();
  for (auto _ : st) {
    const unsigned round = g_round++;
    for (int k = 0; k < 2; ++k) {
      const int v = (k + static_cast<int>(round)) % 2;
      auto r = in_child<3>([&] {
        reset_peak();
        const long before = rss_kib();
        const auto t0 = Clock::now();
        auto h = VARIANTS[v](log.dir.path(), timer_name(7), 10);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const double peak = static_cast<double>(peak_kib() - before) / 1024.0;
        return std::array<double, 3>{ms, peak, h && h->size() == 10 ? 1.0 : 0.0};
      });
      if (r[2] != 1.0) st.SkipWithError("wrong answer");
      st.counters[std::string(VARIANT_NAMES[v]) + "_ms"] = r[0];
      st.counters[std::string(VARIANT_NAMES[v]) + "_peak_MiB"] = r[1];
    }
    st.counters["time_now_over_before"] = st.counters["now_ms"] / st.counters["before_ms"];
  }
  st.counters["log_MB"] = static_cast<double>(log.bytes) / 1e6;
}
BENCHMARK(BM_History_OneRequest)->Unit(benchmark::kMillisecond)->Iterations(1);

// 60 requests, one every 0.25 s, each on a new thread (as the control server serves each
// connection), each reply encoded as the server does; meanwhile one thread appends 300 lines a
// second to the log. RSS just before the first request and after the last has ended, in MiB.
std::array<double, 4> sixty_requests(HistoryFn history, const std::string& dir) {
  auto writer = AofWriter::open(data_file_path(dir, AOF_FILE_NAME));
  if (!writer) std::abort();
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    std::size_t run = 0;
    auto next = Clock::now();
    while (!stop.load()) {
      for (std::size_t i = 0; i < 300; ++i, ++run) {
        const std::string id = timer_name(i);
        if (!writer->append(Event{RunSucceeded{id, "run_soak" + std::to_string(run), T0, 12}})) std::abort();
      }
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long before = rss_kib();
  reset_peak();
  std::atomic<int> answered{0};
  std::vector<std::thread> requests;
  auto at = Clock::now();
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_until(at);
    at += std::chrono::milliseconds(250);
    requests.emplace_back([&, i] {
      auto h = history(dir, timer_name(static_cast<std::size_t>(i) % TIMERS), 10);
      if (!h) return;
      std::string reply = json::Value(std::move(*h)).dump();
      if (!reply.empty()) answered.fetch_add(1);
    });
  }
  for (auto& t : requests) t.join();
  const long after = rss_kib();
  const long peak = peak_kib();
  stop = true;
  appender.join();
  return {static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0,
          static_cast<double>(peak) / 1024.0, static_cast<double>(answered.load())};
}

void BM_History_SixtyRequestsBesideAppends(benchmark::State& st) {
  const auto& log = history_log();
  for (auto _ : st) {
    const unsigned round = g_round++;
    for (int k = 0; k < 2; ++k) {
      const int v = (k + static_cast<int>(round)) % 2;
      auto r = in_child<4>([&] { return sixty_requests(VARIANTS[v], log.dir.path()); });
      if (r[3] != 60) st.SkipWithError("unanswered requests");
      const std::string n = VARIANT_NAMES[v];
      st.counters[n + "_rss_before_MiB"] = r[0];
      st.counters[n + "_rss_after_MiB"] = r[1];
      st.counters[n + "_rss_added_MiB"] = r[1] - r[0];
      st.counters[n + "_peak_added_MiB"] = r[2] - r[0];
    }
  }
}
BENCHMARK(BM_History_SixtyRequestsBesideAppends)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Recovery of the same log, as `start()` runs it: milliseconds and MiB of peak added (what the
// rebuilt state of 1,000 timers holds included).
void BM_History_RecoveryPeakOnTheSameLog(benchmark::State& st) {
  const auto& log = history_log();
  for (auto _ : st) {
    auto r = in_child<3>([&] {
      reset_peak();
      const long before = rss_kib();
      const auto t0 = Clock::now();
      auto s = recover_state(log.dir.path());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      return std::array<double, 3>{ms, static_cast<double>(peak_kib() - before) / 1024.0,
                                   s && s->specs.size() == TIMERS ? 1.0 : 0.0};
    });
    if (r[2] != 1.0) st.SkipWithError("recovery failed");
    st.counters["recovery_ms"] = r[0];
    st.counters["recovery_peak_MiB"] = r[1];
  }
}
BENCHMARK(BM_History_RecoveryPeakOnTheSameLog)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vesk
