// The device that the last command or transfer went to. Replies from any other device are not
// answers. Set on the owner's thread; the receiver also reads it, to tell whose replies failed to open.
#pragma once

#include <cstdint>
#include <mutex>

#include "net/packet.h"

class CommandTarget {
 public:
  void Set(const std::uint8_t mac[NET_MAC_SIZE], const std::uint8_t token[NET_TOKEN_SIZE]);
  // False until the first Set: no reply matches before the first command.
  bool Matches(const NetPacket& packet) const;
  bool Matches(const std::uint8_t mac[NET_MAC_SIZE], const std::uint8_t token[NET_TOKEN_SIZE]) const;

 private:
  mutable std::mutex mutex_;
  std::uint8_t mac_[NET_MAC_SIZE] = {};
  std::uint8_t token_[NET_TOKEN_SIZE] = {};
  bool set_ = false;
};
