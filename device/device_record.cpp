// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/device_record.h"

#include <time.h>

#include <cstring>

#include "base/string_format.h"
#include "base/text_encoding.h"

namespace {

const std::uint8_t NO_VERSION[2] = {0xFF, 0xFF};

}  // namespace

std::int64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

DeviceMerge MergeSearchReply(DeviceRecord* devices, int& device_count, NetPacket& reply) {
  DeviceMerge merge{-1, false, 0};
  for (int i = 0; i < device_count; ++i) {
    if (std::memcmp(devices[i].mac, reply.dev_mac, sizeof devices[i].mac) == 0) {
      merge.index = i;
      break;
    }
  }
  if (merge.index < 0) {
    if (device_count >= MAX_DEVICES) return merge;
    merge.index = device_count++;
    merge.added = true;
    merge.changed |= CELL_MAC;
    DeviceRecord& fresh = devices[merge.index];
    fresh.ip.clear();
    fresh.alias.clear();
    std::memcpy(fresh.version, NO_VERSION, sizeof fresh.version);
  }

  DeviceRecord& record = devices[merge.index];
  std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(&reply);
  std::memcpy(record.mac, reply.dev_mac, sizeof record.mac);
  std::memcpy(record.dev_token, reply.dev_token, sizeof record.dev_token);
  std::memcpy(record.uid, bytes + SEARCH_UID_OFFSET, sizeof record.uid);

  std::string ip;
  const std::uint8_t* octets = bytes + SEARCH_IP_OFFSET;
  StringFormat(ip, "%u.%u.%u.%u", static_cast<unsigned>(octets[0]), static_cast<unsigned>(octets[1]),
               static_cast<unsigned>(octets[2]), static_cast<unsigned>(octets[3]));
  if (ip != record.ip) {
    record.ip = ip;
    merge.changed |= CELL_IP;
  }

  // A device may fill the whole alias field; the last byte is sacrificed as terminator.
  bytes[SEARCH_ALIAS_OFFSET + SEARCH_ALIAS_SIZE - 1] = 0;
  std::string alias = ToUtf8(reinterpret_cast<const char*>(bytes + SEARCH_ALIAS_OFFSET));
  if (alias != record.alias) {
    record.alias = alias;
    merge.changed |= CELL_ALIAS;
  }

  const std::uint8_t* version = bytes + SEARCH_VERSION_OFFSET;
  if (version[0] != record.version[0] || version[1] != record.version[1]) {
    record.version[0] = version[0];
    record.version[1] = version[1];
    merge.changed |= CELL_VERSION;
  }
  return merge;
}

std::string MacText(const std::uint8_t mac[6]) {
  std::string text;
  StringFormat(text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string DeviceMacText(const DeviceRecord& record) { return MacText(record.mac); }

std::string DeviceVersionText(const DeviceRecord& record) {
  std::string text;
  StringFormat(text, "%d.%d", record.version[0] + 1, static_cast<int>(record.version[1]));
  return text;
}
