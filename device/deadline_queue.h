// SPDX-License-Identifier: GPL-3.0-or-later
// When each running transfer must next be looked at: one due time per key, in milliseconds of one
// clock, kept in a heap so that the receiver finds the earliest in O(1) and takes those due in
// O(log n) each, instead of asking every transfer on every pass.
//
// A due time may be early: the one looked at says when it is really due and is scheduled again.
// So a transfer whose acknowledgement moved its time later needs no update, and an entry is only
// ever replaced by an earlier one. A clock that goes back makes every key due at once, as a pass
// over all of them would.
//
// Threads: one (the receiver thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

class DeadlineQueue {
 public:
  using Key = std::uint32_t;
  static constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max();

  // key is due at `due` at the latest: a later time than the one it has changes nothing.
  void Schedule(Key key, std::int64_t due);
  void Remove(Key key);
  bool Has(Key key) const { return due_.count(key) != 0; }
  std::size_t size() const { return due_.size(); }
  // The earliest due time, NONE when no key waits.
  std::int64_t NextDue();
  // Takes out every key due at `now`, earliest first; all of them when now is before a time given
  // here before (the clock went back).
  void TakeDue(std::int64_t now, std::vector<Key>* due);
  // Takes out what is due at `now` and asks `look` about each: it returns how many milliseconds
  // later the key is due again, or a negative number when it is done. Keys scheduled from inside
  // `look` keep the earlier of the two times.
  void RunDue(std::int64_t now, const std::function<std::int64_t(Key key)>& look);

 private:
  struct Entry {
    std::int64_t due;
    Key key;
  };
  void Push(const Entry& entry);
  // Drops entries at the top that no longer hold their key's time.
  void DropStale();

  std::vector<Entry> heap_;                    // earliest first; may hold stale entries
  std::unordered_map<Key, std::int64_t> due_;  // each key's time
  std::int64_t latest_now_ = std::numeric_limits<std::int64_t>::min();
  std::vector<Key> taken_;  // RunDue's, kept for its capacity
};
