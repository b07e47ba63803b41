// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/rollout.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

using Clock = std::chrono::steady_clock;

Ipv4Address AddressOf(const std::uint8_t bytes[4]) {
  Ipv4Address address;
  std::memcpy(address.data(), bytes, 4);
  return address;
}

}  // namespace

std::vector<KnownDevice> KnownDevices(const std::vector<DeviceRecord>& answering) {
  std::vector<KnownDevice> known;
  for (const DeviceRecord& record : answering) {
    KnownDevice device;
    device.mac = record.mac;
    if (ParseIpv4(record.ip, &device.ip)) known.push_back(device);
    // Devices answer with this MAC from other addresses too: each is taken.
    for (const std::string& ip : record.shared_ips) {
      if (ip != record.ip && ParseIpv4(ip, &device.ip)) known.push_back(device);
    }
  }
  return known;
}

std::vector<KnownDevice> KnownDevices(const DeviceEngine& engine, const std::vector<int>& answering) {
  return KnownDevices(RecordsOf(engine, answering));
}

std::vector<DeviceRecord> RecordsOf(const DeviceEngine& engine, const std::vector<int>& answering) {
  std::vector<DeviceRecord> records;
  records.reserve(answering.size());
  for (int index : answering) records.push_back(engine.device(index));
  return records;
}

Rollout::Rollout(JobRunner& runner, RolloutRequest request, Listener* listener, Observer* observer)
    : runner_(runner),
      listener_(listener),
      observer_(observer),
      plan_(std::move(request.rows)),
      password_(std::move(request.password)),
      settings_(std::move(request.settings)),
      rows_(plan_.size()),
      waits_for_(plan_.size()),
      moves_(plan_.size(), -1) {
  for (std::size_t i = 0; i < plan_.size(); ++i) rows_[i].plan = &plan_[i];
}

Rollout::~Rollout() {
  // Its jobs work on its rows: none may outlive them.
  if (phase_running_) {
    Stop(true);
    runner_.EndRun();
  }
}

const std::string& Rollout::PasswordOf(const RolloutRow& row) const {
  return row.plan->has_password ? row.plan->password.text() : password_.text();
}

void Rollout::Start(const DeviceEngine& engine, const std::vector<int>& answering) {
  Locate(RecordsOf(engine, answering));
  // A row's index is the engine table's, not its place among those that answered.
  for (RolloutRow& row : rows_) {
    if (row.found()) row.index = answering[static_cast<std::size_t>(row.index)];
  }
  Begin();
}

void Rollout::Start(const std::vector<DeviceRecord>& answering) {
  Locate(answering);
  Begin();
}

void Rollout::Locate(const std::vector<DeviceRecord>& answering) {
  known_ = KnownDevices(answering);
  for (std::size_t i = 0; i < answering.size(); ++i) {
    for (RolloutRow& row : rows_) {
      if (row.plan->mac != answering[i].mac) continue;
      row.index = static_cast<int>(i);
      row.device = answering[i];
    }
  }
}

void Rollout::Begin() {
  if (observer_ != nullptr) observer_->Located(rows_);
  // A device that did not answer because the search was cut short did not begin either.
  if (runner_.stopped()) {
    for (RolloutRow& row : rows_) row.interrupted = !row.found();
  }
  if (Object() && settings_.goal == RolloutGoal::WRITE) {
    End(RolloutEnd::REFUSED);
    return;
  }
  StartRun(RolloutPhase::READ);
}

