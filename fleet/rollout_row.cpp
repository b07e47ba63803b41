// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/rollout_row.h"

namespace {

using Kind = RowVerdict::Kind;
using Failure = RowVerdict::Failure;

// Fields not set here keep their defaults (no failure, NOT_SENT, reboot_seconds of -1), so each
// helper below fills in only what its own kind needs.
RowVerdict Verdict(Kind kind, FleetStep step = FleetStep::NONE) {
  RowVerdict verdict;
  verdict.kind = kind;
  verdict.step = step;
  return verdict;
}

RowVerdict Refused(RowVerdict::Refusal refusal) {
  RowVerdict verdict = Verdict(Kind::REFUSED);
  verdict.refusal = refusal;
  return verdict;
}

// A command of `step` that did not succeed: refused, or a reply that did not open, is the password.
RowVerdict FailedWith(FleetStep step, Failure failure, CommandOutcome outcome) {
  const bool password = outcome == CommandOutcome::REFUSED || outcome == CommandOutcome::BAD_REPLY;
  RowVerdict verdict = Verdict(password ? Kind::WRONG_PASSWORD : Kind::FAILED, step);
  verdict.failure = failure;
  verdict.outcome = outcome;
  return verdict;
}

RowVerdict Failed(Kind kind, FleetStep step, Failure failure) {
  RowVerdict verdict = Verdict(kind, step);
  verdict.failure = failure;
  return verdict;
}

// cut_short tells a step stopped under way from one the stop kept from starting; VerdictOf gives
// that one INTERRUPTED too, with the flag left false.
RowVerdict CutShort(FleetStep step) {
  RowVerdict verdict = Verdict(Kind::INTERRUPTED, step);
  verdict.cut_short = true;
  return verdict;
}

// A row whose writes began and did not end well, by the step that did not.
RowVerdict FailedStep(const RolloutRow& row) {
  // Tested ahead of the switch because this hold is not tied to one step: the verdict names
  // whichever step it stopped.
  if (row.held == RolloutRow::Held::NOT_RECORDED) return Verdict(Kind::HELD, row.failed);
  switch (row.failed) {
    case FleetStep::CONFIG:
      if (row.held == RolloutRow::Held::ADDRESS_STILL_HELD) return Verdict(Kind::HELD, FleetStep::CONFIG);
      // Taken in the order of the work: the read-back is judged only once the write succeeded, and
      // a difference is reported only when both did.
      if (!row.config.written()) return FailedWith(FleetStep::CONFIG, Failure::COMMAND, row.config.write);
      if (!row.config.read()) return FailedWith(FleetStep::CONFIG, Failure::READ_BACK, row.config.read_back);
      return Failed(Kind::FAILED, FleetStep::CONFIG, Failure::READ_BACK_DIFFERS);
    case FleetStep::URI:
      return FailedWith(FleetStep::URI, Failure::COMMAND, row.uri);
    case FleetStep::NEW_PASSWORD:
      if (!Succeeded(row.password.write)) return FailedWith(FleetStep::NEW_PASSWORD, Failure::COMMAND, row.password.write);
      // Silence does not show which password the device holds, so these two come out as FAILED;
      // any other proof that gets here is reported as WRONG_PASSWORD.
      if (row.password.proof == CommandOutcome::NO_REPLY || row.password.proof == CommandOutcome::NOT_SENT) {
        return FailedWith(FleetStep::NEW_PASSWORD, Failure::PROOF, row.password.proof);
      }
      return Failed(Kind::WRONG_PASSWORD, FleetStep::NEW_PASSWORD, Failure::NEW_PASSWORD_NOT_TAKEN);
    case FleetStep::WRITE_FILES:
      // The stop is tested first, or a transfer it ended would be reported as a device gone
      // silent.
      if (row.files.interrupted) return CutShort(FleetStep::WRITE_FILES);
      if (row.files.refused) return Failed(Kind::WRONG_PASSWORD, FleetStep::WRITE_FILES, Failure::BLOCKS_REFUSED);
      return Failed(Kind::FAILED, FleetStep::WRITE_FILES, Failure::WENT_SILENT);
    case FleetStep::REBOOT:
    case FleetStep::REBOOTING:
      // A held reboot was not sent, so this comes before the acknowledgement test, which would
      // report a failed command. Both reboot steps are reported as REBOOT.
      if (row.held == RolloutRow::Held::REBOOTS_STOPPED || row.held == RolloutRow::Held::ALL_DOWN) {
        return Verdict(Kind::HELD, FleetStep::REBOOT);
      }
      if (!row.reboot.acknowledged()) {
        RowVerdict verdict = FailedWith(FleetStep::REBOOT, Failure::COMMAND, row.reboot.command);
        verdict.possibly_rebooted = row.reboot.possibly_sent();
        return verdict;
      }
      if (row.reboot.back == AwaitEnd::STOPPED) return CutShort(FleetStep::REBOOT);
      return Failed(Kind::FAILED, FleetStep::REBOOT, Failure::NOT_BACK);
    default:
      return Failed(Kind::FAILED, row.failed, Failure::NONE);
  }
}

}  // namespace

