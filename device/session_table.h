// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's open sessions: the routes the receiver thread takes replies and transfers through (each
// session by its id, and each claimed device by its MAC), the claims that keep each device to one
// session, and the transfers started since the receiver last looked.
//
// Threads: any. The routes are published whole (copy on change) with a version that changes with
// them, so the receiver takes them only when they changed, without holding a lock while it works, and
// a closed session lives on until the receiver lets go of it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "device/command_session.h"

struct MacHash {
  std::size_t operator()(const MacAddress& mac) const {
    std::uint64_t value = 0;
    for (std::uint8_t byte : mac) value = value << 8 | byte;
    // The low bytes differ from device to device; mixed so that the buckets' low bits do too.
    return static_cast<std::size_t>(value * 0x9E3779B97F4A7C15ull >> 16);
  }
};

class SessionTable {
 public:
  using List = std::vector<std::shared_ptr<CommandSession>>;
  // One published state of the table.
  struct Routes {
    List sessions;  // in the order they were opened
    std::unordered_map<std::uint32_t, std::shared_ptr<CommandSession>> by_id;
    // The session that has claimed each device. A reply goes to its MAC's session alone, which then
    // checks the token (two devices behind one MAC are told apart by it).
    std::unordered_map<MacAddress, std::shared_ptr<CommandSession>, MacHash> by_mac;

    CommandSession* Find(std::uint32_t id) const;
    // The session whose device sent packet (MAC and token), or null.
    CommandSession* Owner(const NetPacket& packet) const;
  };

  SessionTable();

  // A new session with links (its claims and transfers go through this table).
  std::shared_ptr<CommandSession> Open(SessionDelivery delivery, SessionLinks links);
  // Takes the session out of the routes and frees its device.
  void Close(std::uint32_t id);
  std::shared_ptr<const List> Snapshot() const;
  std::shared_ptr<const Routes> CurrentRoutes() const;
  // Changes whenever the routes do: the receiver takes them again only then.
  std::uint64_t version() const { return version_.load(); }
  // The open session with this id, or null.
  std::shared_ptr<CommandSession> Find(std::uint32_t id) const;
  // Gives the device to session id unless another open session has it.
  bool Claim(std::uint32_t id, const MacAddress& mac);
  // Session id's device is free for others.
  void Release(std::uint32_t id);

  // Any thread: session id's transfer has started.
  void TransferStarted(std::uint32_t id);
  // Receiver thread: the sessions whose transfers started since the last call, in that order.
  void TakeStartedTransfers(std::vector<std::uint32_t>* ids);

 private:
  // Under mutex_: publishes routes made of `sessions` and claims_.
  void Publish(List sessions);

  mutable std::mutex mutex_;
  std::shared_ptr<const Routes> routes_;
  std::atomic<std::uint64_t> version_{0};
  std::map<std::uint32_t, MacAddress> claims_;
  std::uint32_t next_id_ = 1;
  std::vector<std::uint32_t> started_;  // guarded by mutex_
  std::atomic<bool> any_started_{false};
};
