#pragma once
// The event log "vesk.aof": an append-only file with one LogEntry per line, each line written and
// flushed to stable storage before its event takes effect. AofWriter appends; read_aof and
// read_aof_from read it back, dropping a torn last line with a warning on standard error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.h"
#include "event.h"
#include "os_fs.h"

namespace vesk {

// The read size of the writer's look at the file's tail, and the least buffer of the readers.
inline constexpr std::size_t AOF_READ_BUFFER_BYTES = 8192;
// The readers' buffer: the file is read in pieces of this size (a single longer line grows it),
// so that reading a large log holds only its entries, not its text as well.
inline constexpr std::size_t AOF_READ_CHUNK_BYTES = std::size_t{1} << 20;
// The buffer of a read that runs on a short-lived thread (the history query): small enough that
// the allocator serves it from the thread's arena below its mmap threshold and that what each
// arena keeps of it stays small. A 1 MiB buffer, once freed, raises glibc's threshold and then
// stays in every arena that served one, up to one per arena.
inline constexpr std::size_t AOF_SHORT_READ_CHUNK_BYTES = std::size_t{64} << 10;

// The open log. Owned by the engine's locked state; used by one thread at a time (the engine's
// mutex serialises appends), so it takes no lock of its own. Destroying it closes the file and
// writes nothing: every append has flushed already.
class AofWriter {
 public:
  // Creates the parent directory (and its ancestors) when missing, then opens the file for
  // appending, creating it when missing; never truncates. A newly created file has its directory
  // flushed, so that flushed lines cannot vanish with an unsynced directory entry. Others may
  // read, rename or delete the file while it is open (compaction renames it under the writer).
  // Opening changes no byte of an existing file: readers (the history query) open a writer only
  // to create a missing file, and may do so while the engine's writer is appending.
  static Result<AofWriter> open(const std::string& path);

  // Appends one entry {v 1, ts now, event} as one line and flushes it: one write of the whole
  // line, one fsync. The event is consumed in every case.
  //
  // Before the first append, a torn tail that a crash left (a last line that readers drop) is cut
  // off and the cut flushed, and a missing final line feed is supplied, so that the new line never
  // joins earlier bytes.
  //
  // A failed write cuts the file back to its length before the append. A failed fsync (or a
  // failed cut-back) disables the writer: every later append fails with LogIo, because the kernel
  // may already have dropped the pages that the fsync could not write, and a second fsync on the
  // same descriptor could report success for data that is gone.
  //
  // After the flush, the file at the writer's path must still be the open file. When the log was
  // deleted or another file put in its place, the line went where no reader will look: the append
  // fails with LogIo and the writer is disabled. (Compaction renames the log only while the
  // engine's mutex keeps every append out, and then replaces the writer.)
  //
  // The file belongs to this writer alone: before each write its length must still be the one
  // that the writer's own last line (or the first append's tail check) left. A log cut or
  // extended by another process (a copier, a log rotator) fails the append with LogIo "the log
  // file {path} was changed by another process", writes nothing and disables the writer; a cut
  // line thus stays the last line, which readers drop as a torn tail. The same failure follows
  // when the length after the flush is not what the line made it.
  //
  // Only the process that opened the writer appends: in a child made by fork(), which holds a
  // copy of the writer, every append (and cut_torn_tail) fails with LogIo and writes nothing.
  Result<void> append(Event event);

  // Cuts a torn tail off now, as the first append would (once per writer; later calls return at
  // once). Compaction calls it before it records the log's length as a snapshot offset: a tail
  // cut after that would leave the file shorter than the offset, and recovery would then take the
  // log for one that a compaction had rotated.
  Result<void> cut_torn_tail();

  const std::string& path() const { return path_; }

  AofWriter(AofWriter&&) noexcept = default;
  AofWriter& operator=(AofWriter&&) noexcept = default;

 private:
  AofWriter(std::string path, os::File file, os::FileIdentity identity, int owner)
      : path_(std::move(path)), file_(std::move(file)), identity_(identity), owner_(owner) {}

  std::optional<EngineError> refusal() const;
  Result<void> repair_tail();
  Result<void> check_length_unchanged();
  Result<void> write_line();
  Result<void> check_still_at_path();
  EngineError changed_by_another_process();

  std::string path_;
  os::File file_;
  os::FileIdentity identity_;  // of the open file, read once at open
  int owner_;                  // the id of the process that opened the writer
  bool tail_checked_ = false;
  // The file's length as this writer last left it; meaningful once tail_checked_ is set (the
  // first append or cut_torn_tail learns it, since others may cut a torn tail before that).
  std::uint64_t length_ = 0;
  std::optional<EngineError> disabled_;  // set once the writer must refuse every append
  std::string line_;                     // encode buffer, reused so that appends do not allocate
};

// Every entry of the file, in file order. A missing file is LogIo.
Result<std::vector<LogEntry>> read_aof(const std::string& path);

// The entries from byte `offset` to the end, lines numbered from 1 at the offset. An offset at or
// past the end gives no entries.
Result<std::vector<LogEntry>> read_aof_from(const std::string& path, std::uint64_t offset);

// Reads like read_aof_from, but hands each entry to `on_entry` (with `ctx`) as soon as it is
// decoded instead of collecting them, so that recovery applies a large log without holding all
// of its entries at once. The errors are those of read_aof_from; one may come after entries were
// handed over, and the caller then discards whatever it built from them.
using AofEntryFn = void (*)(void* ctx, LogEntry&& entry);
// `chunk_bytes` is the size of the read buffer (at least AOF_READ_BUFFER_BYTES).
Result<void> read_aof_each(const std::string& path, std::uint64_t offset, AofEntryFn on_entry, void* ctx,
                           std::size_t chunk_bytes = AOF_READ_CHUNK_BYTES);

// The line rules of both readers, applied to the text read from the starting position. `path`
// names the file in messages. Writes the torn-tail warning to standard error when it drops a line.
Result<std::vector<LogEntry>> parse_aof_lines(std::string_view text, const std::string& path);

}  // namespace vesk
