/*
 * Holds one device's MAC and token under a lock and tells whether a reply carries both, so a
 * comparison never pairs the MAC of one Set with the token of another.
 */
#include "device/command_target.h"

#include <cstring>

void CommandTarget::Set(const std::uint8_t mac[NET_MAC_SIZE], const std::uint8_t token[NET_TOKEN_SIZE]) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(mac_, mac, sizeof mac_);
  std::memcpy(token_, token, sizeof token_);
  set_ = true;
}

bool CommandTarget::Matches(const NetPacket& packet) const { return Matches(packet.dev_mac, packet.dev_token); }

bool CommandTarget::Matches(const std::uint8_t mac[NET_MAC_SIZE], const std::uint8_t token[NET_TOKEN_SIZE]) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_ && std::memcmp(mac, mac_, sizeof mac_) == 0 && std::memcmp(token, token_, sizeof token_) == 0;
}
