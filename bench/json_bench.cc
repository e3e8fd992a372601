// Recovery replays every line of the event log, so decoding a line is the core of its cost. Target:
// at least 2,000,000 lines/s decoded on one core. The lines are "TIMER_CREATED" entries of about
// 300 bytes holding a TimerSpec. The entry is read from text, its event is buffered whole and the
// TimerSpec decoded from the buffer, as the log reader does. Baseline in the same run: splitting the
// same buffer into lines, the floor of any replay. Encoding the same entries is measured too.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "json_decode.h"
#include "records_json.h"

namespace {

using namespace vesk;

struct Entry {
  std::uint8_t v = 1;
  UtcTime ts;
  TimerSpec spec;
};

constexpr std::string_view kEventTags[] = {"TIMER_CREATED", "TIMER_UPDATED"};
constexpr json::TaggedDesc kEvent{"internally tagged enum Event", "type", kEventTags, "variant index 0 <= i < 2"};
constexpr std::string_view kCreatedFields[] = {"spec"};
constexpr json::StructDesc kCreated{"struct variant Event::TimerCreated", kCreatedFields};
constexpr std::string_view kEntryFields[] = {"v", "ts", "event"};
constexpr json::StructDesc kEntry{"struct LogEntry", kEntryFields};

void encode(std::string& out, const Entry& e) {
  json::Writer w(out);
  w.begin_object();
  w.key("v");
  w.u64(e.v);
  w.key("ts");
  serialize(w, e.ts);
  w.key("event");
  w.begin_object();
  w.key("type");
  w.string("TIMER_CREATED");
  w.key("spec");
  serialize(w, e.spec);
  w.end_object();
  w.end_object();
}

bool decode(json::TextReader& r, std::string_view line, Entry& e) {
  auto res = json::read_document(r, line, [&](json::TextReader& t) {
    return json::read_struct(t, kEntry, [&](json::TextReader& v, int f) {
      switch (f) {
        case 0: return v.read_u8(e.v);
        case 1: return deserialize(v, e.ts);
        default:
          return json::read_tagged(v, kEvent, [&](json::VariantBody& body, int) {
            return json::read_struct(body, kCreated, [&](auto& s, int) { return deserialize(s, e.spec); });
          });
      }
    });
  });
  return res.has_value();
}

// Lines shaped like the log's own "TIMER_CREATED" example (about 300 bytes): mostly cron specs
// with the default retry policy, some intervals and fixed back-off, 9-digit fractions.
std::vector<Entry> entries() {
  std::vector<Entry> out;
  const UtcTime base{1'741'083'330, 123'456'700};
  for (int i = 0; i < 4096; ++i) {
    Entry e;
    e.ts = UtcTime{base.seconds + i * 61, static_cast<std::uint32_t>((std::int64_t{i} * 7919 + 100) % 1000000 * 1000 + 700)};
    e.spec.id = "nightly_report_" + std::to_string(i);
    if (i % 4 == 3) {
      e.spec.schedule.v = Every{static_cast<std::uint64_t>(60 + i)};
    } else {
      e.spec.schedule.v = Cron{"0 2 * * *"};
    }
    if (i % 5 == 4) e.spec.retry = RetryPolicy{5, {Fixed{60}}};
    e.spec.timezone = i % 3 ? "UTC" : "Europe/Berlin";
    e.spec.created_at = UtcTime{base.seconds + i, 123'401'200};
    out.push_back(std::move(e));
  }
  return out;
}

std::string log_text() {
  std::string text;
  for (const auto& e : entries()) {
    encode(text, e);
    text += '\n';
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

void decode_lines(benchmark::State& state, bool speculate) {
  const std::string text = log_text();
  json::TextReader reader;
  reader.allow_speculation(speculate);
  Entry e;
  std::size_t lines = 0;
  for (auto _ : state) {
    lines += for_each_line(text, [&](std::string_view line) {
      if (!decode(reader, line, e)) state.SkipWithError("a line did not decode");
      benchmark::DoNotOptimize(e.spec.id.data());
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["bytes/line"] = static_cast<double>(text.size()) / static_cast<double>(entries().size());
}

// The usual reading: the event's tag comes first, so its fields are decoded straight from the text.
void BM_DecodeLogLines(benchmark::State& state) { decode_lines(state, true); }
// The exact reading that every irregular line falls back to: the event buffered, then decoded.
void BM_DecodeLogLines_Buffered(benchmark::State& state) { decode_lines(state, false); }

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
  const std::vector<Entry> all = entries();
  std::string line;
  std::size_t lines = 0;
  for (auto _ : state) {
    for (const auto& e : all) {
      line.clear();
      encode(line, e);
      benchmark::DoNotOptimize(line.data());
    }
    lines += all.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}

BENCHMARK(BM_Baseline_SplitLines);
BENCHMARK(BM_DecodeLogLines);
BENCHMARK(BM_DecodeLogLines_Buffered);
BENCHMARK(BM_ParseGenericValue);
BENCHMARK(BM_EncodeLogLines);

}  // namespace
