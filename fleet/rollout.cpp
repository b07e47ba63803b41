// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/rollout.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "base/secure_wipe.h"

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Ipv4Address AddressOf(const std::uint8_t bytes[4]) {
  Ipv4Address address;
  std::memcpy(address.data(), bytes, 4);
  return address;
}

}  // namespace

std::vector<FleetStep> RolloutRow::planned_steps() const {
  std::vector<FleetStep> steps;
  if (row->has_uri) steps.push_back(FleetStep::URI);
  if (row->has_new_password) steps.push_back(FleetStep::NEW_PASSWORD);
  if (row->write_files) steps.push_back(FleetStep::WRITE_FILES);
  if (row->reboot) steps.push_back(FleetStep::REBOOT);
  return steps;
}

Rollout::Rollout(const std::vector<PlanRow>& rows, std::string global_password, RolloutSettings settings)
    : plan_(rows),
      global_password_(std::move(global_password)),
      settings_(std::move(settings)),
      states_(rows.size()),
      waits_for_(rows.size(), NONE),
      moves_(rows.size(), -1) {
  for (std::size_t i = 0; i < rows.size(); ++i) states_[i].row = &rows[i];
}

Rollout::~Rollout() { WipeString(global_password_); }

const std::string& Rollout::PasswordOf(const RolloutRow& state) const {
  return state.row->has_password ? state.row->password.text() : global_password_;
}

void Rollout::Locate(const DeviceEngine& engine, const std::vector<int>& answering) {
  known_.clear();
  for (int index : answering) {
    const DeviceRecord& record = engine.device(index);
    KnownDevice device;
    device.mac = record.mac;
    if (ParseIpv4(record.ip, &device.ip)) known_.push_back(device);
    for (RolloutRow& state : states_) {
      if (state.row->mac != record.mac) continue;
      state.index = index;
      state.device = record;
    }
  }
}

std::vector<DeviceRecord> Rollout::ReadDevices(std::vector<std::size_t>* rows) const {
  std::vector<DeviceRecord> devices;
  rows->clear();
  for (std::size_t i = 0; i < states_.size(); ++i) {
    // Two devices answer with its MAC: a command could reach either, so none is sent.
    if (!states_[i].found() || states_[i].device.shared_mac) continue;
    rows->push_back(i);
    devices.push_back(states_[i].device);
  }
  return devices;
}

// The row's device read, and its new configuration made. On the row's job thread.
void Rollout::ReadRow(std::size_t row, DeviceLink& link) {
  RolloutRow& state = states_[row];
  const Clock::time_point start = Clock::now();
  link.SetPassword(PasswordOf(state));
  state.read_began = true;
  link.Step(FleetStep::READ);
  state.read = link.ReadConfig(&state.before, settings_.command_ms);
  state.seconds = SecondsSince(start);
  if (!state.was_read()) return;
  state.after = WritableBlock(state.before);
  for (const FieldChange& change : state.row->changes) ApplyChange(change, state.after);
}

