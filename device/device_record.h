// SPDX-License-Identifier: GPL-3.0-or-later
// One discovered device and the merge of a search reply into the device table.
// Plain data and functions: no window, so the merge can be tested without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <map>
#include <set>
#include <string>

#include "base/addresses.h"
#include "net/packet.h"

// Bits of DeviceMerge::changed: one per table column whose text must be rewritten.
constexpr unsigned CELL_ALIAS = 1u << 0;    // column 0
constexpr unsigned CELL_IP = 1u << 1;       // column 1
constexpr unsigned CELL_MAC = 1u << 2;      // column 2, only for a new row
constexpr unsigned CELL_VERSION = 1u << 3;  // column 3

struct DeviceRecord {
  std::uint8_t uid[12] = {};
  MacAddress mac{};
  DeviceToken dev_token{};
  std::string alias;  // UTF-8
  std::string ip;     // "%u.%u.%u.%u"
  std::uint8_t version[2] = {0xFF, 0xFF};

  // Where and when it last answered, set by the engine.
  unsigned arrival_ifindex = 0;         // kernel index of the interface the reply came in on
  int interface = -1;                   // item of the engine's interface set, -1 when unknown
  std::uint64_t last_answer_search = 0;  // searches the engine had sent when it answered
  std::int64_t last_answer_us = 0;       // MonotonicMicroseconds() of that answer
  // The search of its latest answer that carried the token of the answer before it: the same device
  // heard twice. An answer of another device behind this MAC that arrives only after a new search has
  // left counts against that search too, but it carries another token, so it never confirms.
  std::uint64_t repeat_answer_search = 0;

  // Two devices answer with this MAC: within one search it answered from two addresses or with two
  // tokens, or its token went back to the one before (one device's token changes only once, with a
  // reboot). A command by MAC could reach either; `other_ip` is the address it answered from before.
  bool shared_mac = false;
  std::string other_ip;
  // Every address answers of this MAC came from since two devices were heard behind it (at most
  // SHARED_ADDRESSES_KEPT): each is some device's, however many there are.
  std::vector<std::string> shared_ips;
  DeviceToken previous_token{};  // the token before dev_token, once it changed
  bool token_changed = false;
};

// Addresses of a shared MAC remembered at most, so that forged answers cost bounded memory.
constexpr std::size_t SHARED_ADDRESSES_KEPT = 16;

// CLOCK_MONOTONIC in microseconds: the clock of last_answer_us.
std::int64_t MonotonicMicroseconds();

struct DeviceMerge {
  int index;         // record used, -1 when the table is full and the device is new
  bool added;        // a new record was taken into use (a row must be appended)
  unsigned changed;  // CELL_* bits of the cells whose text changed
};

// The device table: a record for every device that answered a search, in the order they first
// answered. It holds at most `capacity` devices, the owner's choice (a window's rows, or thousands for
// a tool without one), but for the MACs its owner keeps: those are taken whatever it holds (up to as
// many again), so that devices a command names cannot be crowded out by others. The records lie one
// after the other (data()) and never move once taken: their room is set aside at the start.
// On the thread that owns the table (the engine's owner).
class DeviceTable {
 public:
  explicit DeviceTable(int capacity) : capacity_(capacity) {
    records_.reserve(static_cast<std::size_t>(2 * (capacity > 0 ? capacity : 0)));
  }

  int capacity() const { return capacity_; }
  int size() const { return static_cast<int>(records_.size()); }
  const DeviceRecord& operator[](int index) const { return records_[static_cast<std::size_t>(index)]; }
  // Records 0 .. size()-1 one after the other.
  const DeviceRecord* data() const { return records_.data(); }
  DeviceRecord& operator[](int index) { return records_[static_cast<std::size_t>(index)]; }
  // Index of the record with this MAC, or -1.
  int Find(const MacAddress& mac) const;

  // Merges one search reply (cmd 0x84), appending a record for a new MAC while the table has room
  // (or the MAC is kept). Writes byte 69 of the reply (alias terminator). search: the searches sent
  // so far; a known MAC that answers again before the next search, from another address or with
  // another token, is two devices (DeviceRecord::shared_mac).
  DeviceMerge Merge(NetPacket& reply, std::uint64_t search = 0);
  // A device whose replies are taken however full the table is.
  void Keep(const MacAddress& mac) { kept_.insert(mac); }
  // Devices that answered but found the table full, since the last Clear (counted up to a bound,
  // so that forged replies cannot grow it without end).
  std::size_t left_out() const { return left_out_.size(); }
  // The same, since the last call, and counting starts afresh: for an owner that reports it per round.
  std::size_t TakeLeftOut();
  // Empties the table; kept MACs stay kept.
  void Clear();
  // Takes these devices out of the table, making room for others. The records after them move up:
  // like Clear, it ends every index and reference into the table. Kept MACs stay kept.
  void Forget(const std::vector<MacAddress>& macs);

  // Left-out devices remembered at most, so that a flood of forged MACs costs bounded memory.
  static constexpr std::size_t LEFT_OUT_REMEMBERED = 65536;

 private:
  const int capacity_;
  std::vector<DeviceRecord> records_;  // never grows past the room set aside: records never move
  std::map<MacAddress, int> index_;
  std::set<MacAddress> kept_;
  std::set<MacAddress> left_out_;
};

// "02:77:00:00:00:01"
std::string DeviceMacText(const DeviceRecord& record);
std::string DeviceVersionText(const DeviceRecord& record);
