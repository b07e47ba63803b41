// SPDX-License-Identifier: GPL-3.0-or-later
// A watched network of the test's own, behind the engine's real device table: each round a list of
// search answers, merged into the table as the engine merges them (a full table leaves new MACs out,
// a MAC that answers twice in one search from two addresses is two devices), each handed to the
// watcher's rounds with its time on a clock of the test's. A stop can come in the middle of a round's
// answers, as a signal does; the answers after it are still delivered, as the engine's hand-off
// delivers what it holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/addresses.h"
#include "device/device_record.h"
#include "fleet/watch_rounds.h"
#include "net/packet.h"

namespace watchtest {

constexpr std::int64_t SECOND = 1000000;

struct Answer {
  MacAddress mac{};
  std::uint8_t token = 0;  // last byte of the token; the rest fixed
  Ipv4Address ip{};
  std::string alias;  // ASCII
};

// Device k of a family: 02:FF:ff:kk:kk:kk (family 0 for real devices, others for forged ones).
inline MacAddress FamilyMac(int family, int k) {
  return MacAddress{0x02, 0xFF, static_cast<std::uint8_t>(family), static_cast<std::uint8_t>(k >> 16),
                    static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
}
inline Ipv4Address Ip(int a, int b, int c, int d) {
  return Ipv4Address{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                     static_cast<std::uint8_t>(d)};
}

inline NetPacket SearchReply(const Answer& answer) {
  NetPacket packet{};
  SetPacketCmd(&packet, REPLY_SEARCH);
  std::memcpy(packet.dev_mac, answer.mac.data(), NET_MAC_SIZE);
  const std::uint8_t token[NET_TOKEN_SIZE] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, answer.token};
  std::memcpy(packet.dev_token, token, NET_TOKEN_SIZE);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&packet);
  std::memcpy(bytes + SEARCH_IP_OFFSET, answer.ip.data(), 4);
  std::memcpy(bytes + SEARCH_ALIAS_OFFSET, answer.alias.data(), std::min(answer.alias.size(), SEARCH_ALIAS_SIZE - 1));
  bytes[SEARCH_VERSION_OFFSET] = 1;
  bytes[SEARCH_VERSION_OFFSET + 1] = 3;
  return packet;
}

class ScriptedNetwork final : public WatchSource {
 public:
  using Round = std::vector<Answer>;

  // Rounds run one after the other, one a second; after the last the run is stopped.
  ScriptedNetwork(int capacity, std::vector<Round> rounds) : table_(capacity), rounds_(std::move(rounds)) {}

  // A stop once `answers` answers of round `round` have been handed over (0: before the first).
  void StopDuring(std::size_t round, std::size_t answers) {
    stop_round_ = round;
    stop_answers_ = answers;
  }
  // Called after every round's answers, with the round's number.
  std::function<void(std::size_t round)> after_round;

  std::int64_t Now() override { return now_; }
  bool StopAsked() override { return stopped_; }
  void SearchOnce(std::int64_t until_us, const Answered& answered) override {
    if (played_ == rounds_.size()) {
      stopped_ = true;
      return;
    }
    ++searches_;
    const Round& round = rounds_[played_];
    for (std::size_t i = 0; i < round.size(); ++i) {
      if (played_ == stop_round_ && i == stop_answers_) stopped_ = true;
      NetPacket packet = SearchReply(round[i]);
      const DeviceMerge merge = table_.Merge(packet, searches_);
      if (merge.index < 0) continue;
      DeviceRecord& record = table_[merge.index];
      record.last_answer_search = searches_;
      record.last_answer_us = now_ + static_cast<std::int64_t>(i) + 1;
      const DeviceSighting sighting{DeviceMacText(record), record.ip, record.alias, DeviceVersionText(record),
                                    "eth0", record.shared_mac, record.other_ip};
      ++handed_;
      if (stopped_) ++handed_after_stop_;
      answered(sighting, record.last_answer_us);
    }
    if (played_ == stop_round_ && stop_answers_ >= round.size()) stopped_ = true;
    if (after_round) after_round(played_);
    ++played_;
    now_ = until_us;
  }
  std::size_t TakeLeftOut() override { return table_.TakeLeftOut(); }
  void Forget(const std::vector<std::string>& macs) override {
    std::vector<MacAddress> parsed(macs.size());
    for (std::size_t i = 0; i < macs.size(); ++i) ParseMac(macs[i], &parsed[i]);
    table_.Forget(parsed);
  }

  const DeviceTable& table() const { return table_; }
  std::size_t played() const { return played_; }
  std::size_t handed() const { return handed_; }
  std::size_t handed_after_stop() const { return handed_after_stop_; }

 private:
  DeviceTable table_;
  std::vector<Round> rounds_;
  std::size_t played_ = 0;
  std::uint64_t searches_ = 0;
  std::int64_t now_ = 0;
  bool stopped_ = false;
  std::size_t stop_round_ = static_cast<std::size_t>(-1);
  std::size_t stop_answers_ = 0;
  std::size_t handed_ = 0;
  std::size_t handed_after_stop_ = 0;
};

}  // namespace watchtest