bool Rollout::Check() {
  // A planned device that will move away frees its address, but only once it has: a row that takes
  // it waits for that move. Devices that will not move (or whose rows cannot run) keep theirs.
  std::vector<KnownDevice> obstacles;
  for (const KnownDevice& device : known_) {
    const auto mover = std::find_if(states_.begin(), states_.end(), [&](const RolloutRow& state) {
      return state.row->mac == device.mac && ChangesIp(state.row->changes) && state.was_read();
    });
    if (mover == states_.end()) obstacles.push_back(device);
  }
  for (RolloutRow& state : states_) {
    if (!state.was_read()) continue;
    state.problems = CheckConfigChange(state.before, state.after, state.row->mac, obstacles);
  }
  // Who waits for whom; a row read whose address another row's device gives up.
  std::fill(waits_for_.begin(), waits_for_.end(), NONE);
  for (std::size_t r = 0; r < states_.size(); ++r) {
    RolloutRow& taker = states_[r];
    if (!taker.was_read() || !ChangesIp(taker.row->changes)) continue;
    const Ipv4Address wanted = AddressOf(taker.after.device_ip);
    for (std::size_t f = 0; f < states_.size(); ++f) {
      const RolloutRow& freer = states_[f];
      if (f == r || !freer.was_read() || !ChangesIp(freer.row->changes)) continue;
      if (AddressOf(freer.before.device_ip) == wanted && AddressOf(freer.after.device_ip) != wanted) {
        waits_for_[r] = f;
      }
    }
  }
  // A chain that comes back to itself (two devices swapping addresses) can never go one after the
  // other without two devices on one address on the way: the guard rail holds it back.
  for (std::size_t r = 0; r < states_.size(); ++r) {
    std::size_t at = waits_for_[r];
    for (std::size_t steps = 0; at != NONE && steps <= states_.size(); ++steps) {
      if (at == r) {
        ConfigProblem problem = {};
        problem.kind = ConfigProblem::ADDRESS_TAKEN;
        problem.ip = AddressOf(states_[r].after.device_ip);
        problem.other = states_[waits_for_[r]].row->mac;
        states_[r].problems.push_back(problem);
        break;
      }
      at = waits_for_[at];
    }
  }
  for (std::size_t r = 0; r < states_.size(); ++r) {
    const std::size_t f = waits_for_[r];
    // The row it waits for will not run: its device keeps the address.
    if (f != NONE && !states_[f].ready(settings_.force) && states_[r].problems.empty()) {
      ConfigProblem problem = {};
      problem.kind = ConfigProblem::ADDRESS_TAKEN;
      problem.ip = AddressOf(states_[r].after.device_ip);
      problem.other = states_[f].row->mac;
      states_[r].problems.push_back(problem);
    }
  }
  return std::any_of(states_.begin(), states_.end(), [](const RolloutRow& state) { return !state.problems.empty(); });
}

std::vector<DeviceRecord> Rollout::WriteDevices(std::vector<std::size_t>* rows) const {
  rows->clear();
  std::vector<bool> placed(states_.size(), false);
  // Plan order, but a row that frees an address goes before the row that takes it.
  std::function<void(std::size_t, std::size_t)> place = [&](std::size_t r, std::size_t depth) {
    if (placed[r] || depth > states_.size()) return;
    placed[r] = true;
    if (waits_for_[r] != NONE && states_[waits_for_[r]].ready(settings_.force)) place(waits_for_[r], depth + 1);
    rows->push_back(r);
  };
  for (std::size_t r = 0; r < states_.size(); ++r) {
    if (states_[r].ready(settings_.force)) place(r, 0);
  }
  std::vector<DeviceRecord> devices;
  for (std::size_t r : *rows) devices.push_back(states_[r].device);
  return devices;
}

