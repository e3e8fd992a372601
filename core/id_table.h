#pragma once
// IdTable<V>: a map from timer id to V for the engine's state, which holds one record per timer
// and is filled by replaying the log at open (one new record per timer definition) and walked
// whole by every listing.
//
// A node-based hash map allocates each record on its own and links them in a list: inserting a
// record touches the bucket and the node that heads it (two cache misses at random places among
// all records), and a full walk follows the list from node to node, one dependent miss per record.
// Here the records lie in slots, in chunks that never move, filled in order (an erased record's
// slot is reused); the hash index is a flat array of (hash tag, slot) pairs with linear probing.
// Inserting touches one index entry and the next slot in line; a walk reads the slots in address
// order, which the processor prefetches by itself.
//
// What it offers is what std::unordered_map offers for the state's use: iterators whose value is
// a std::pair<const TimerId, V>, lookups by any text without a temporary string, try_emplace,
// operator[], erase of an iterator returning the next one. References to values stay valid until
// their record is erased (the chunks never move); iterators stay valid across inserts and erases
// of other records. The iteration order is unspecified.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "records.h"

namespace vesk {

template <class V>
class IdTable {
 public:
  using key_type = TimerId;
  using mapped_type = V;
  using value_type = std::pair<const TimerId, V>;
  using size_type = std::size_t;

 private:
  // The first chunks double in size (FIRST_CHUNK << k slots), so that a small state stays small;
  // from GROWN_CHUNKS on every chunk has the size of the last doubled one, so that a large state
  // leaves at most one chunk's worth of slots unused.
  static constexpr std::uint32_t FIRST_CHUNK_BITS = 5;
  static constexpr std::uint32_t FIRST_CHUNK = 1u << FIRST_CHUNK_BITS;
  static constexpr std::uint32_t GROWN_CHUNKS = 10;
  static constexpr std::uint32_t LAST_CHUNK_BITS = FIRST_CHUNK_BITS + GROWN_CHUNKS - 1;  // 16,384 slots
  static constexpr std::uint32_t GROWN_SLOTS = FIRST_CHUNK * ((1u << GROWN_CHUNKS) - 1);
  static constexpr std::uint32_t NPOS = UINT32_MAX;

  struct Slot {
    alignas(value_type) std::byte bytes[sizeof(value_type)];
  };

 public:
  template <bool Const>
  class Iter {
    using Table = std::conditional_t<Const, const IdTable, IdTable>;

   public:
    using value_type = IdTable::value_type;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iter() = default;
    Iter(Table* table, std::uint32_t slot) : table_(table), slot_(slot) {}
    operator Iter<true>() const
      requires(!Const)
    {
      return Iter<true>(table_, slot_);
    }

    reference operator*() const { return *table_->at_slot(slot_); }
    pointer operator->() const { return table_->at_slot(slot_); }
    Iter& operator++() {
      slot_ = table_->next_live(slot_ + 1);
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.slot_ == b.slot_; }

   private:
    friend class IdTable;
    Table* table_ = nullptr;
    std::uint32_t slot_ = NPOS;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  IdTable() = default;
  IdTable(const IdTable& other) : IdTable() { copy_from(other); }
  IdTable(IdTable&& other) noexcept { take(other); }
  IdTable& operator=(const IdTable& other) {
    if (this != &other) {
      IdTable copy(other);
      destroy();
      take(copy);
    }
    return *this;
  }
  IdTable& operator=(IdTable&& other) noexcept {
    if (this != &other) {
      destroy();
      take(other);
    }
    return *this;
  }
  ~IdTable() { destroy(); }

  iterator begin() { return iterator(this, next_live(0)); }
  iterator end() { return iterator(this, NPOS); }
  const_iterator begin() const { return const_iterator(this, next_live(0)); }
  const_iterator end() const { return const_iterator(this, NPOS); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(std::string_view id) { return iterator(this, lookup(id)); }
  const_iterator find(std::string_view id) const { return const_iterator(this, lookup(id)); }
  bool contains(std::string_view id) const { return lookup(id) != NPOS; }

  // Starts fetching the index entry where a lookup of `id` begins, for a caller that knows which
  // record it will touch a while before it does (the replay of a log).
  void prefetch(std::string_view id) const {
    if (!index_.empty()) __builtin_prefetch(&index_[tag_of(id) & (index_.size() - 1)]);
  }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view id, Args&&... args) {
    const std::uint32_t tag = tag_of(id);
    if (const std::uint32_t found = lookup(id, tag); found != NPOS) return {iterator(this, found), false};
    return {iterator(this, insert_new(id, tag, std::forward<Args>(args)...)), true};
  }
  template <class M>
  std::pair<iterator, bool> emplace(std::string_view id, M&& value) {
    return try_emplace(id, std::forward<M>(value));
  }
  V& operator[](std::string_view id) { return try_emplace(id).first->second; }

  // Erases the record at `pos` (which must be a record) and returns the iterator to the next one.
  iterator erase(const_iterator pos) {
    remove(pos.slot_);
    return iterator(this, next_live(pos.slot_ + 1));
  }
  // Finds no successor, which may lie far on past erased slots.
  size_type erase(std::string_view id) {
    const std::uint32_t slot = lookup(id);
    if (slot == NPOS) return 0;
    remove(slot);
    return 1;
  }
  void clear() {
    IdTable empty;
    *this = std::move(empty);
  }

