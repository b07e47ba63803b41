// SPDX-License-Identifier: GPL-3.0-or-later
// One discovered device and the merge of a search reply into the device table.
// Plain data and functions: no window, so the merge can be tested without a display.
#pragma once

#include <cstdint>
#include <string>

#include "net/packet.h"

constexpr int MAX_DEVICES = 256;

// Bits of DeviceMerge::changed: one per table column whose text must be rewritten.
constexpr unsigned CELL_ALIAS = 1u << 0;    // column 0
constexpr unsigned CELL_IP = 1u << 1;       // column 1
constexpr unsigned CELL_MAC = 1u << 2;      // column 2, only for a new row
constexpr unsigned CELL_VERSION = 1u << 3;  // column 3

struct DeviceRecord {
  std::uint8_t uid[12] = {};
  std::uint8_t mac[6] = {};
  std::uint8_t dev_token[6] = {};
  std::string alias;  // UTF-8
  std::string ip;     // "%u.%u.%u.%u"
  std::uint8_t version[2] = {0xFF, 0xFF};

  // Where and when it last answered, set by the engine.
  unsigned arrival_ifindex = 0;         // kernel index of the interface the reply came in on
  int interface = -1;                   // item of the engine's interface set, -1 when unknown
  std::uint64_t last_answer_search = 0;  // searches the engine had sent when it answered
  std::int64_t last_answer_us = 0;       // MonotonicMicroseconds() of that answer
};

// CLOCK_MONOTONIC in microseconds: the clock of last_answer_us.
std::int64_t MonotonicMicroseconds();

struct DeviceMerge {
  int index;         // record used, -1 when the table is full and the device is new
  bool added;        // a new record was taken into use (a row must be appended)
  unsigned changed;  // CELL_* bits of the cells whose text changed
};

// Merges one search reply (cmd 0x84) into devices[0 .. device_count-1], appending a record for a
// new MAC while fewer than MAX_DEVICES are in use. Writes byte 69 of the reply (alias terminator).
// On the thread that owns the table (the engine's owner).
DeviceMerge MergeSearchReply(DeviceRecord* devices, int& device_count, NetPacket& reply);

// "02:77:00:00:00:01"
std::string MacText(const std::uint8_t mac[6]);

// Texts of the table cells of a record.
std::string DeviceMacText(const DeviceRecord& record);
std::string DeviceVersionText(const DeviceRecord& record);