// The row's steps in order: its configuration written and read back, then uri, new-password,
// write-files and reboot. Stops at the first step that fails, and before the next step once the run
// is stopped. On the row's job thread.
void Rollout::WriteRow(std::size_t row, DeviceLink& link) {
  RolloutRow& state = states_[row];
  const PlanRow& plan = *state.row;
  const Clock::time_point start = Clock::now();
  link.SetPassword(PasswordOf(state));

  // Whether the step may begin.
  auto begin = [&](FleetStep step) {
    if (link.stopped()) {
      state.failed = step;
      state.interrupted = true;
      return false;
    }
    state.began = true;
    link.Step(step);
    return true;
  };
  auto end = [&](FleetStep step, bool ok) {
    if (ok) {
      state.done.push_back(step);
    } else {
      state.failed = step;
    }
    return ok;
  };

  bool ok = true;
  const bool moves = ChangesIp(plan.changes);
  if (state.changes_config() && (ok = begin(FleetStep::CONFIG))) {
    // The address it takes is free only once the device that reports it has moved away.
    const Wait wait = waits_for_[row] != NONE && !settings_.force ? WaitForMove(waits_for_[row]) : Wait::GO;
    if (wait != Wait::GO) {
      state.held = wait == Wait::HELD ? RolloutRow::Held::ADDRESS_STILL_HELD : RolloutRow::Held::NONE;
      state.holder = states_[waits_for_[row]].row->mac;
      state.interrupted = wait == Wait::STOPPED;
      ok = end(FleetStep::CONFIG, false);
    } else {
      state.config = WriteAndVerify(link, state.before, state.after, settings_.command_ms, settings_.search_ms);
      if (state.config.written()) state.acknowledged.push_back(FleetStep::CONFIG);
      ok = end(FleetStep::CONFIG, state.config.ok());
    }
  }
  if (moves) MoveEnded(row, ok && !state.interrupted && state.config.written());
  if (ok && plan.has_uri && (ok = begin(FleetStep::URI))) {
    state.uri = link.WriteUri(plan.uri, settings_.command_ms);
    if (Succeeded(state.uri)) state.acknowledged.push_back(FleetStep::URI);
    ok = end(FleetStep::URI, Succeeded(state.uri));
  }
  if (ok && plan.has_new_password && (ok = begin(FleetStep::NEW_PASSWORD))) {
    state.password = ChangePassword(link, plan.new_password.text(), settings_.command_ms);
    if (Succeeded(state.password.write)) state.acknowledged.push_back(FleetStep::NEW_PASSWORD);
    ok = end(FleetStep::NEW_PASSWORD, state.password.ok());
  }
  if (ok && plan.write_files && (ok = begin(FleetStep::WRITE_FILES))) {
    state.files = link.WriteFiles(settings_.image, false);
    if (state.files.done > 0) state.acknowledged.push_back(FleetStep::WRITE_FILES);
    ok = end(FleetStep::WRITE_FILES, state.files.finished);
  }
  if (ok && plan.reboot && (ok = begin(FleetStep::REBOOT))) {
    const Wait wait = AcquireRebootSlot();
    if (wait != Wait::GO) {
      state.held = wait == Wait::HELD   ? RolloutRow::Held::REBOOTS_STOPPED
                   : wait == Wait::FULL ? RolloutRow::Held::ALL_DOWN
                                        : RolloutRow::Held::NONE;
      state.interrupted = wait == Wait::STOPPED;
      end(FleetStep::REBOOT, false);
    } else {
      // Back at the address the plan gave it, when it gave one.
      const std::string ip = moves ? Ipv4Text(state.after.device_ip) : std::string();
      state.reboot = RebootAndReturn(link, ip, settings_.command_ms, settings_.reboot_timeout_ms);
      if (state.reboot.acknowledged()) state.acknowledged.push_back(FleetStep::REBOOT);
      // Not seen back is still down (a wait cut short cannot tell: it counts as down too).
      RebootEnded(!state.reboot.acknowledged() || state.reboot.ok());
      end(FleetStep::REBOOT, state.reboot.ok());
    }
  }
  state.seconds += SecondsSince(start);
}

void Rollout::Finish(const std::vector<std::size_t>& rows, const std::vector<bool>& started) {
  for (std::size_t job = 0; job < rows.size() && job < started.size(); ++job) {
    if (started[job]) continue;
    RolloutRow& state = states_[rows[job]];
    state.interrupted = true;
    state.began = false;
  }
}

void Rollout::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

Rollout::Wait Rollout::WaitForMove(std::size_t other) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return moves_[other] >= 0 || stopped_; });
  if (moves_[other] >= 0) return moves_[other] == 1 ? Wait::GO : Wait::HELD;
  return Wait::STOPPED;
}

void Rollout::MoveEnded(std::size_t row, bool moved) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    moves_[row] = moved ? 1 : 0;
  }
  changed_.notify_all();
}

Rollout::Wait Rollout::AcquireRebootSlot() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A slot held by a device that is not back comes free only with its reboot time's end for the one
  // who waits: whether it came back later is not known here.
  const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.reboot_timeout_ms);
  const bool free = changed_.wait_until(lock, deadline, [&] {
    return down_ < settings_.parallel || stopped_ || (reboot_failed_ && !settings_.force);
  });
  if (stopped_) return Wait::STOPPED;
  if (reboot_failed_ && !settings_.force) return Wait::HELD;
  if (!free) return Wait::FULL;
  ++down_;
  return Wait::GO;
}

void Rollout::RebootEnded(bool back) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (back) {
      --down_;
    } else {
      // Still down as far as anyone knows: its slot stays taken.
      reboot_failed_ = true;
    }
  }
  changed_.notify_all();
}
