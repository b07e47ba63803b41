// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/change_journal.h"

#include <cstdio>
#include <utility>

namespace {

JournalOutcome Outcome(JournalResult result, std::string message = std::string()) {
  JournalOutcome outcome;
  outcome.result = result;
  outcome.message = std::move(message);
  return outcome;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The words that begin the messages ReadBackDiffered and RebootNotBack look for.
constexpr char READ_BACK_DIFFERS[] = "read back differs: ";
constexpr char NOT_BACK[] = "not back";
// The words NotSentText ends a row with that NotSentEnd tells apart.
constexpr char NOT_FOUND[] = "did not answer the search";
constexpr char NOT_BEGUN[] = "the run was stopped before it began";
constexpr char INTERRUPTED_TEXT[] = "interrupted";
constexpr char READ_FAILED[] = "the read failed: ";

bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

std::string Blocks(const TransferResult& result) {
  return std::to_string(result.done) + " of " + std::to_string(result.total) + " blocks";
}

// The field a guard rail's objection is about, and its value.
std::string ObjectionText(const ConfigProblem& problem) {
  switch (problem.kind) {
    case ConfigProblem::ADDRESS_TAKEN:
      return "ip " + Ipv4Text(problem.ip) + " is already reported by " + MacText(problem.other);
    case ConfigProblem::NETWORK_ADDRESS:
    case ConfigProblem::BROADCAST_ADDRESS:
    case ConfigProblem::IP_UNUSABLE:
      return "ip " + Ipv4Text(problem.ip);
    case ConfigProblem::MASK_NOT_CONTIGUOUS:
    case ConfigProblem::MASK_EMPTY:
      return "mask " + Ipv4Text(problem.mask);
    case ConfigProblem::GATEWAY_OUTSIDE:
    case ConfigProblem::GATEWAY_UNUSABLE:
    case ConfigProblem::GATEWAY_NETWORK:
    case ConfigProblem::GATEWAY_BROADCAST:
    case ConfigProblem::GATEWAY_IS_DEVICE:
      return "gateway " + Ipv4Text(problem.gateway);
    case ConfigProblem::TARGET_UNUSABLE:
      return "target-ip " + Ipv4Text(problem.target);
  }
  return std::string();
}

}  // namespace

RunJournal::RunJournal(StoreWorker* worker) : worker_(worker), has_run_(false) {
  run_->failure.error = StoreError::INVALID;
  run_->failure.detail = "no run: nothing is to be changed";
}

RunJournal::RunJournal(StoreWorker* worker, const RunStart& start) : worker_(worker), has_run_(true) {
  if (worker_ == nullptr) return;
  run_->started = true;
  worker_->Post([run = run_, start](FleetStore& store) {
    RunId id = 0;
    const StoreStatus status = store.StartRun(start, &id);
    if (status.ok()) {
      run->id = id;
    } else {
      run->failure = status;
    }
    return status;
  });
}

RunJournal::~RunJournal() { End(); }

void RunJournal::End() {
  if (worker_ == nullptr || !run_->started) return;
  run_->started = false;
  worker_->Post([run = run_](FleetStore& store) { return run->id == 0 ? StoreStatus() : store.EndRun(run->id); });
}

StoreWorker::Task RunJournal::EntryTask(const MacAddress& mac, const std::string& ip, const JournalRequest& request,
                                        EntryId* entry) const {
  JournalStart start;
  start.mac = mac;
  start.ip = ip;
  start.request = request;
  return [run = run_, start = std::move(start), entry](FleetStore& store) mutable {
    // A run that could not be started has no entries: its failure is theirs.
    if (run->id == 0) return run->failure;
    start.run = run->id;
    return store.BeginEntry(start, entry);
  };
}

bool RunJournal::Begin(const MacAddress& mac, const std::string& ip, const JournalRequest& request, EntryId* entry,
                       StoreStatus* status) {
  *entry = 0;
  if (worker_ == nullptr) return true;
  EntryId made = 0;
  const StoreStatus written = worker_->Call(EntryTask(mac, ip, request, &made));
  if (status != nullptr) *status = written;
  if (!written.ok()) return false;
  *entry = made;
  return true;
}

void RunJournal::BeginThen(const MacAddress& mac, const std::string& ip, const JournalRequest& request,
                           Written written) {
  if (worker_ == nullptr) {
    written(0, StoreStatus());
    return;
  }
  // The id is written on the worker's thread before the reply is told on the owner's.
  auto made = std::make_shared<EntryId>(0);
  worker_->Post(EntryTask(mac, ip, request, made.get()),
                [made, written = std::move(written)](const StoreStatus& status) { written(*made, status); });
}

void RunJournal::Complete(EntryId entry, const JournalOutcome& outcome) {
  if (worker_ == nullptr || entry == 0) return;
  worker_->Post([entry, outcome](FleetStore& store) { return store.CompleteEntry(entry, outcome); });
}

void KeepSnapshot(StoreWorker* worker, const MacAddress& mac, const std::string& answered_from, const ConfigBlock& block,
                  std::shared_ptr<SnapshotId> id) {
  if (worker == nullptr) return;
  worker->Post([mac, answered_from, block, id](FleetStore& store) {
    SnapshotId made = 0;
    const StoreStatus status = store.AddSnapshot(mac, answered_from, block, &made);
    if (status.ok() && id != nullptr) *id = made;
    return status;
  });
}

void RunJournal::Snapshot(const MacAddress& mac, const std::string& answered_from, const ConfigBlock& block,
                          std::shared_ptr<SnapshotId> id) {
  KeepSnapshot(worker_, mac, answered_from, block, std::move(id));
}

void RunJournal::AddDevices(std::vector<RunDevice> devices) {
  if (worker_ == nullptr || !has_run_ || devices.empty()) return;
  worker_->Post([run = run_, devices = std::move(devices)](FleetStore& store) {
    return run->id == 0 ? run->failure : store.AddRunDevices(run->id, devices);
  });
}

void RunJournal::EndDevices(std::vector<DeviceEnding> endings) {
  if (worker_ == nullptr || !has_run_ || endings.empty()) return;
  worker_->Post([run = run_, endings = std::move(endings)](FleetStore& store) {
    if (run->id == 0) return run->failure;
    std::vector<RunDevice> ends;
    ends.reserve(endings.size());
    for (const DeviceEnding& ending : endings) {
      ends.push_back(ending.end);
      if (ending.last_read != nullptr) ends.back().snapshot = *ending.last_read;
    }
    return store.EndRunDevices(run->id, ends);
  });
}

void RunJournal::NotSent(const MacAddress& mac, const std::string& ip, const JournalRequest& request,
                         const std::string& why) {
  if (worker_ == nullptr) return;
  auto made = std::make_shared<EntryId>(0);
  worker_->Post(EntryTask(mac, ip, request, made.get()));
  worker_->Post([made, why](FleetStore& store) {
    return *made == 0 ? StoreStatus() : store.CompleteEntry(*made, Outcome(JournalResult::NOT_SENT, why));
  });
}

std::string CommandFailureText(CommandOutcome outcome) {
  switch (outcome) {
    case CommandOutcome::ACCEPTED:
    case CommandOutcome::CONFIG_RECEIVED:
    case CommandOutcome::PASSWORD_CHANGED:
      return std::string();
    case CommandOutcome::REFUSED: return "refused: the device could not verify the password";
    case CommandOutcome::BAD_REPLY: return "the reply opened under no password given";
    case CommandOutcome::NO_REPLY: return "no reply";
    case CommandOutcome::NOT_SENT: return "not sent";
  }
  return std::string();
}

JournalOutcome ReplyOutcome(CommandOutcome outcome) {
  return Succeeded(outcome) ? Outcome(JournalResult::ACKNOWLEDGED)
                            : Outcome(JournalResult::FAILED, CommandFailureText(outcome));
}

JournalOutcome ConfigOutcome(const ConfigWriteResult& result) {
  if (!result.written()) return Outcome(JournalResult::FAILED, CommandFailureText(result.write));
  if (!result.read()) {
    const std::string where = result.moves && !result.seen_at_new_ip ? " (not seen at " + result.new_ip + ")" : "";
    return Outcome(JournalResult::ACKNOWLEDGED, "not read back: " + CommandFailureText(result.read_back) + where);
  }
  if (!result.differing.empty()) {
    std::string fields;
    for (ConfigField field : result.differing) fields += (fields.empty() ? "" : ", ") + std::string(FieldKey(field));
    return Outcome(JournalResult::FAILED, READ_BACK_DIFFERS + fields);
  }
  return Outcome(JournalResult::VERIFIED);
}

JournalOutcome PasswordOutcome(const PasswordChangeResult& result) {
  if (!Succeeded(result.write)) return Outcome(JournalResult::FAILED, CommandFailureText(result.write));
  if (Succeeded(result.proof)) return Outcome(JournalResult::VERIFIED);
  if (result.proof == CommandOutcome::NO_REPLY || result.proof == CommandOutcome::NOT_SENT) {
    return Outcome(JournalResult::ACKNOWLEDGED, "not proven: a read under the new password: " +
                                                    CommandFailureText(result.proof));
  }
  return Outcome(JournalResult::FAILED, "acknowledged, but a read under the new password is refused");
}

JournalOutcome FilesOutcome(const TransferResult& result) {
  if (result.finished) return Outcome(JournalResult::ACKNOWLEDGED, Blocks(result) + " acknowledged");
  if (result.interrupted) return Outcome(JournalResult::FAILED, "cut short after " + Blocks(result));
  if (result.refused) return Outcome(JournalResult::FAILED, "a block was refused: the device could not verify the password");
  return Outcome(JournalResult::FAILED, "the device went silent after " + Blocks(result));
}

JournalOutcome RebootOutcome(const RebootResult& result, int reboot_timeout_ms) {
  if (result.possibly_sent()) {
    // Without its acknowledgement nobody knows whether the device rebooted.
    std::string text = "not acknowledged (" + CommandFailureText(result.command) + "): it may have rebooted";
    if (result.answered() && result.gone_seconds >= 0) text += "; it answered again after " + Seconds(result.gone_seconds) + " s";
    return Outcome(JournalResult::UNKNOWN, text);
  }
  if (!result.acknowledged()) return Outcome(JournalResult::FAILED, CommandFailureText(result.command));
  if (result.ok()) {
    JournalOutcome back = Outcome(JournalResult::BACK);
    back.back_seconds = result.gone_seconds;
    return back;
  }
  if (result.back == AwaitEnd::STOPPED) return Outcome(JournalResult::ACKNOWLEDGED, "the wait for it was cut short");
  const std::string within = " within " + Seconds(reboot_timeout_ms / 1000.0) + " s";
  if (result.seen) {
    return Outcome(JournalResult::FAILED, NOT_BACK + std::string(" at its address") + within + "; it answers at " + result.ip);
  }
  return Outcome(JournalResult::FAILED, NOT_BACK + within);
}

bool ReadBackDiffered(const JournalOutcome& outcome) {
  return outcome.result == JournalResult::FAILED && StartsWith(outcome.message, READ_BACK_DIFFERS);
}

bool RebootNotBack(const JournalOutcome& outcome) {
  return outcome.result == JournalResult::FAILED && StartsWith(outcome.message, NOT_BACK);
}

std::string NotSentText(const RowVerdict& verdict, const RolloutRow& row) {
  using Kind = RowVerdict::Kind;
  switch (verdict.kind) {
    case Kind::NOT_FOUND: return NOT_FOUND;
    case Kind::SHARED_MAC: return "two devices answer with this MAC";
    case Kind::NOT_STARTED: return NOT_BEGUN;
    case Kind::READY: return "held back: the batch was refused before any write";
    case Kind::REFUSED:
      if (verdict.refusal == RowVerdict::Refusal::PROBLEMS && !row.problems.empty()) {
        return "refused by the guard rails: " + ObjectionText(row.problems[0]);
      }
      if (verdict.refusal == RowVerdict::Refusal::ADDRESS_TWICE) {
        return "refused: ip " + Ipv4Text(row.twice_ip) + " is planned for " + MacText(row.twin) + " too";
      }
      return "refused: no page to write";
    case Kind::WRONG_PASSWORD:
    case Kind::FAILED:
      if (verdict.step == FleetStep::READ) return READ_FAILED + CommandFailureText(verdict.outcome);
      return "failed";
    case Kind::HELD:
      return row.held == RolloutRow::Held::NOT_RECORDED ? "not recorded: the store failed" : "held back";
    case Kind::INTERRUPTED: return INTERRUPTED_TEXT;
    case Kind::DONE: break;
  }
  return std::string();
}

DeviceEnd NotSentEnd(const JournalOutcome& outcome) {
  const std::string& why = outcome.message;
  if (why == NOT_FOUND || why == READ_FAILED + CommandFailureText(CommandOutcome::NO_REPLY)) return DeviceEnd::NOT_REACHED;
  if (why == NOT_BEGUN || why == INTERRUPTED_TEXT) return DeviceEnd::INTERRUPTED;
  return DeviceEnd::FAILED;
}

DeviceEnd DeviceEndOf(const RowVerdict& verdict) {
  using Kind = RowVerdict::Kind;
  switch (verdict.kind) {
    case Kind::DONE: return DeviceEnd::DONE;
    case Kind::NOT_FOUND: return DeviceEnd::NOT_REACHED;
    case Kind::NOT_STARTED:
    case Kind::INTERRUPTED: return DeviceEnd::INTERRUPTED;
    case Kind::FAILED:
      // Found, but silent when read: nothing was asked of it.
      if (verdict.step == FleetStep::READ && verdict.outcome == CommandOutcome::NO_REPLY) return DeviceEnd::NOT_REACHED;
      return DeviceEnd::FAILED;
    case Kind::READY:
    case Kind::SHARED_MAC:
    case Kind::REFUSED:
    case Kind::WRONG_PASSWORD:
    case Kind::HELD: return DeviceEnd::FAILED;
  }
  return DeviceEnd::FAILED;
}

RolloutJournal::RolloutJournal(RunJournal& journal, std::size_t rows, int reboot_timeout_ms)
    : journal_(journal), reboot_timeout_ms_(reboot_timeout_ms), rows_(rows), files_(FilesRequest(std::string())) {}

void RolloutJournal::SetPage(const std::string& page) { files_ = FilesRequest(page); }

void RolloutJournal::RestoreOn(std::size_t row, SnapshotId snapshot) {
  rows_[row].config_action = JournalAction::RESTORE;
  rows_[row].snapshot = snapshot;
}

void RolloutJournal::ReplaceOn(std::size_t row, const MacAddress& replaced, const std::string& replaced_ip) {
  rows_[row].config_action = JournalAction::REPLACE;
  rows_[row].replaces = true;
  rows_[row].replaced = replaced;
  rows_[row].replaced_ip = replaced_ip;
}

JournalRequest RolloutJournal::RequestOf(const RowEntries& entries, const RolloutRow& row, FleetStep step) const {
  switch (step) {
    case FleetStep::CONFIG:
      if (entries.config_action == JournalAction::RESTORE) return RestoreRequest(row.before, row.after, entries.snapshot);
      if (entries.config_action == JournalAction::REPLACE) return ReplaceRequest(row.before, row.after, entries.replaced);
      return ConfigRequest(row.before, row.after);
    case FleetStep::URI: return UriRequest(row.plan->uri);
    case FleetStep::NEW_PASSWORD: return PasswordRequest();
    case FleetStep::WRITE_FILES: return files_;
    default: return RebootRequest();
  }
}

bool RolloutJournal::StepBegins(std::size_t index, const RolloutRow& row, FleetStep step) {
  if (step == FleetStep::READ) return true;
  // Once the store failed, nothing more leaves unrecorded.
  if (failed_.load()) return false;
  RowEntries& entries = rows_[index];
  // After a move the requests go to the new address.
  const bool moved = step != FleetStep::CONFIG && row.config.written() && row.config.moves;
  const std::string ip = moved ? row.config.new_ip : row.device.ip;
  StoreStatus status;
  bool written = journal_.Begin(row.plan->mac, ip, RequestOf(entries, row, step), &entries.entry, &status);
  if (written && step == FleetStep::CONFIG && entries.replaces) {
    written = journal_.Begin(entries.replaced, entries.replaced_ip, ReplaceRequest(row.after, row.after, row.plan->mac),
                             &entries.replaced_entry, &status);
  }
  if (!written) {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    if (!failed_.exchange(true)) failure_ = status;
    return false;
  }
  entries.any = true;
  return true;
}

void RolloutJournal::StepEnded(std::size_t index, const RolloutRow& row, FleetStep step) {
  RowEntries& entries = rows_[index];
  JournalOutcome outcome;
  switch (step) {
    case FleetStep::READ:
      // The configuration before anything is written: every change has its "before".
      if (row.was_read()) journal_.Snapshot(row.plan->mac, row.device.ip, row.before, entries.last_read);
      return;
    case FleetStep::CONFIG:
      if (row.config.read()) {
        journal_.Snapshot(row.plan->mac, row.config.moves ? row.config.new_ip : row.device.ip, row.config.readback,
                          entries.last_read);
      }
      outcome = ConfigOutcome(row.config);
      if (entries.replaced_entry != 0) journal_.Complete(entries.replaced_entry, outcome);
      entries.replaced_entry = 0;
      break;
    case FleetStep::URI: outcome = ReplyOutcome(row.uri); break;
    case FleetStep::NEW_PASSWORD: outcome = PasswordOutcome(row.password); break;
    case FleetStep::WRITE_FILES: outcome = FilesOutcome(row.files); break;
    default: outcome = RebootOutcome(row.reboot, reboot_timeout_ms_); break;
  }
  if (outcome.result == JournalResult::FAILED || outcome.result == JournalResult::UNKNOWN) entries.failure = outcome.message;
  journal_.Complete(entries.entry, outcome);
  entries.entry = 0;
}

void RolloutJournal::Located(const std::vector<RolloutRow>& rows) {
  if (!journal_.keeps()) return;
  std::vector<RunDevice> devices;
  devices.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const RolloutRow& row = rows[r];
    RunDevice device;
    device.position = static_cast<std::int64_t>(r);
    device.mac = row.plan->mac;
    if (row.found()) {
      device.ip = row.device.ip;
      device.version = DeviceVersionText(row.device);
    }
    devices.push_back(std::move(device));
  }
  journal_.AddDevices(std::move(devices));
}

