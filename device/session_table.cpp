// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/session_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

// Keeps the open sessions in a list that is replaced, never edited, so a snapshot stays valid
// after the lock is dropped. Device claims sit beside it under the same mutex, one per session id.
// Open ties each session's claim and release links back to this table.
SessionTable::SessionTable() : list_(std::make_shared<const List>()) {}

std::shared_ptr<CommandSession> SessionTable::Open(SessionDelivery delivery, SessionLinks links) {
  // Both links capture this table, so it must outlive every call made through them.
  links.claim = [this](std::uint32_t id, const MacAddress& mac) { return Claim(id, mac); };
  links.release = [this](std::uint32_t id) { Release(id); };
  std::lock_guard<std::mutex> lock(mutex_);
  // The constructor runs under mutex_, so it must not call either link: Claim and Release lock the
  // same non-recursive mutex.
  auto session = std::make_shared<CommandSession>(next_id_++, delivery, std::move(links));
  auto list = std::make_shared<List>(*list_);
  list->push_back(session);
  list_ = std::move(list);
  return session;
}

void SessionTable::Close(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto list = std::make_shared<List>(*list_);
  list->erase(std::remove_if(list->begin(), list->end(), [id](const auto& s) { return s->id() == id; }), list->end());
  list_ = std::move(list);
  claims_.erase(id);
}

std::shared_ptr<const SessionTable::List> SessionTable::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

std::shared_ptr<CommandSession> SessionTable::Find(std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& session : *list_) {
    if (session->id() == id) return session;
  }
  return nullptr;
}

bool SessionTable::Claim(std::uint32_t id, const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool open = std::any_of(list_->begin(), list_->end(), [id](const auto& s) { return s->id() == id; });
  // Close has already erased this id's claim; a late one could keep the device from other
  // sessions.
  if (!open) return false;
  for (const auto& [other, claimed] : claims_) {
    if (other != id && claimed == mac) return false;
  }
  claims_[id] = mac;
  return true;
}

void SessionTable::Release(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  claims_.erase(id);
}
