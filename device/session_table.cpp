// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/session_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

CommandSession* SessionTable::Routes::Find(std::uint32_t id) const {
  const auto it = by_id.find(id);
  return it != by_id.end() ? it->second.get() : nullptr;
}

CommandSession* SessionTable::Routes::Owner(const NetPacket& packet) const {
  MacAddress mac;
  std::memcpy(mac.data(), packet.dev_mac, mac.size());
  const auto it = by_mac.find(mac);
  // The session's own look at MAC and token: its device may have changed since it claimed it.
  return it != by_mac.end() && it->second->Owns(packet) ? it->second.get() : nullptr;
}

SessionTable::SessionTable() : routes_(std::make_shared<const Routes>()) {}

void SessionTable::Publish(List sessions) {
  auto routes = std::make_shared<Routes>();
  routes->sessions = std::move(sessions);
  for (const auto& session : routes->sessions) routes->by_id.emplace(session->id(), session);
  for (const auto& [id, mac] : claims_) {
    const auto it = routes->by_id.find(id);
    if (it != routes->by_id.end()) routes->by_mac.emplace(mac, it->second);
  }
  routes_ = std::move(routes);
  version_.fetch_add(1);
}

std::shared_ptr<CommandSession> SessionTable::Open(SessionDelivery delivery, SessionLinks links) {
  links.claim = [this](std::uint32_t id, const MacAddress& mac) { return Claim(id, mac); };
  links.release = [this](std::uint32_t id) { Release(id); };
  links.transfer_started = [this](std::uint32_t id) { TransferStarted(id); };
  std::lock_guard<std::mutex> lock(mutex_);
  auto session = std::make_shared<CommandSession>(next_id_++, delivery, std::move(links));
  List sessions = routes_->sessions;
  sessions.push_back(session);
  Publish(std::move(sessions));
  return session;
}

void SessionTable::Close(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  List sessions = routes_->sessions;
  sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [id](const auto& s) { return s->id() == id; }),
                 sessions.end());
  claims_.erase(id);
  Publish(std::move(sessions));
}

std::shared_ptr<const SessionTable::List> SessionTable::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The list lives as long as the routes it belongs to.
  return std::shared_ptr<const List>(routes_, &routes_->sessions);
}

std::shared_ptr<const SessionTable::Routes> SessionTable::CurrentRoutes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return routes_;
}

std::shared_ptr<CommandSession> SessionTable::Find(std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = routes_->by_id.find(id);
  return it != routes_->by_id.end() ? it->second : nullptr;
}

bool SessionTable::Claim(std::uint32_t id, const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (routes_->by_id.count(id) == 0) return false;
  for (const auto& [other, claimed] : claims_) {
    if (other != id && claimed == mac) return false;
  }
  const auto it = claims_.find(id);
  if (it != claims_.end() && it->second == mac) return true;
  claims_[id] = mac;
  Publish(routes_->sessions);
  return true;
}

void SessionTable::Release(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (claims_.erase(id) != 0) Publish(routes_->sessions);
}

void SessionTable::TransferStarted(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_.push_back(id);
  any_started_.store(true);
}

void SessionTable::TakeStartedTransfers(std::vector<std::uint32_t>* ids) {
  ids->clear();
  if (!any_started_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ids->swap(started_);
  any_started_.store(false);
}