RunJournal::DeviceEnding RolloutJournal::EndingOf(std::size_t index, const RolloutRow& row,
                                                  const RowVerdict& verdict) const {
  const RowEntries& entries = rows_[index];
  RunJournal::DeviceEnding ending;
  ending.end.position = static_cast<std::int64_t>(index);
  ending.end.mac = row.plan->mac;
  ending.end.end = DeviceEndOf(verdict);
  if (ending.end.end != DeviceEnd::DONE) {
    ending.end.message = entries.failure.empty() ? NotSentText(verdict, row) : entries.failure;
  }
  ending.last_read = entries.last_read;
  return ending;
}

void RolloutJournal::RowEnded(std::size_t index, const RolloutRow& row, const RowVerdict& verdict) {
  if (!journal_.keeps()) return;
  rows_[index].ended = true;
  journal_.EndDevices({EndingOf(index, row, verdict)});
}

bool RolloutJournal::failed(StoreStatus* status) const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (status != nullptr) *status = failure_;
  return failed_.load();
}

void RolloutJournal::Ended(const Rollout& rollout) {
  // Previews and reads ask nothing of a device.
  if (rollout.settings().goal != RolloutGoal::WRITE || !journal_.keeps()) return;
  // The rows the writes never reached end with the batch.
  std::vector<RunJournal::DeviceEnding> endings;
  for (std::size_t r = 0; r < rollout.rows().size() && r < rows_.size(); ++r) {
    if (!rows_[r].ended) endings.push_back(EndingOf(r, rollout.rows()[r], rollout.Verdict(r)));
  }
  journal_.EndDevices(std::move(endings));
  for (std::size_t r = 0; r < rollout.rows().size() && r < rows_.size(); ++r) {
    const RolloutRow& row = rollout.rows()[r];
    if (rows_[r].any) continue;
    const PlanRow& plan = *row.plan;
    JournalRequest request;
    if (!plan.changes.empty()) {
      request = row.was_read() ? RequestOf(rows_[r], row, FleetStep::CONFIG) : JournalRequest();
      request.action = rows_[r].config_action;
    } else {
      const std::vector<FleetStep> steps = PlannedSteps(plan);
      if (steps.empty()) continue;
      request = RequestOf(rows_[r], row, steps.front());
    }
    journal_.NotSent(plan.mac, row.device.ip, request, NotSentText(rollout.Verdict(r), row));
  }
}
