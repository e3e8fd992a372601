// The event log: durable appends against a raw write()+fsync() loop of lines of the same length
// on the same file system, and reading a 1,000,000-line log against reading its bytes and finding
// its line feeds. Files go to $VESK_BENCH_DIR (default /var/tmp, normally a real disk: on a
// memory file system fsync costs nothing and the append figures say little).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "aof.h"
#include "event.h"
#include "os_fs.h"
#include "temp_dir_testing.h"

namespace {

using vesk::test_support::TempDir;

std::string bench_dir() {
  const char* d = std::getenv("VESK_BENCH_DIR");
  return d && *d ? d : "/var/tmp";
}

// TempDir honours $TMPDIR; point it at the bench directory for the life of one benchmark.
struct BenchDir {
  BenchDir() { ::setenv("TMPDIR", bench_dir().c_str(), 1); }
  TempDir dir;
};

vesk::Event typical_event(std::uint64_t i) {
  return vesk::Event{vesk::RunSucceeded{"nightly_report", "run_01j2k3m4n5p6q7r8s9t0v1w2x3",
                                        vesk::UtcTime{1741140001, 250731900}, 1000 + i % 1000}};
}

// The length of the line that an append of typical_event writes, line feed included.
std::size_t typical_line_length() {
  std::string line;
  (void)vesk::LogEntry{1, vesk::UtcTime::now(), typical_event(0)}.serialize(line);
  return line.size() + 1;
}

void BM_AofAppend(benchmark::State& state) {
  BenchDir b;
  auto w = vesk::AofWriter::open(b.dir.file("vesk.aof"));
  if (!w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  const vesk::Event proto = typical_event(7);
  for (auto _ : state) {
    if (auto r = w->append(proto); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AofAppend)->UseRealTime()->MinTime(3.0);

void BM_RawWriteFsync(benchmark::State& state) {
  BenchDir b;
  const std::string path = b.dir.file("raw.aof");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::string line(typical_line_length() - 1, 'x');
  line.push_back('\n');
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write or fsync failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFsync)->UseRealTime()->MinTime(3.0);

// The two loops above, interleaved: each iteration makes one durable append and one raw
// write()+fsync() (to two files in the same directory) and times each apart. Disk latency drifts
// a lot on shared machines; interleaving exposes both to the same drift, so the ratio counter is
// the figure to quote (target >= 0.95).
void BM_AofAppendVsRaw(benchmark::State& state) {
  BenchDir b;
  auto w = vesk::AofWriter::open(b.dir.file("vesk.aof"));
  const std::string raw_path = b.dir.file("raw.aof");
  const int fd = ::open(raw_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (!w || fd < 0) {
    state.SkipWithError("open failed");
    if (fd >= 0) ::close(fd);
    return;
  }
  std::string line(typical_line_length() - 1, 'x');
  line.push_back('\n');
  const vesk::Event proto = typical_event(7);
  double aof_s = 0, raw_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = w->append(proto); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write or fsync failed");
      break;
    }
    const auto t2 = std::chrono::steady_clock::now();
    aof_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
  }
  ::close(fd);
  const double n = static_cast<double>(state.iterations());
  if (aof_s > 0 && raw_s > 0) {
    state.counters["aof_per_s"] = n / aof_s;
    state.counters["raw_per_s"] = n / raw_s;
    state.counters["ratio"] = raw_s / aof_s;
  }
}
BENCHMARK(BM_AofAppendVsRaw)->UseRealTime()->MinTime(5.0);

// ---- Reading -----------------------------------------------------------------------------------

constexpr std::uint64_t kLines = 1'000'000;

// A log of kLines typical run lines (the mix a busy engine writes), made once per process.
const std::string& big_log_path() {
  static BenchDir dir;  // removed with the file when the process exits
  static const std::string path = [] {
    const std::string p = dir.dir.file("big.aof");
    auto f = vesk::os::open_write_truncate(p);
    std::string chunk;
    vesk::UtcTime ts{1741140001, 0};
    for (std::uint64_t i = 0; i < kLines; ++i) {
      ts.nanos = static_cast<std::uint32_t>((i * 7919) % 1'000'000'000);
      vesk::Event e;
      switch (i % 4) {
        case 0: e = vesk::Event{vesk::RunDue{"timer_" + std::to_string(i % 100), "run_01j2k3m4n5p6q7r8s9t0v1w2x3", ts}}; break;
        case 1: e = vesk::Event{vesk::RunStarted{"timer_" + std::to_string(i % 100), "run_01j2k3m4n5p6q7r8s9t0v1w2x3", ts, 1}}; break;
        case 2: e = typical_event(i); break;
        default: e = vesk::Event{vesk::RunFailed{"timer_" + std::to_string(i % 100), "run_01j2k3m4n5p6q7r8s9t0v1w2x3", ts, "upstream unavailable", 2}}; break;
      }
      (void)vesk::LogEntry{1, ts, std::move(e)}.serialize(chunk);
      chunk.push_back('\n');
      if (chunk.size() > (1 << 20)) {
        (void)vesk::os::write_all(*f, chunk);
        chunk.clear();
      }
    }
    (void)vesk::os::write_all(*f, chunk);
    return p;
  }();
  return path;
}

void BM_ReadAof1M(benchmark::State& state) {
  const std::string& path = big_log_path();
  for (auto _ : state) {
    auto entries = vesk::read_aof(path);
    if (!entries || entries->size() != kLines) {
      state.SkipWithError(entries ? "wrong entry count" : entries.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(entries->data());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ReadAof1M)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Baseline: the bytes of the same file read in 8 KiB pieces and its line feeds counted, with no
// decoding at all.
void BM_ReadLinesRaw1M(benchmark::State& state) {
  const std::string& path = big_log_path();
  for (auto _ : state) {
    auto text = vesk::os::read_file(path);
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    std::uint64_t lines = 0;
    for (const char* p = text->data(); (p = static_cast<const char*>(std::memchr(p, '\n', text->data() + text->size() - p)));
         ++p)
      ++lines;
    if (lines != kLines) state.SkipWithError("wrong line count");
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ReadLinesRaw1M)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
