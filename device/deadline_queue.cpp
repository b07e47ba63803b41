// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/deadline_queue.h"

#include <algorithm>

namespace {

// A min-heap: std::push_heap keeps the largest first under the comparison it is given.
template <typename Entry>
bool Later(const Entry& a, const Entry& b) {
  return a.due > b.due;
}

}  // namespace

void DeadlineQueue::Push(const Entry& entry) {
  heap_.push_back(entry);
  std::push_heap(heap_.begin(), heap_.end(), Later<Entry>);
  // Stale entries stay until they reach the top; should they pile up, they go in one pass.
  if (heap_.size() > 2 * due_.size() + 64) {
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(),
                               [this](const Entry& e) {
                                 const auto it = due_.find(e.key);
                                 return it == due_.end() || it->second != e.due;
                               }),
                heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), Later<Entry>);
  }
}

void DeadlineQueue::Schedule(Key key, std::int64_t due) {
  const auto [it, added] = due_.try_emplace(key, due);
  if (!added) {
    if (it->second <= due) return;
    it->second = due;
  }
  Push(Entry{due, key});
}

void DeadlineQueue::Remove(Key key) { due_.erase(key); }

void DeadlineQueue::DropStale() {
  while (!heap_.empty()) {
    const Entry& top = heap_.front();
    const auto it = due_.find(top.key);
    if (it != due_.end() && it->second == top.due) return;
    std::pop_heap(heap_.begin(), heap_.end(), Later<Entry>);
    heap_.pop_back();
  }
}

std::int64_t DeadlineQueue::NextDue() {
  DropStale();
  return heap_.empty() ? NONE : heap_.front().due;
}

void DeadlineQueue::TakeDue(std::int64_t now, std::vector<Key>* due) {
  due->clear();
  if (now < latest_now_) {
    // The clock went back: whatever each key waits for may be due by now.
    std::vector<Entry> all;
    for (const auto& [key, when] : due_) all.push_back(Entry{when, key});
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.due < b.due; });
    for (const Entry& e : all) due->push_back(e.key);
    due_.clear();
    heap_.clear();
  } else {
    for (DropStale(); !heap_.empty() && heap_.front().due <= now; DropStale()) {
      due->push_back(heap_.front().key);
      due_.erase(heap_.front().key);
      std::pop_heap(heap_.begin(), heap_.end(), Later<Entry>);
      heap_.pop_back();
    }
  }
  latest_now_ = now;
}

void DeadlineQueue::RunDue(std::int64_t now, const std::function<std::int64_t(Key key)>& look) {
  TakeDue(now, &taken_);
  for (const Key key : taken_) {
    const std::int64_t later = look(key);
    if (later >= 0) Schedule(key, now + later);
  }
}