bool Rollout::Object() {
  if (settings_.goal == RolloutGoal::READ) return false;
  bool any = false;
  for (RolloutRow& row : rows_) {
    // No guard can help an image that cannot be written: forced or not.
    if (row.plan->write_files && settings_.image == nullptr) {
      row.objection = RolloutRow::Objection::NO_IMAGE;
      row.image_result = settings_.image_result != PAGE_IMAGE_READY ? settings_.image_result : PAGE_IMAGE_NO_PAGE;
      any = true;
    }
  }
  if (settings_.force) return any;
  auto row_of_line = [this](int line) {
    for (std::size_t r = 0; r < plan_.size(); ++r) {
      if (plan_[r].line == line) return r;
    }
    return std::size_t{0};
  };
  for (const PlanProblem& clash : PlanAddressClashes(plan_)) {
    const std::size_t a = row_of_line(clash.line);
    const std::size_t b = row_of_line(clash.other_line);
    for (auto [r, other] : {std::pair<std::size_t, std::size_t>{a, b}, {b, a}}) {
      if (rows_[r].objection != RolloutRow::Objection::NONE) continue;
      rows_[r].objection = RolloutRow::Objection::ADDRESS_TWICE;
      rows_[r].twice_ip = clash.ip;
      rows_[r].twin = plan_[other].mac;
    }
    any = true;
  }
  return any;
}

std::vector<std::size_t> Rollout::RowsToRead() const {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // Two devices answer with its MAC: a command could reach either, so none is sent.
    if (!rows_[i].found() || rows_[i].device.shared_mac) continue;
    rows.push_back(i);
  }
  return rows;
}

std::vector<std::size_t> Rollout::RowsToWrite() const {
  std::vector<std::size_t> rows;
  std::vector<bool> placed(rows_.size(), false);
  // Plan order, but the rows that free an address go before the row that takes it.
  std::function<void(std::size_t, std::size_t)> place = [&](std::size_t r, std::size_t depth) {
    if (placed[r] || depth > rows_.size()) return;
    placed[r] = true;
    for (std::size_t giver : waits_for_[r]) {
      if (rows_[giver].ready(settings_.force)) place(giver, depth + 1);
    }
    rows.push_back(r);
  };
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (rows_[r].ready(settings_.force)) place(r, 0);
  }
  return rows;
}

void Rollout::StartRun(RolloutPhase phase) {
  phase_ = phase;
  job_rows_ = phase == RolloutPhase::READ ? RowsToRead() : RowsToWrite();
  std::vector<DeviceRecord> devices;
  for (std::size_t r : job_rows_) devices.push_back(rows_[r].device);
  const std::vector<std::size_t> jobs = job_rows_;
  // Job threads: each job's row, read or written.
  JobRunner::Work work = [this, jobs, phase](DeviceLink& link, std::size_t job) {
    if (phase == RolloutPhase::READ) {
      ReadRow(jobs[job], link);
    } else {
      WriteRow(jobs[job], link);
    }
  };
  phase_running_ = runner_.Start(std::move(devices), settings_.parallel, std::move(work));
  if (listener_ != nullptr) listener_->RunBegan(phase, job_rows_);
}

void Rollout::OnJobEvent(const JobEvent& event) {
  if (!phase_running_ || event.job >= job_rows_.size()) return;
  if (listener_ != nullptr) listener_->RowEvent(phase_, event, job_rows_[event.job]);
}

void Rollout::MarkNotBegun() {
  const std::vector<bool>& started = runner_.Started();
  for (std::size_t job = 0; job < job_rows_.size() && job < started.size(); ++job) {
    if (started[job]) continue;
    RolloutRow& row = rows_[job_rows_[job]];
    row.interrupted = true;
    row.began = false;
  }
}

void Rollout::OnRunEnded() {
  if (!phase_running_) return;
  phase_running_ = false;
  MarkNotBegun();
  if (phase_ == RolloutPhase::WRITE) {
    End(RolloutEnd::WRITTEN);
    return;
  }
  if (settings_.goal == RolloutGoal::READ) {
    End(RolloutEnd::READ);
    return;
  }
  const bool problems = Check();
  if (listener_ != nullptr) listener_->Checked();
  const bool objections = std::any_of(rows_.begin(), rows_.end(), [](const RolloutRow& row) {
    return row.objection != RolloutRow::Objection::NONE;
  });
  if (settings_.goal == RolloutGoal::DRY_RUN) {
    End(RolloutEnd::PREVIEWED);
  } else if ((problems && !settings_.force) || objections) {
    End(RolloutEnd::REFUSED);
  } else if (runner_.stopped()) {
    End(RolloutEnd::STOPPED);
  } else {
    StartRun(RolloutPhase::WRITE);
  }
}

