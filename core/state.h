#pragma once
// EngineState: the engine's in-memory model of every timer it knows, rebuilt from the snapshot and
// the log at open and changed by applying events (after they are durable) and by a few steps that
// write no event. It has no lock of its own: the engine's single mutex guards it, and recovery
// works on its own value before any engine exists.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "boxed.h"
#include "event.h"
#include "id_table.h"
#include "records.h"
#include "utc_time.h"

namespace vesk {

// Hashes a TimerId, or any text that may be one, so that lookups by std::string_view or a string
// literal build no temporary std::string. Deliberately not `noexcept`: for a hash it may call
// without exceptions, the standard library keeps no hash code in the map's nodes, and then hashes
// the whole id of every node it meets again while walking a bucket and again at every rehash.
// Kept in the node (8 bytes), the code makes a lookup hash its key once and a rehash hash nothing.
struct TimerIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// A map keyed by timer id. Its iteration order is unspecified and nothing may rely on it.
template <class V>
using TimerMap = std::unordered_map<TimerId, V, TimerIdHash, std::equal_to<>>;

// The outcome of a timer's last attempt that succeeded or failed, or of its last run that died.
struct LastRunInfo {
  RunId run_id;
  UtcTime finished_at;                       // for a dead run, the RUN_DEAD's `at`
  std::optional<std::uint64_t> duration_ms;  // present only after a success
  std::string status;                        // "OK", "FAILED: {error}" or "DEAD"
  friend bool operator==(const LastRunInfo&, const LastRunInfo&) = default;
};

// The retry that a timer's last failed run is waiting for.
struct PendingRetry {
  RunId run_id;  // the retry keeps the run's id
  UtcTime next_retry_at;
  std::uint32_t attempt = 0;  // the number the retry's attempt will have
  friend bool operator==(const PendingRetry&, const PendingRetry&) = default;
};

// Everything the state knows about one timer, each part absent until it is set. Keeping a
// timer's parts together lets a full listing read every row in one pass over one map, instead of
// one lookup in each of several maps per row (each a cache miss at many timers). The two large
// parts that an idle timer lacks are boxed: a record is then about 300 bytes instead of 450.
struct TimerRecord {
  std::optional<TimerSpec> spec;
  std::optional<TimerState> state;
  std::optional<std::string> fn_name;
  Boxed<LastRunInfo> last_run;
  std::optional<UtcTime> next_run;
  std::optional<std::uint32_t> retries_7d;
  Boxed<PendingRetry> pending_retry;

  // Provided, so that a new record is not zero-filled whole before its parts are built: each part
  // only marks itself absent. At open a replay makes one record per timer.
  TimerRecord() noexcept {}

  bool empty() const {
    return !spec && !state && !fn_name && !last_run && !next_run && !retries_7d && !pending_retry;
  }
};

// One part of every timer's record, seen as a map from timer id to that part: the ids whose record
// has the part, in the order of the records. Behaves like a TimerMap<T> for what the engine, the
// snapshot and the tests do with it; a record left with no part is dropped. Belongs to one
// EngineState and refers to its records; size() and empty() walk the records. `Part` is the
// record's member that holds the part, a std::optional<T> or a Boxed<T>.
template <class T, auto Part>
class RecordPart {
 public:
  using Records = IdTable<TimerRecord>;

  template <bool Const>
  struct Entry {
    const TimerId& first;
    std::conditional_t<Const, const T&, T&> second;
  };

  template <bool Const>
  class Iter {
    using Base = std::conditional_t<Const, typename Records::const_iterator, typename Records::iterator>;

   public:
    using value_type = Entry<Const>;
    using reference = Entry<Const>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    struct Arrow {
      Entry<Const> entry;
      const Entry<Const>* operator->() const { return &entry; }
    };

    Iter() = default;
    Iter(Base it, Base end) : it_(it), end_(end) {
      while (it_ != end_ && !(it_->second.*Part)) ++it_;
    }
    operator Iter<true>() const
      requires(!Const)
    {
      return Iter<true>(it_, end_);
    }

    reference operator*() const { return {it_->first, *(it_->second.*Part)}; }
    Arrow operator->() const { return Arrow{**this}; }
    Iter& operator++() {
      ++it_;
      while (it_ != end_ && !(it_->second.*Part)) ++it_;
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }
    Base base() const { return it_; }

   private:
    Base it_{};
    Base end_{};
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  explicit RecordPart(Records& records) : records_(&records) {}
  RecordPart(const RecordPart&) = delete;
  // Assignment replaces this part of every record with the other's content.
  RecordPart& operator=(const RecordPart& other) { return *this = static_cast<TimerMap<T>>(other); }
  RecordPart& operator=(const TimerMap<T>& map) { return assign(map); }
  RecordPart& operator=(TimerMap<T>&& map) { return assign(std::move(map)); }
  operator TimerMap<T>() const {
    TimerMap<T> out;
    for (const auto& [id, value] : *this) out.emplace(id, value);
    return out;
  }

  iterator begin() { return iterator(records_->begin(), records_->end()); }
  iterator end() { return iterator(records_->end(), records_->end()); }
  const_iterator begin() const { return const_iterator(std::as_const(*records_).begin(), records_->cend()); }
  const_iterator end() const { return const_iterator(records_->cend(), records_->cend()); }

  iterator find(std::string_view id) {
    auto it = records_->find(id);
    return it != records_->end() && it->second.*Part ? iterator(it, records_->end()) : end();
  }
  const_iterator find(std::string_view id) const {
    auto it = std::as_const(*records_).find(id);
    return it != records_->cend() && it->second.*Part ? const_iterator(it, records_->cend()) : end();
  }
  bool contains(std::string_view id) const { return find(id) != end(); }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }
  bool empty() const { return begin() == end(); }