// The latest knowledge wins: a device found at A and written to move to B gives B, even if the
// read-back failed; once a reboot ends well with address C, it gives C.
std::string RolloutRow::address_now() const {
  if (reboot.ok() && !reboot.ip.empty()) return reboot.ip;
  if (config.written() && config.moves) return config.new_ip;
  return found() ? device.ip : std::string();
}

// The checks in the order a row meets them: the plan's own objections, the search, the read, the
// guard rails, how far the batch went, the stop, then the step that did not end well.
RowVerdict VerdictOf(const RolloutRow& row, RolloutEnd end, bool force) {
  // The plan's objections come before the search result, so such a row is REFUSED even if its
  // device never answered, and force does not lift them.
  if (row.objection == RolloutRow::Objection::ADDRESS_TWICE) return Refused(RowVerdict::Refusal::ADDRESS_TWICE);
  if (row.objection == RolloutRow::Objection::NO_IMAGE) return Refused(RowVerdict::Refusal::NO_IMAGE);
  // An interrupted search does not prove the device absent, hence NOT_STARTED.
  if (!row.found()) return Verdict(row.interrupted ? Kind::NOT_STARTED : Kind::NOT_FOUND);
  if (row.device.shared_mac) return Verdict(Kind::SHARED_MAC);
  // Without this test, a read that never began would still hold its default NOT_SENT and be
  // reported as a failed READ.
  if (!row.read_began) return Verdict(Kind::NOT_STARTED);
  if (!row.was_read()) return FailedWith(FleetStep::READ, Failure::COMMAND, row.read);
  if (!row.problems.empty() && !force) return Refused(RowVerdict::Refusal::PROBLEMS);
  // At these ends the batch wrote nothing. After REFUSED, a row with no objection or problem of
  // its own is still READY, though others held the batch back.
  if (end == RolloutEnd::READ || end == RolloutEnd::PREVIEWED || end == RolloutEnd::REFUSED) {
    return Verdict(Kind::READY);
  }
  if (end == RolloutEnd::STOPPED || row.not_started()) return Verdict(Kind::NOT_STARTED);
  // Must precede FailedStep, since an interrupted row has `failed` set too. If CONFIG succeeded
  // and the stop came before URI, the verdict is INTERRUPTED at URI, not a failed command.
  if (row.interrupted) return Verdict(Kind::INTERRUPTED, row.failed);
  if (row.failed != FleetStep::NONE) return FailedStep(row);
  RowVerdict done = Verdict(Kind::DONE);
  done.new_address_unseen = row.config.moves && !row.config.seen_at_new_ip;
  done.reboot_seconds = row.reboot.gone_seconds;
  return done;
}
