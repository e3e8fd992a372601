/*
 * Keeps queued entries in a vector laid out as a binary min-heap on due_at. push appends and sifts
 * up, pop_due repeatedly takes the root and refills it from the back, and remove_timer filters the
 * vector and then rebuilds the whole heap. Both sift helpers compare with strict less-than only,
 * so entries with equal due times are never swapped.
 */
#include "heap.h"

#include <algorithm>
#include <utility>

namespace vesk {

bool TimerHeap::push(HeapEntry entry) {
  entries_.push_back(std::move(entry));
  // Index 0 means the entry became the root. Because sift_up stops at an equal parent, an entry
  // that ties with the current root returns false.
  return sift_up(entries_.size() - 1) == 0;
}

std::vector<HeapEntry> TimerHeap::pop_due(UtcTime now) {
  std::vector<HeapEntry> due;
  while (!entries_.empty() && entries_.front().due_at <= now) {
    due.push_back(std::move(entries_.front()));
    // With one entry left, moving the back onto the front would be a self-move; pop_back alone
    // empties the heap.
    if (entries_.size() > 1) entries_.front() = std::move(entries_.back());
    entries_.pop_back();
    if (!entries_.empty()) sift_down(0);
  }
  return due;
}

void TimerHeap::remove_timer(const TimerId& timer_id) {
  const auto removed = std::remove_if(entries_.begin(), entries_.end(),
                                      [&](const HeapEntry& e) { return e.timer_id == timer_id; });
  if (removed == entries_.end()) return;
  // After remove_timer the survivors keep their old relative positions but no longer form a heap,
  // so every parent from the last one down is sifted again.
  entries_.erase(removed, entries_.end());
  // Floyd's construction: linear, like the filtering before it.
  for (std::size_t i = entries_.size() / 2; i-- > 0;) sift_down(i);
}

std::optional<UtcTime> TimerHeap::peek_due_at() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().due_at;
}

std::size_t TimerHeap::sift_up(std::size_t i) {
  // Strictly later parents only: an entry never passes a parent due at the same time.
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(entries_[i].due_at < entries_[parent].due_at)) break;
    std::swap(entries_[i], entries_[parent]);
    i = parent;
  }
  return i;
}

void TimerHeap::sift_down(std::size_t i) {
  const std::size_t n = entries_.size();
  for (;;) {
    std::size_t smallest = i;
    const std::size_t l = 2 * i + 1, r = l + 1;
    if (l < n && entries_[l].due_at < entries_[smallest].due_at) smallest = l;
    if (r < n && entries_[r].due_at < entries_[smallest].due_at) smallest = r;
    if (smallest == i) return;
    std::swap(entries_[i], entries_[smallest]);
    i = smallest;
  }
}

}  // namespace vesk
