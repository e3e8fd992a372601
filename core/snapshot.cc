#include "snapshot.h"

#include <optional>
#include <utility>
#include <variant>

#include "data_files.h"
#include "json_decode.h"
#include "json_writer.h"
#include "os_fs.h"
#include "records_json.h"

namespace vesk {

namespace {

// ---- writing

// The text is built in this many bytes at a time and handed to the file, so that a snapshot of
// many timers never needs its whole text in memory.
constexpr std::size_t SNAPSHOT_WRITE_CHUNK = 256 * 1024;

// The record's members from any value holding the six maps under the state's names (the state
// itself, or a Snapshot), so that writing never copies the state.
template <class Maps>
void write_record(json::Writer& w, std::uint8_t v, std::uint8_t format_version, std::string_view engine_version,
                  UtcTime created_at, std::uint64_t offset, const Maps& m) {
  w.begin_object();
  w.key("v");
  w.u64(v);
  w.key("format_version");
  w.u64(format_version);
  w.key("engine_version");
  w.string(engine_version);
  w.key("created_at");
  serialize(w, created_at);
  w.key("last_aof_offset");
  w.u64(offset);

  w.key("specs");
  w.begin_object();
  for (const auto& [id, spec] : m.specs) {
    w.key(id);
    serialize(w, spec);
  }
  w.end_object();

  w.key("states");
  w.begin_object();
  for (const auto& [id, state] : m.states) {
    w.key(id);
    serialize(w, state);
  }
  w.end_object();

  w.key("last_runs");
  w.begin_object();
  for (const auto& [id, last] : m.last_runs) {
    w.key(id);
    w.begin_object();
    w.key("run_id");
    w.string(last.run_id);
    w.key("finished_at");
    serialize(w, last.finished_at);
    w.key("duration_ms");
    if (last.duration_ms) {
      w.u64(*last.duration_ms);
    } else {
      w.null();
    }
    w.key("status");
    w.string(last.status);
    w.end_object();
  }
  w.end_object();

  w.key("next_runs");
  w.begin_object();
  for (const auto& [id, at] : m.next_runs) {
    w.key(id);
    serialize(w, at);
  }
  w.end_object();

  w.key("retries_7d");
  w.begin_object();
  for (const auto& [id, n] : m.retries_7d) {
    w.key(id);
    w.u64(n);
  }
  w.end_object();

  w.key("pending_retries");
  w.begin_object();
  for (const auto& [id, retry] : m.pending_retries) {
    w.key(id);
    w.begin_object();
    w.key("run_id");
    w.string(retry.run_id);
    w.key("next_retry_at");
    serialize(w, retry.next_retry_at);
    w.key("attempt");
    w.u64(retry.attempt);
    w.end_object();
  }
  w.end_object();

  w.end_object();
}

// The first time among the record's members that parse_time would refuse, if any. Checked before
// the temporary file is opened: a snapshot holding such a time would make the directory
// impossible to open.
template <class Maps>
std::optional<UtcTime> first_unreadable_time(UtcTime created_at, const Maps& m) {
  std::optional<UtcTime> bad;
  auto check = [&](UtcTime t) {
    if (!bad && !is_readable_time(t)) bad = t;
  };
  check(created_at);
  for (const auto& [id, spec] : m.specs) {
    check(spec.created_at);
    if (const auto* a = std::get_if<At>(&spec.schedule.v)) check(a->at);
    if (const auto* a = std::get_if<After>(&spec.schedule.v)) check(a->registered_at);
  }
  for (const auto& [id, last] : m.last_runs) check(last.finished_at);
  for (const auto& [id, at] : m.next_runs) check(at);
  for (const auto& [id, retry] : m.pending_retries) check(retry.next_retry_at);
  return bad;
}

Result<void> write_to_file(void* ctx, std::string_view text) {
  return os::write_all(*static_cast<const os::File*>(ctx), text);
}

// ---- reading

constexpr std::string_view SNAPSHOT_FIELDS[] = {"v",         "format_version", "engine_version", "created_at",
                                                "last_aof_offset", "specs",   "states",         "last_runs",
                                                "next_runs", "retries_7d",     "pending_retries"};
constexpr json::StructDesc SNAPSHOT_DESC{"struct Snapshot", SNAPSHOT_FIELDS};

constexpr std::string_view LAST_RUN_FIELDS[] = {"run_id", "finished_at", "duration_ms", "status"};
// duration_ms may be absent: it reads as no duration, like null.
constexpr json::StructDesc LAST_RUN_DESC{"struct LastRunInfoSnapshot", LAST_RUN_FIELDS, 1u << 2};

constexpr std::string_view PENDING_RETRY_FIELDS[] = {"run_id", "next_retry_at", "attempt"};
constexpr json::StructDesc PENDING_RETRY_DESC{"struct PendingRetrySnapshot", PENDING_RETRY_FIELDS};

bool read_last_run(json::TextReader& r, LastRunInfoSnapshot& out) {
  return json::read_struct(r, LAST_RUN_DESC, [&](json::TextReader& v, int field) {
    switch (field) {
      case 0: return v.read_string(out.run_id);
      case 1: return deserialize(v, out.finished_at);
      case 2: {
        bool present = false;
        if (!v.read_option(present)) return false;
        if (!present) {
          out.duration_ms.reset();
          return true;
        }
        std::uint64_t ms = 0;
        if (!v.read_u64(ms)) return false;
        out.duration_ms = ms;
        return true;
      }
      default: return v.read_string(out.status);
    }
  });
}

bool read_pending_retry(json::TextReader& r, PendingRetrySnapshot& out) {
  return json::read_struct(r, PENDING_RETRY_DESC, [&](json::TextReader& v, int field) {
    switch (field) {
      case 0: return v.read_string(out.run_id);
      case 1: return deserialize(v, out.next_retry_at);
      default: return v.read_u32(out.attempt);
    }
  });
}

// One of the six maps: a timer id that occurs twice keeps its later value.
template <class V, class ReadValue>
bool read_timer_map(json::TextReader& r, TimerMap<V>& out, ReadValue read_value) {
  out.clear();
  return json::read_map(r, [&](std::string_view id, json::TextReader& v) {
    V value{};
    if (!read_value(v, value)) return false;
    out.insert_or_assign(TimerId(id), std::move(value));
    return true;
  });
}

bool read_snapshot_record(json::TextReader& r, Snapshot& out) {
  return json::read_struct(r, SNAPSHOT_DESC, [&](json::TextReader& v, int field) {
    switch (field) {
      case 0: return v.read_u8(out.v);
      case 1: return v.read_u8(out.format_version);
      case 2: return v.read_string(out.engine_version);
      case 3: return deserialize(v, out.created_at);
      case 4: return v.read_u64(out.last_aof_offset);
      case 5:
        return read_timer_map(v, out.specs, [](json::TextReader& x, TimerSpec& s) { return deserialize(x, s); });
      case 6:
        return read_timer_map(v, out.states, [](json::TextReader& x, TimerState& s) { return deserialize(x, s); });
      case 7: return read_timer_map(v, out.last_runs, read_last_run);
      case 8:
        return read_timer_map(v, out.next_runs, [](json::TextReader& x, UtcTime& t) { return deserialize(x, t); });
      case 9:
        return read_timer_map(v, out.retries_7d, [](json::TextReader& x, std::uint32_t& n) { return x.read_u32(n); });
      default: return read_timer_map(v, out.pending_retries, read_pending_retry);
    }
  });
}

}  // namespace

Snapshot Snapshot::from_state(const EngineState& state, std::uint64_t offset) {
  Snapshot s;
  s.created_at = UtcTime::now();
  s.last_aof_offset = offset;
  s.specs = state.specs;
  s.states = state.states;
  s.last_runs = state.last_runs;
  s.next_runs = state.next_runs;
  s.retries_7d = state.retries_7d;
  s.pending_retries = state.pending_retries;
  return s;
}

Result<EngineState> Snapshot::into_state() && {
  // `v` is compared first: a file of another snapshot version may not even have a format number
  // that means anything.
  if (v != SNAPSHOT_VERSION) {
    return fail(EngineError::invalid_snapshot("unsupported snapshot version " + std::to_string(v)));
  }
  if (format_version != STORAGE_FORMAT_VERSION) {
    return fail(EngineError::invalid_snapshot("unsupported storage format version " + std::to_string(format_version)));
  }
  EngineState state;
  state.specs = std::move(specs);
  state.states = std::move(states);
  state.last_runs = std::move(last_runs);
  state.next_runs = std::move(next_runs);
  state.retries_7d = std::move(retries_7d);
  state.pending_retries = std::move(pending_retries);
  return state;
}

std::string snapshot_text(const EngineState& state, std::uint64_t offset, UtcTime created_at) {
  std::string out;
  json::Writer w = json::Writer::pretty(out);
  write_record(w, SNAPSHOT_VERSION, STORAGE_FORMAT_VERSION, ENGINE_VERSION, created_at, offset, state);
  out.push_back('\n');
  return out;
}

std::expected<Snapshot, std::string> parse_snapshot(std::string_view text) {
  Snapshot out;
  json::TextReader reader;
  auto r = json::read_document(reader, text, [&](json::TextReader& r) { return read_snapshot_record(r, out); });
  if (!r) return std::unexpected(r.error().message());
  return out;
}

Result<void> write_snapshot(const std::string& data_dir, const EngineState& state, std::uint64_t offset) {
  const UtcTime created_at = UtcTime::now();
  if (const auto bad = first_unreadable_time(created_at, state)) {
    return fail(EngineError::log_serialization(unreadable_time_message(*bad)));
  }
  if (auto r = os::create_dir_all(data_dir); !r) return r;

  const std::string tmp_path = data_file_path(data_dir, SNAPSHOT_TMP_FILE_NAME);
  auto file = os::open_write_truncate(tmp_path);
  if (!file) return fail(std::move(file.error()));

  {
    std::string buf;
    buf.reserve(SNAPSHOT_WRITE_CHUNK + 4096);
    json::Writer w = json::Writer::pretty(buf);
    w.set_sink(write_to_file, &*file, SNAPSHOT_WRITE_CHUNK);
    write_record(w, SNAPSHOT_VERSION, STORAGE_FORMAT_VERSION, ENGINE_VERSION, created_at, offset, state);
    // A failed write of the text (a full disk) is the file's I/O error, which names the file; a
    // value the writer refused is a serialization error of its own.
    if (auto r = w.finish(); !r) return r;
  }
  if (auto r = os::write_all(*file, "\n"); !r) return r;
  if (auto r = os::fsync_file(*file); !r) return r;
  file->reset();

  if (auto r = os::rename_file(tmp_path, data_file_path(data_dir, SNAPSHOT_FILE_NAME)); !r) return r;
  // Without this the rename could be lost in a crash, leaving the previous snapshot in place.
  return os::fsync_dir(data_dir_itself(data_dir));
}

Result<Snapshot> read_snapshot(const std::string& path) {
  auto file = os::open_read(path);
  if (!file) return fail(std::move(file.error()));
  std::string text;
  if (auto len = os::file_length(*file); len) text.reserve(static_cast<std::size_t>(*len));
  char buf[64 * 1024];
  for (;;) {
    auto n = os::read_some(*file, buf, sizeof buf);
    // The read's own text is "cannot read {path}: {reason}" already.
    if (!n) return fail(EngineError::invalid_snapshot(std::move(n.error().detail)));
    if (*n == 0) break;
    text.append(buf, *n);
  }
  auto snapshot = parse_snapshot(text);
  if (!snapshot) return fail(EngineError::invalid_snapshot("cannot read " + path + ": " + snapshot.error()));
  return std::move(*snapshot);
}

}  // namespace vesk
