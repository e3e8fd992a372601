#pragma once
// The queue of pending runs (scheduled and retries) and the interface through which the engine
// calls a registered function. Both are plain data owned by the engine's shared inner state and
// touched only under the engine mutex; the heap itself takes no lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records.h"
#include "utc_time.h"

namespace vesk {

// The engine's view of a registered function. Shared by reference count (std::shared_ptr): the
// engine's handler map holds one reference and every run in progress holds another until it ends,
// so a re-registration never frees a handler that is still being called. The engine never drops a
// reference while it holds its mutex, so a handler's destructor may take locks and call the engine.
class TimerHandler {
 public:
  virtual ~TimerHandler() = default;

  // Runs the function once; may block for as long as the function runs. Called on a pool thread,
  // possibly concurrently with calls for other timers, never with the engine mutex held, so an
  // implementation must be callable from any thread. Returns nothing on success, else the error
  // text that the run records.
  virtual std::expected<void, std::string> invoke(const TimerId& timer_id, const RunId& run_id) = 0;

  // The function's name, read once per registration.
  virtual std::string name() const = 0;
};

// One queued run.
struct HeapEntry {
  TimerId timer_id;
  std::optional<RunId> run_id;  // present only for a retry: the run being retried
  UtcTime due_at;
  std::uint32_t attempt = 1;    // 1 for a scheduled run; the attempt number for a retry

  friend bool operator==(const HeapEntry&, const HeapEntry&) = default;
};

// A binary min-heap of HeapEntry ordered by due_at alone, earliest first. Entries with equal
// due_at come off in no particular order. Owns its entries.
class TimerHeap {
 public:
  // Adds the entry; true when it is now the earliest of all, ahead of every entry due at the same
  // time or later (only then must a loop waiting for the earliest due time look again).
  bool push(HeapEntry entry);
  // Removes and returns every entry due at or before `now`, earliest first.
  std::vector<HeapEntry> pop_due(UtcTime now);
  // Drops every entry of the timer, scheduled runs and retries alike. Linear.
  void remove_timer(const TimerId& timer_id);
  std::optional<UtcTime> peek_due_at() const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  // Returns where the entry came to rest.
  std::size_t sift_up(std::size_t i);
  void sift_down(std::size_t i);

  std::vector<HeapEntry> entries_;
};

}  // namespace vesk
