// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/device_record.h"

#include <time.h>

#include <algorithm>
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

int DeviceTable::Find(const MacAddress& mac) const {
  const auto found = index_.find(mac);
  return found == index_.end() ? -1 : found->second;
}

void DeviceTable::Clear() {
  records_.clear();
  index_.clear();
  left_out_.clear();
}

std::size_t DeviceTable::TakeLeftOut() {
  const std::size_t count = left_out_.size();
  left_out_.clear();
  return count;
}

void DeviceTable::Forget(const std::vector<MacAddress>& macs) {
  bool any = false;
  for (const MacAddress& mac : macs) any = index_.erase(mac) != 0 || any;
  if (!any) return;
  // Moved within the room set aside, so the records still never leave it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (index_.count(records_[i].mac) == 0) continue;
    if (kept != i) records_[kept] = std::move(records_[i]);
    index_[records_[kept].mac] = static_cast<int>(kept);
    ++kept;
  }
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(kept), records_.end());
}

DeviceMerge DeviceTable::Merge(NetPacket& reply, std::uint64_t search) {
  DeviceMerge merge{-1, false, 0};
  MacAddress mac;
  std::memcpy(mac.data(), reply.dev_mac, mac.size());
  merge.index = Find(mac);
  if (merge.index < 0) {
    const bool room = size() < capacity_ || (kept_.count(mac) != 0 && records_.size() < records_.capacity());
    if (!room) {
      if (left_out_.size() < LEFT_OUT_REMEMBERED) left_out_.insert(mac);
      return merge;
    }
    merge.index = size();
    merge.added = true;
    merge.changed |= CELL_MAC;
    DeviceRecord& fresh = records_.emplace_back();
    fresh.mac = mac;
    std::memcpy(fresh.version, NO_VERSION, sizeof fresh.version);
    index_.emplace(mac, merge.index);
    left_out_.erase(mac);
  }

  DeviceRecord& record = (*this)[merge.index];
  std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(&reply);
  std::string ip;
  const std::uint8_t* octets = bytes + SEARCH_IP_OFFSET;
  StringFormat(ip, "%u.%u.%u.%u", static_cast<unsigned>(octets[0]), static_cast<unsigned>(octets[1]),
               static_cast<unsigned>(octets[2]), static_cast<unsigned>(octets[3]));
  DeviceToken token;
  std::memcpy(token.data(), reply.dev_token, token.size());
  // One device answers one search once (or twice, alike); another address or token within the same
  // search is a second device with the same MAC, and so is a token that goes back to the one before:
  // two devices answering by turns, in whatever order their answers come.
  const bool within_one_search = search != 0 && record.last_answer_search == search;
  const bool token_back = record.token_changed && token != record.dev_token && token == record.previous_token;
  if (!merge.added && ((within_one_search && (ip != record.ip || token != record.dev_token)) || token_back)) {
    record.shared_mac = true;
    record.other_ip = record.ip;
  }
  if (!merge.added && token != record.dev_token) {
    record.previous_token = record.dev_token;
    record.token_changed = true;
  } else if (!merge.added) {
    record.repeat_answer_search = search;
  }
  record.dev_token = token;
  std::memcpy(record.uid, bytes + SEARCH_UID_OFFSET, sizeof record.uid);

  if (ip != record.ip) {
    record.ip = ip;
    merge.changed |= CELL_IP;
  }
  if (record.shared_mac) {
    for (const std::string* heard : {&record.other_ip, &record.ip}) {
      std::vector<std::string>& kept = record.shared_ips;
      if (kept.size() < SHARED_ADDRESSES_KEPT && std::find(kept.begin(), kept.end(), *heard) == kept.end()) {
        kept.push_back(*heard);
      }
    }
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

std::string DeviceMacText(const DeviceRecord& record) { return MacText(record.mac); }

std::string DeviceVersionText(const DeviceRecord& record) {
  std::string text;
  StringFormat(text, "%d.%d", record.version[0] + 1, static_cast<int>(record.version[1]));
  return text;
}