void Rollout::End(RolloutEnd end) {
  end_ = end;
  if (listener_ != nullptr) listener_->Ended();
}

void Rollout::Stop(bool cut_short) {
  runner_.Stop(cut_short);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

// The row's device read, and its new configuration made. On the row's job thread.
void Rollout::ReadRow(std::size_t index, DeviceLink& link) {
  RolloutRow& row = rows_[index];
  const Clock::time_point start = runner_.Now();
  link.SetPassword(PasswordOf(row));
  row.read_began = true;
  link.Step(FleetStep::READ);
  if (observer_ != nullptr) observer_->StepBegins(index, row, FleetStep::READ);
  row.read = link.ReadConfig(&row.before, settings_.command_ms);
  if (row.was_read()) {
    row.after = WritableBlock(row.before);
    for (const FieldChange& change : row.plan->changes) ApplyChange(change, row.after);
  }
  row.seconds = std::chrono::duration<double>(runner_.Now() - start).count();
  if (observer_ != nullptr) observer_->StepEnded(index, row, FleetStep::READ);
}

bool Rollout::Check() {
  // The row of a read device that moves.
  auto mover_of = [this](const MacAddress& mac) {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      if (rows_[r].plan->mac == mac && rows_[r].was_read() && ChangesIp(rows_[r].plan->changes)) return r;
    }
    return NONE;
  };
  // Every address a device reports, and the one its configuration holds (a device may take that at
  // its next reboot), is taken; but one that a planned device gives up is free once that device has
  // been seen elsewhere: a row that takes it waits for each of them.
  std::vector<KnownDevice> claims = known_;
  for (const RolloutRow& row : rows_) {
    const KnownDevice configured{row.plan->mac, AddressOf(row.before.device_ip)};
    const bool known = std::any_of(claims.begin(), claims.end(), [&](const KnownDevice& claim) {
      return claim.mac == configured.mac && claim.ip == configured.ip;
    });
    if (row.was_read() && !known) claims.push_back(configured);
  }
  std::vector<KnownDevice> obstacles;
  std::vector<std::pair<Ipv4Address, std::size_t>> given_up;  // an address, and the row that gives it up
  for (const KnownDevice& claim : claims) {
    const std::size_t mover = mover_of(claim.mac);
    if (mover != NONE && AddressOf(rows_[mover].after.device_ip) != claim.ip) {
      given_up.emplace_back(claim.ip, mover);
    } else {
      obstacles.push_back(claim);
    }
  }
  for (RolloutRow& row : rows_) {
    if (!row.was_read()) continue;
    row.problems = CheckConfigChange(row.before, row.after, row.plan->mac, obstacles);
  }
  // Who waits for whom: a row that takes an address waits for every row whose device gives it up.
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::vector<std::size_t>& givers = waits_for_[r];
    givers.clear();
    if (!rows_[r].was_read() || !ChangesIp(rows_[r].plan->changes)) continue;
    const Ipv4Address wanted = AddressOf(rows_[r].after.device_ip);
    for (const auto& [ip, giver] : given_up) {
      if (ip == wanted && giver != r && std::find(givers.begin(), givers.end(), giver) == givers.end()) {
        givers.push_back(giver);
      }
    }
  }
  auto taken_problem = [this](std::size_t r, std::size_t holder) {
    ConfigProblem problem = {};
    problem.kind = ConfigProblem::ADDRESS_TAKEN;
    problem.ip = AddressOf(rows_[r].after.device_ip);
    problem.other = rows_[holder].plan->mac;
    rows_[r].problems.push_back(problem);
  };
  // A chain that comes back to itself (two devices swapping addresses) can never go one after the
  // other without two devices on one address on the way: the guard rail holds it back.
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::vector<bool> seen(rows_.size(), false);
    std::vector<std::size_t> next = waits_for_[r];
    bool cycle = false;
    while (!next.empty() && !cycle) {
      const std::size_t at = next.back();
      next.pop_back();
      if (at == r) cycle = true;
      if (seen[at]) continue;
      seen[at] = true;
      next.insert(next.end(), waits_for_[at].begin(), waits_for_[at].end());
    }
    if (cycle) taken_problem(r, waits_for_[r].front());
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    // A row it waits for will not run: its device keeps the address.
    for (std::size_t giver : waits_for_[r]) {
      if (!rows_[giver].ready(settings_.force) && rows_[r].problems.empty()) taken_problem(r, giver);
    }
  }
  return std::any_of(rows_.begin(), rows_.end(), [](const RolloutRow& row) { return !row.problems.empty(); });
}

