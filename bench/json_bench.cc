// Recovery replays every line of the event log, so decoding a line is the core of its cost. Target:
// at least 2,000,000 lines/s decoded on one core. The lines are "TIMER_CREATED" entries of about
// 300 bytes holding a TimerSpec, decoded the way the log reader decodes them (LogEntry::deserialize:
// the written form straight from the text). Beside it in the same run: the general decoder alone,
// with and without its shortcut for a tag that comes first, and splitting the same buffer into
// lines, the floor of any replay. Encoding the same entries is measured too.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "event.h"
#include "json_decode.h"
#include "records_json.h"
#include "run_events.h"

namespace {

using namespace vesk;

// Lines shaped like the log's own "TIMER_CREATED" example (about 300 bytes): mostly cron specs
// with the default retry policy, some intervals and fixed back-off, 9-digit fractions.
std::vector<LogEntry> entries() {
  std::vector<LogEntry> out;
  const UtcTime base{1'741'083'330, 123'456'700};
  for (int i = 0; i < 4096; ++i) {
    TimerSpec spec;
    spec.id = "nightly_report_" + std::to_string(i);
    if (i % 4 == 3) {
      spec.schedule.v = Every{static_cast<std::uint64_t>(60 + i)};
    } else {
      spec.schedule.v = Cron{"0 2 * * *"};
    }
    if (i % 5 == 4) spec.retry = RetryPolicy{5, {Fixed{60}}};
    spec.timezone = i % 3 ? "UTC" : "Europe/Berlin";
    spec.created_at = UtcTime{base.seconds + i, 123'401'200};
    const UtcTime ts{base.seconds + i * 61, static_cast<std::uint32_t>((std::int64_t{i} * 7919 + 100) % 1000000 * 1000 + 700)};
    out.push_back(LogEntry{LOG_ENTRY_VERSION, ts, Event{TimerCreated{std::move(spec)}}});
  }
  return out;
}

std::string log_text() {
  std::string text;
  for (const auto& e : entries()) {
    if (!e.serialize(text)) std::abort();
    text += '\n';
  }
  return text;
}

// Run lines as a run writes them (due, started, succeeded; every tenth run failed and retrying),
// about 200 bytes each, 4096 distinct lines.
std::string run_log_text() {
  std::string text;
  const UtcTime base{1'741'083'330, 0};
  for (int run = 0; text.size() < 4096 * 200; ++run) {
    const std::string id = "timer_" + std::to_string(run % 1000);
    const UtcTime at{base.seconds + run, 0};
    UtcTime ts{base.seconds + run, static_cast<std::uint32_t>(run * 7919 % 1'000'000'000)};
    bench::add_run_events(static_cast<std::size_t>(run), id, at, [&](Event e) {
      if (!LogEntry{LOG_ENTRY_VERSION, ts, std::move(e)}.serialize(text)) std::abort();
      text += '\n';
    });
  }
  return text;
}

// Walks the buffer line by line, handing each line to `f`.
template <class F>
std::size_t for_each_line(const std::string& text, F&& f) {
  std::size_t lines = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) nl = end;
    f(std::string_view(p, static_cast<std::size_t>(nl - p)));
    ++lines;
    p = nl + 1;
  }
  return lines;
}

void BM_Baseline_SplitLines(benchmark::State& state) {
  const std::string text = log_text();
  std::size_t lines = 0;
  for (auto _ : state) {
    lines += for_each_line(text, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

enum class Way { Usual, General, GeneralWithoutSpeculation };

void decode_lines(benchmark::State& state, Way way, bool run_lines = false) {
  const std::string text = run_lines ? run_log_text() : log_text();
  json::TextReader reader;
  reader.allow_speculation(way != Way::GeneralWithoutSpeculation);
  LogEntry e;
  std::size_t lines = 0;
  for (auto _ : state) {
    lines += for_each_line(text, [&](std::string_view line) {
      const bool ok = way == Way::Usual ? LogEntry::deserialize(line, reader, e)
                                        : LogEntry::deserialize_general(line, reader, e);
      if (!ok) state.SkipWithError("a line did not decode");
      benchmark::DoNotOptimize(e.event.v.index());
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["bytes/line"] = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) /
                                 static_cast<double>(lines);
}

// The log reader's way: lines in the written form are read straight from the text.
void BM_DecodeLogLines(benchmark::State& state) { decode_lines(state, Way::Usual); }
// The general decoder, which reads a tagged enum whose tag comes first straight from the text
// (the timer's spec included) and falls back to buffering for anything irregular.
void BM_DecodeLogLines_General(benchmark::State& state) { decode_lines(state, Way::General); }
// Run lines the log reader's way, for comparison: the bulk of every log.
void BM_DecodeRunLines(benchmark::State& state) { decode_lines(state, Way::Usual, true); }
// The exact reading that every irregular line falls back to: the event buffered, then decoded.
void BM_DecodeLogLines_Buffered(benchmark::State& state) { decode_lines(state, Way::GeneralWithoutSpeculation); }

void BM_ParseGenericValue(benchmark::State& state) {
  const std::string text = log_text();
  std::size_t lines = 0;
  for (auto _ : state) {
    lines += for_each_line(text, [&](std::string_view line) {
      auto v = json::parse_value(line);
      benchmark::DoNotOptimize(v);
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}

void BM_EncodeLogLines(benchmark::State& state) {
  const std::vector<LogEntry> all = entries();
  std::string line;
  std::size_t lines = 0;
  for (auto _ : state) {
    for (const auto& e : all) {
      line.clear();
      if (!e.serialize(line)) state.SkipWithError("encoding failed");
      benchmark::DoNotOptimize(line.data());
    }
    lines += all.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}

BENCHMARK(BM_Baseline_SplitLines);
BENCHMARK(BM_DecodeLogLines);
BENCHMARK(BM_DecodeLogLines_General);
BENCHMARK(BM_DecodeRunLines);
BENCHMARK(BM_DecodeLogLines_Buffered);
BENCHMARK(BM_ParseGenericValue);
BENCHMARK(BM_EncodeLogLines);

}  // namespace