 private:
  // The index keeps the low 32 bits of each record's hash (which also place it: the index never
  // has more than 2^31 entries) and the slot number plus one; zero is a free entry.
  static std::uint32_t tag_of(std::string_view id) { return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id)); }
  static std::uint64_t entry(std::uint32_t tag, std::uint32_t slot) {
    return (static_cast<std::uint64_t>(tag) << 32) | (slot + 1);
  }
  static std::uint32_t entry_tag(std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32); }
  static std::uint32_t entry_slot(std::uint64_t e) { return static_cast<std::uint32_t>(e) - 1; }
  // At most half full: linear probing stays short.
  static std::size_t index_capacity_for(std::size_t records) {
    std::size_t cap = 16;
    while (cap < 2 * records) cap *= 2;
    return cap;
  }

  value_type* at_slot(std::uint32_t slot) const {
    const std::uint32_t chunk = chunk_of(slot);
    const std::uint32_t first = chunk < GROWN_CHUNKS
                                    ? FIRST_CHUNK * ((1u << chunk) - 1)
                                    : GROWN_SLOTS + ((chunk - GROWN_CHUNKS) << LAST_CHUNK_BITS);
    return std::launder(reinterpret_cast<value_type*>(chunks_[chunk][slot - first].bytes));
  }
  // The doubling chunks 0..k hold FIRST_CHUNK * (2^(k+1) - 1) slots together.
  static std::uint32_t chunk_of(std::uint32_t slot) {
    if (slot >= GROWN_SLOTS) return GROWN_CHUNKS + ((slot - GROWN_SLOTS) >> LAST_CHUNK_BITS);
    return static_cast<std::uint32_t>(std::bit_width((slot >> FIRST_CHUNK_BITS) + 1u)) - 1;
  }
  static std::size_t chunk_size(std::size_t chunk) {
    return std::size_t{FIRST_CHUNK} << std::min<std::size_t>(chunk, GROWN_CHUNKS - 1);
  }
  void add_chunk() {
    chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(chunk_size(chunks_.size())));
  }
  std::uint32_t next_live(std::uint32_t slot) const {
    const std::size_t n = live_.size();
    while (slot < n && !live_[slot]) ++slot;
    return slot < n ? slot : NPOS;
  }

  std::uint32_t lookup(std::string_view id) const { return lookup(id, tag_of(id)); }
  std::uint32_t lookup(std::string_view id, std::uint32_t tag) const {
    if (index_.empty()) return NPOS;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const std::uint64_t e = index_[i];
      if (e == 0) return NPOS;
      if (entry_tag(e) == tag && at_slot(entry_slot(e))->first == id) return entry_slot(e);
    }
  }

  template <class... Args>
  std::uint32_t insert_new(std::string_view id, std::uint32_t tag, Args&&... args) {
    if (2 * (size_ + 1) > index_.size()) rehash_index(index_capacity_for(size_ + 1));
    std::uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
    } else {
      slot = static_cast<std::uint32_t>(live_.size());
      if (chunk_of(slot) == chunks_.size()) add_chunk();
      live_.push_back(0);
    }
    std::construct_at(at_slot(slot), std::piecewise_construct, std::forward_as_tuple(id),
                      std::forward_as_tuple(std::forward<Args>(args)...));
    if (!free_.empty() && free_.back() == slot) free_.pop_back();
    live_[slot] = 1;
    ++size_;
    const std::size_t mask = index_.size() - 1;
    std::size_t i = tag & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = entry(tag, slot);
    return slot;
  }

  void remove(std::uint32_t slot) {
    unlink(slot);
    std::destroy_at(at_slot(slot));
    live_[slot] = 0;
    free_.push_back(slot);
    --size_;
  }

  // Takes the slot's entry out of the index, moving later entries of its run back so that every
  // entry stays reachable from its home position without a gap.
  void unlink(std::uint32_t slot) {
    const std::size_t mask = index_.size() - 1;
    std::size_t i = tag_of(at_slot(slot)->first) & mask;
    while (entry_slot(index_[i]) != slot) i = (i + 1) & mask;
    for (std::size_t j = (i + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
      const std::size_t home = entry_tag(index_[j]) & mask;
      // The entry at j may move to i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!stays) {
        index_[i] = index_[j];
        i = j;
      }
    }
    index_[i] = 0;
  }

  void rehash_index(std::size_t capacity) {
    std::vector<std::uint64_t> fresh(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (const std::uint64_t e : index_) {
      if (e == 0) continue;
      std::size_t i = entry_tag(e) & mask;
      while (fresh[i] != 0) i = (i + 1) & mask;
      fresh[i] = e;
    }
    index_ = std::move(fresh);
  }

  // Copies every record into the same slot, so the index can be taken as it is.
  void copy_from(const IdTable& other) {
    chunks_.reserve(other.chunks_.size());
    while (chunks_.size() < other.chunks_.size()) add_chunk();
    live_.assign(other.live_.size(), 0);
    for (std::uint32_t s = 0; s < other.live_.size(); ++s) {
      if (!other.live_[s]) continue;
      std::construct_at(at_slot(s), *other.at_slot(s));
      live_[s] = 1;
      ++size_;
    }
    free_ = other.free_;
    index_ = other.index_;
  }

  void take(IdTable& other) noexcept {
    chunks_ = std::move(other.chunks_);
    live_ = std::move(other.live_);
    free_ = std::move(other.free_);
    index_ = std::move(other.index_);
    size_ = std::exchange(other.size_, 0);
    other.chunks_.clear();
    other.live_.clear();
    other.free_.clear();
    other.index_.clear();
  }

  void destroy() noexcept {
    for (std::uint32_t s = 0; s < live_.size(); ++s) {
      if (live_[s]) std::destroy_at(at_slot(s));
    }
    chunks_.clear();
    live_.clear();
    free_.clear();
    index_.clear();
    size_ = 0;
  }

  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::vector<std::uint8_t> live_;   // per slot ever used: holds a record
  std::vector<std::uint32_t> free_;  // slots whose record was erased, reused first
  std::vector<std::uint64_t> index_;
  std::size_t size_ = 0;
};

}  // namespace vesk