// The row's steps in order: its configuration written and read back, then uri, new-password,
// write-files and reboot. Stops at the first step that fails, and before the next step once the run
// is stopped. On the row's job thread.
void Rollout::WriteRow(std::size_t index, DeviceLink& link) {
  RolloutRow& row = rows_[index];
  const PlanRow& plan = *row.plan;
  const Clock::time_point start = runner_.Now();
  link.SetPassword(PasswordOf(row));

  // Whether the step may begin.
  auto begin = [&](FleetStep step) {
    if (link.stopped()) {
      row.failed = step;
      row.interrupted = true;
      return false;
    }
    row.began = true;
    link.Step(step);
    return true;
  };
  // What is sent next belongs to `step`; false when the observer holds it back.
  auto sending = [&](FleetStep step) {
    if (observer_ == nullptr || observer_->StepBegins(index, row, step)) return true;
    row.held = RolloutRow::Held::NOT_RECORDED;
    return false;
  };
  auto end = [&](FleetStep step, bool ok, bool sent) {
    if (ok) {
      row.done.push_back(step);
    } else {
      row.failed = step;
    }
    if (sent && observer_ != nullptr) observer_->StepEnded(index, row, step);
    return ok;
  };
  // The rows that wait for its device to leave an address hear once whether it was seen elsewhere.
  const bool moves = ChangesIp(plan.changes);
  bool move_told = false;
  auto tell_move = [&](bool moved) {
    if (moves && !move_told) MoveEnded(index, moved);
    move_told = true;
  };

  bool ok = true;
  if (row.changes_config() && (ok = begin(FleetStep::CONFIG))) {
    // The address it takes is free only once every device that reports it has been seen elsewhere.
    Wait wait = Wait::GO;
    if (!settings_.force) {
      for (std::size_t giver : waits_for_[index]) {
        wait = WaitForMove(giver);
        if (wait != Wait::GO) {
          row.holder = rows_[giver].plan->mac;
          break;
        }
      }
    }
    if (wait != Wait::GO) {
      row.held = wait == Wait::HELD ? RolloutRow::Held::ADDRESS_STILL_HELD : RolloutRow::Held::NONE;
      row.interrupted = wait == Wait::STOPPED;
      ok = end(FleetStep::CONFIG, false, false);
    } else if (!sending(FleetStep::CONFIG)) {
      ok = end(FleetStep::CONFIG, false, false);
    } else {
      row.config = WriteAndVerify(link, row.before, row.after, settings_.command_ms, settings_.search_ms);
      if (row.config.written()) row.acknowledged.push_back(FleetStep::CONFIG);
      ok = end(FleetStep::CONFIG, row.config.ok(), true);
    }
  }
  // Acknowledged is not moved: a device may take its new address only at its reboot, and answer at
  // the old one until then.
  if (row.config.seen_at_new_ip) tell_move(true);
  // A step that may begin and is not held back by the observer (then it failed, nothing sent).
  auto go = [&](FleetStep step) { return begin(step) && (sending(step) || end(step, false, false)); };
  if (ok && plan.has_uri && (ok = go(FleetStep::URI))) {
    row.uri = link.WriteUri(plan.uri, settings_.command_ms);
    if (Succeeded(row.uri)) row.acknowledged.push_back(FleetStep::URI);
    ok = end(FleetStep::URI, Succeeded(row.uri), true);
  }
  if (ok && plan.has_new_password && (ok = go(FleetStep::NEW_PASSWORD))) {
    row.password = ChangePassword(link, plan.new_password.text(), settings_.command_ms);
    if (Succeeded(row.password.write)) row.acknowledged.push_back(FleetStep::NEW_PASSWORD);
    ok = end(FleetStep::NEW_PASSWORD, row.password.ok(), true);
  }
  if (ok && plan.write_files && (ok = go(FleetStep::WRITE_FILES))) {
    row.files = link.WriteFiles(settings_.image, false);
    if (row.files.done > 0) row.acknowledged.push_back(FleetStep::WRITE_FILES);
    ok = end(FleetStep::WRITE_FILES, row.files.finished, true);
  }
  if (ok && plan.reboot && (ok = begin(FleetStep::REBOOT))) {
    const Wait wait = AcquireRebootSlot();
    if (wait != Wait::GO) {
      row.held = wait == Wait::HELD   ? RolloutRow::Held::REBOOTS_STOPPED
                 : wait == Wait::FULL ? RolloutRow::Held::ALL_DOWN
                                      : RolloutRow::Held::NONE;
      row.interrupted = wait == Wait::STOPPED;
      end(FleetStep::REBOOT, false, false);
    } else if (!sending(FleetStep::REBOOT)) {
      // Never went down: its slot is free again.
      RebootEnded(true);
      end(FleetStep::REBOOT, false, false);
    } else {
      // Back at the address the plan gave it, when it gave one.
      const std::string ip = moves ? Ipv4Text(row.after.device_ip) : std::string();
      row.reboot = RebootAndReturn(link, ip, settings_.command_ms, settings_.reboot_timeout_ms);
      if (row.reboot.acknowledged()) row.acknowledged.push_back(FleetStep::REBOOT);
      // Sent, acknowledged or not, and not seen since: still down as far as anyone knows (a wait cut
      // short cannot tell either).
      RebootEnded(row.reboot.command == CommandOutcome::NOT_SENT || row.reboot.answered());
      if (moves && row.reboot.back == AwaitEnd::ANSWERED) tell_move(true);
      end(FleetStep::REBOOT, row.reboot.ok(), true);
    }
  }
  tell_move(false);
  row.seconds += std::chrono::duration<double>(runner_.Now() - start).count();
  // The write phase's end leaves a written row's verdict as it is now.
  if (observer_ != nullptr) observer_->RowEnded(index, row, VerdictOf(row, RolloutEnd::WRITTEN, settings_.force));
}

Rollout::Wait Rollout::WaitForMove(std::size_t other) {
  std::unique_lock<std::mutex> lock(mutex_);
  runner_.WaitUntil(lock, changed_, Clock::time_point::max(), [&] { return moves_[other] >= 0 || stopped_; });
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
  const auto deadline = runner_.Now() + std::chrono::milliseconds(settings_.reboot_timeout_ms);
  const bool free = runner_.WaitUntil(lock, changed_, deadline, [&] {
    return down_ < settings_.parallel || stopped_ || (reboot_failed_ && !settings_.force);
  });
  if (stopped_) return Wait::STOPPED;
  if (reboot_failed_ && !settings_.force) return Wait::HELD;
  if (!free) return Wait::FULL;
  ++down_;
  return Wait::GO;
}

void Rollout::RebootEnded(bool up) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (up) {
      --down_;
    } else {
      // Still down as far as anyone knows: its slot stays taken.
      reboot_failed_ = true;
    }
  }
  changed_.notify_all();
}
