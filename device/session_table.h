// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's open sessions: the list the receiver thread routes replies through and drives
// transfers from, and the claims that keep each device to one session.
//
// Threads: any. The list is published whole (copy on change), so the receiver takes it once per pass
// without holding a lock while it works, and a closed session lives on until the pass lets go of it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "device/command_session.h"

class SessionTable {
 public:
  using List = std::vector<std::shared_ptr<CommandSession>>;

  SessionTable();

  // A new session with links (its claims go through this table).
  std::shared_ptr<CommandSession> Open(SessionDelivery delivery, SessionLinks links);
  // Takes the session out of the list and frees its device.
  void Close(std::uint32_t id);
  std::shared_ptr<const List> Snapshot() const;
  // The open session with this id, or null.
  std::shared_ptr<CommandSession> Find(std::uint32_t id) const;
  // Gives the device to session id unless another open session has it.
  bool Claim(std::uint32_t id, const MacAddress& mac);
  // Session id's device is free for others.
  void Release(std::uint32_t id);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_;
  std::map<std::uint32_t, MacAddress> claims_;
  std::uint32_t next_id_ = 1;
};