  T& at(std::string_view id) {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("no such timer id");
    return it->second;
  }
  const T& at(std::string_view id) const {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("no such timer id");
    return it->second;
  }
  T& operator[](const TimerId& id) {
    auto& part = (*records_)[id].*Part;
    if (!part) part.emplace();
    return *part;
  }

  template <class V>
  std::pair<iterator, bool> insert_or_assign(const TimerId& id, V&& value) {
    auto it = records_->try_emplace(id).first;
    auto& part = it->second.*Part;
    const bool inserted = !part;
    part = std::forward<V>(value);
    return {iterator(it, records_->end()), inserted};
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const TimerId& id, Args&&... args) {
    auto it = records_->try_emplace(id).first;
    auto& part = it->second.*Part;
    const bool inserted = !part;
    if (inserted) part.emplace(std::forward<Args>(args)...);
    return {iterator(it, records_->end()), inserted};
  }
  template <class V>
  std::pair<iterator, bool> emplace(const TimerId& id, V&& value) {
    return try_emplace(id, std::forward<V>(value));
  }

  // Unlike erase(iterator), finds no successor: the next record with this part may lie far on
  // (a run drops its timer's next run while the timers after it have none either).
  std::size_t erase(std::string_view id) {
    auto it = records_->find(id);
    if (it == records_->end() || !(it->second.*Part)) return 0;
    it->second.*Part = std::nullopt;
    if (it->second.empty()) records_->erase(id);
    return 1;
  }
  iterator erase(iterator pos) {
    auto it = pos.base();
    it->second.*Part = std::nullopt;
    auto next = it->second.empty() ? records_->erase(it) : std::next(it);
    return iterator(next, records_->end());
  }
  void clear() {
    for (auto it = records_->begin(); it != records_->end();) {
      it->second.*Part = std::nullopt;
      it = it->second.empty() ? records_->erase(it) : std::next(it);
    }
  }

  friend bool operator==(const RecordPart& a, const RecordPart& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, value] : a) {
      auto other = b.find(id);
      if (other == b.end() || !(other->second == value)) return false;
    }
    return true;
  }

 private:
  template <class M>
  RecordPart& assign(M&& map) {
    clear();
    for (auto& [id, value] : map) {
      if constexpr (std::is_rvalue_reference_v<M&&>) {
        insert_or_assign(id, std::move(value));
      } else {
        insert_or_assign(id, value);
      }
    }
    return *this;
  }

  Records* records_;
};

// The timers' records, seen as seven maps keyed by timer id. A timer may have a state without a
// spec (events for an id whose TIMER_CREATED is not in the log); after open every timer with a
// spec has a state. The value owns everything in it; copying or moving it takes the records along
// and each copy's maps see its own records.
struct EngineState {
 private:
  IdTable<TimerRecord> records_;

 public:
  RecordPart<TimerSpec, &TimerRecord::spec> specs{records_};
  RecordPart<TimerState, &TimerRecord::state> states{records_};
  RecordPart<std::string, &TimerRecord::fn_name> fn_names{records_};        // never persisted: empty after every open
  RecordPart<LastRunInfo, &TimerRecord::last_run> last_runs{records_};
  RecordPart<UtcTime, &TimerRecord::next_run> next_runs{records_};          // kept by the engine itself; persisted, yet cleared at open
  RecordPart<std::uint32_t, &TimerRecord::retries_7d> retries_7d{records_};  // every retry ever applied; never reset, no time window
  RecordPart<PendingRetry, &TimerRecord::pending_retry> pending_retries{records_};

  EngineState() = default;
  EngineState(const EngineState& other) : records_(other.records_) {}
  EngineState(EngineState&& other) noexcept : records_(std::move(other.records_)) {}
  EngineState& operator=(const EngineState& other) {
    records_ = other.records_;
    return *this;
  }
  EngineState& operator=(EngineState&& other) noexcept {
    records_ = std::move(other.records_);
    return *this;
  }

  // Applies one event. At run time the caller applies it only after the event is durable in the
  // log; recovery applies what it read back, in log order. Never touches next_runs or fn_names.
  // The rvalue form moves the event's texts into the maps (the replay path).
  void apply(const Event& event);
  void apply(Event&& event);

  // The replay is about to apply an event of timer `id`: its place in the index is fetched into the
  // cache meanwhile (at many timers a lookup there is otherwise a cache miss).
  void prefetch(std::string_view id) const { records_.prefetch(id); }

  // Open, right after recovery: nothing is scheduled yet and no function is known, so every
  // timer with a spec becomes Orphaned (whatever it was) and next_runs is emptied. Ids with a
  // state but no spec keep their state.
  void mark_orphaned_at_open();

  // Records the function registered for the timer; an Orphaned timer, or an id without a state,
  // becomes Scheduled. Every other state stays.
  void register_function(std::string_view id, std::string fn_name);

  // A run found no function for the timer: forgets its name, and a Scheduled, Running or Retrying
  // timer becomes Orphaned. An id without a state gets none.
  void orphan(std::string_view id);

  // The status row of one timer, a copy; empty when the id has no state.
  std::optional<TimerStatus> status(std::string_view id) const;
  // The rows of every timer with a spec and a state, in the unspecified order of `specs`.
  std::vector<TimerStatus> all_statuses() const;

 private:
  template <class E>
  void apply_event(E&& event);
};

}  // namespace vesk
