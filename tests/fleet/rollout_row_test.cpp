// SPDX-License-Identifier: GPL-3.0-or-later
// The verdict on a row, decided once for both front ends: the first check a row does not pass, in
// the order a row meets them, and how far its batch went for a row that passed them all.
#include "fleet/rollout_row.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Kind = RowVerdict::Kind;
using Failure = RowVerdict::Failure;
using Refusal = RowVerdict::Refusal;

// A row read without problems, its writes begun.
struct RowFixture {
  // The row points into this member, so a copied fixture would leave its row pointing at the plan
  // of the one it was copied from. Each case therefore builds its own fixture and changes the row
  // in place.
  PlanRow plan;
  RolloutRow row;
  // Left as it is, this row is judged DONE in a batch that ended WRITTEN, as the first case shows,
  // so whatever a case changes is what moves its verdict.
  RowFixture() {
    plan.mac = {2, 0x77, 0, 0, 0, 1};
    row.plan = &plan;
    row.index = 0;
    row.read_began = true;
    row.read = CommandOutcome::CONFIG_RECEIVED;
    row.began = true;
  }
};

// A problem that blocks the row unless the batch is forced: the two guard rail cases differ in the
// force flag and in how the batch ended, and expect REFUSED and DONE.
ConfigProblem Taken() {
  ConfigProblem problem;
  problem.kind = ConfigProblem::ADDRESS_TAKEN;
  return problem;
}

TEST(RowVerdict, EachRowEndsWithTheFirstCheckItDoesNotPass) {
  struct Case {
    const char* name;
    // How the batch as a whole ended. An untouched row is DONE after WRITTEN, READY after
    // PREVIEWED or REFUSED, and NOT_STARTED after STOPPED.
    RolloutEnd end;
    bool force;
    std::function<void(RolloutRow&)> make;
    Kind kind;
    // NONE where the verdict is not tied to a step, as for a row refused or not found; otherwise
    // the step at which the row ended.
    FleetStep step;
    Failure failure;
    Refusal refusal;
    // True where a step already under way was broken off, false where the stop came before the
    // step began; both are INTERRUPTED.
    bool cut_short;
  };
  // Several cases set two conditions at once. These pin the order of the checks, since either
  // condition alone would give another verdict.
  const std::vector<Case> cases = {
      {"written", RolloutEnd::WRITTEN, false, [](RolloutRow&) {}, Kind::DONE, FleetStep::NONE, Failure::NONE,
       Refusal::NONE, false},
      {"the plan gives its address twice, though its device did not answer", RolloutEnd::REFUSED, false,
       [](RolloutRow& r) {
         // A missing device alone gives NOT_FOUND, so expecting REFUSED here shows that an
         // objection to the plan is judged before the search result. The NO_IMAGE case after it
         // runs with force on, which does not lift that objection.
         r.index = -1;
         r.objection = RolloutRow::Objection::ADDRESS_TWICE;
       },
       Kind::REFUSED, FleetStep::NONE, Failure::NONE, Refusal::ADDRESS_TWICE, false},
      {"its files cannot be made an image", RolloutEnd::REFUSED, true,
       [](RolloutRow& r) { r.objection = RolloutRow::Objection::NO_IMAGE; }, Kind::REFUSED, FleetStep::NONE,
       Failure::NONE, Refusal::NO_IMAGE, false},
      {"not found", RolloutEnd::WRITTEN, false, [](RolloutRow& r) { r.index = -1; }, Kind::NOT_FOUND, FleetStep::NONE,
       Failure::NONE, Refusal::NONE, false},
      {"not found, the search cut short", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         // An unfinished search cannot prove a device absent, so the interruption turns NOT_FOUND
         // into NOT_STARTED.
         r.index = -1;
         r.interrupted = true;
       },
       Kind::NOT_STARTED, FleetStep::NONE, Failure::NONE, Refusal::NONE, false},
      {"behind a shared MAC", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         // A read that never began gives NOT_STARTED by itself; with the shared MAC set as well,
         // the shared MAC must win, as it is the reason there was no read.
         r.device.shared_mac = true;
         r.read_began = false;
       },
       Kind::SHARED_MAC, FleetStep::NONE, Failure::NONE, Refusal::NONE, false},
      {"its read never began", RolloutEnd::WRITTEN, false, [](RolloutRow& r) { r.read_began = false; },
       Kind::NOT_STARTED, FleetStep::NONE, Failure::NONE, Refusal::NONE, false},
      {"its read refused", RolloutEnd::WRITTEN, false, [](RolloutRow& r) { r.read = CommandOutcome::REFUSED; },
       Kind::WRONG_PASSWORD, FleetStep::READ, Failure::COMMAND, Refusal::NONE, false},
      {"its read unanswered", RolloutEnd::PREVIEWED, false, [](RolloutRow& r) { r.read = CommandOutcome::NO_REPLY; },
       Kind::FAILED, FleetStep::READ, Failure::COMMAND, Refusal::NONE, false},
      {"a guard rail", RolloutEnd::REFUSED, false, [](RolloutRow& r) { r.problems = {Taken()}; }, Kind::REFUSED,
       FleetStep::NONE, Failure::NONE, Refusal::PROBLEMS, false},
      {"a guard rail forced", RolloutEnd::WRITTEN, true, [](RolloutRow& r) { r.problems = {Taken()}; }, Kind::DONE,
       FleetStep::NONE, Failure::NONE, Refusal::NONE, false},
      {"read, in a dry run", RolloutEnd::PREVIEWED, false, [](RolloutRow&) {}, Kind::READY, FleetStep::NONE,
       Failure::NONE, Refusal::NONE, false},
      {"read, another row refused", RolloutEnd::REFUSED, false, [](RolloutRow&) {}, Kind::READY, FleetStep::NONE,
       Failure::NONE, Refusal::NONE, false},
      {"read, the batch stopped before its writes", RolloutEnd::STOPPED, false, [](RolloutRow&) {},
       Kind::NOT_STARTED, FleetStep::NONE, Failure::NONE, Refusal::NONE, false},
      {"its writes never began", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         // The read fixture is otherwise complete, so the verdict has to come from the writes not
         // having begun, even though the batch itself reached WRITTEN.
         r.began = false;
         r.interrupted = true;
       },
       Kind::NOT_STARTED, FleetStep::NONE, Failure::NONE, Refusal::NONE, false},
      {"stopped before its reboot", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         // The failed field names the step the row stopped at, not necessarily a failure: with the
         // interruption set, the verdict keeps the step but its failure stays NONE.
         r.failed = FleetStep::REBOOT;
         r.interrupted = true;
       },
       Kind::INTERRUPTED, FleetStep::REBOOT, Failure::NONE, Refusal::NONE, false},
      {"its files cut short", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::WRITE_FILES;
         // Refused blocks alone would read as WRONG_PASSWORD, as a later case shows. With both
         // flags set the interruption has to be reported instead, and cut_short with it.
         r.files.interrupted = true;
         r.files.refused = true;
       },
       Kind::INTERRUPTED, FleetStep::WRITE_FILES, Failure::NONE, Refusal::NONE, true},
      {"the wait for its reboot cut short", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::REBOOT;
         // The reboot was accepted, so only the wait was broken off. The same row with TIMED_OUT
         // in place of STOPPED is a failure, NOT_BACK.
         r.reboot.command = CommandOutcome::ACCEPTED;
         r.reboot.back = AwaitEnd::STOPPED;
       },
       Kind::INTERRUPTED, FleetStep::REBOOT, Failure::NONE, Refusal::NONE, true},
      {"its address still held", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::CONFIG;
         // The hold is checked before the outcome of the step, so the row is HELD with no failure
         // although its failed step is CONFIG.
         r.held = RolloutRow::Held::ADDRESS_STILL_HELD;
       },
       Kind::HELD, FleetStep::CONFIG, Failure::NONE, Refusal::NONE, false},
      {"its configuration's reply did not open", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::CONFIG;
         // A reply that does not open is put down to the password, just like an outright refusal,
         // while silence gives FAILED.
         r.config.write = CommandOutcome::BAD_REPLY;
       },
       Kind::WRONG_PASSWORD, FleetStep::CONFIG, Failure::COMMAND, Refusal::NONE, false},
      {"its read-back unanswered", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::CONFIG;
         // The write has to be accepted for the blame to pass to the read-back; a write that went
         // wrong itself is a COMMAND failure.
         r.config.write = CommandOutcome::ACCEPTED;
         r.config.read_back = CommandOutcome::NO_REPLY;
       },
       Kind::FAILED, FleetStep::CONFIG, Failure::READ_BACK, Refusal::NONE, false},
      {"its read-back differs", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::CONFIG;
         r.config.write = CommandOutcome::ACCEPTED;
         // The read-back succeeded as a command, so the list of differing fields is what makes
         // this a failure.
         r.config.read_back = CommandOutcome::CONFIG_RECEIVED;
         r.config.differing = {ConfigField::PORT};
       },
       Kind::FAILED, FleetStep::CONFIG, Failure::READ_BACK_DIFFERS, Refusal::NONE, false},
      {"its URI unanswered", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::URI;
         r.uri = CommandOutcome::NO_REPLY;
       },
       Kind::FAILED, FleetStep::URI, Failure::COMMAND, Refusal::NONE, false},
      {"its new password acknowledged, not taken", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::NEW_PASSWORD;
         // The device acknowledged the change, so the proof decides: a refusal under the new
         // password means it was not taken, and silence, in the next case, leaves that open as
         // PROOF.
         r.password.write = CommandOutcome::PASSWORD_CHANGED;
         r.password.proof = CommandOutcome::REFUSED;
       },
       Kind::WRONG_PASSWORD, FleetStep::NEW_PASSWORD, Failure::NEW_PASSWORD_NOT_TAKEN, Refusal::NONE, false},
      {"the read under its new password unanswered", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::NEW_PASSWORD;
         r.password.write = CommandOutcome::PASSWORD_CHANGED;
         r.password.proof = CommandOutcome::NO_REPLY;
       },
       Kind::FAILED, FleetStep::NEW_PASSWORD, Failure::PROOF, Refusal::NONE, false},
      {"its blocks refused", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::WRITE_FILES;
         r.files.refused = true;
       },
       Kind::WRONG_PASSWORD, FleetStep::WRITE_FILES, Failure::BLOCKS_REFUSED, Refusal::NONE, false},
      {"silent during its files", RolloutEnd::WRITTEN, false, [](RolloutRow& r) { r.failed = FleetStep::WRITE_FILES; },
       Kind::FAILED, FleetStep::WRITE_FILES, Failure::WENT_SILENT, Refusal::NONE, false},
      {"its reboot unanswered", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::REBOOT;
         r.reboot.command = CommandOutcome::NO_REPLY;
       },
       Kind::FAILED, FleetStep::REBOOT, Failure::COMMAND, Refusal::NONE, false},
      {"not back from its reboot", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::REBOOT;
         r.reboot.command = CommandOutcome::ACCEPTED;
         r.reboot.back = AwaitEnd::TIMED_OUT;
       },
       Kind::FAILED, FleetStep::REBOOT, Failure::NOT_BACK, Refusal::NONE, false},
      {"reboots stopped", RolloutEnd::WRITTEN, false,
       [](RolloutRow& r) {
         r.failed = FleetStep::REBOOT;
         r.held = RolloutRow::Held::REBOOTS_STOPPED;
       },
       Kind::HELD, FleetStep::REBOOT, Failure::NONE, Refusal::NONE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so that no change carries over to the next.
    RowFixture fixture;
    c.make(fixture.row);
    const RowVerdict verdict = VerdictOf(fixture.row, c.end, c.force);
    // EXPECT rather than ASSERT, so one wrong field does not hide the others or the cases after
    // it.
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.step, c.step);
    EXPECT_EQ(verdict.failure, c.failure);
    EXPECT_EQ(verdict.refusal, c.refusal);
    EXPECT_EQ(verdict.cut_short, c.cut_short);
  }
}

// A row done says how long its device was gone for its reboot, and whether its new address is seen
// yet; where its device answers now follows it.
TEST(RowVerdict, ADoneRowSaysItsRebootTimeAndWhetherItsNewAddressIsSeen) {
  // One row is carried through the stages below, so each block relies on what the earlier ones
  // set.
  RowFixture fixture;
  RolloutRow& row = fixture.row;
  row.device.ip = "10.77.0.2";
  // Neither a move nor a reboot has been recorded, so the address at which the device was found
  // stands.
  EXPECT_EQ(row.address_now(), "10.77.0.2");
  row.config.write = CommandOutcome::ACCEPTED;
  row.config.moves = true;
  row.config.new_ip = "10.77.0.40";
  RowVerdict verdict = VerdictOf(row, RolloutEnd::WRITTEN, false);
  EXPECT_TRUE(verdict.new_address_unseen);
  // With no reboot answered there is no time to tell, and -1 stands for that.
  EXPECT_EQ(verdict.reboot_seconds, -1);
  EXPECT_EQ(row.address_now(), "10.77.0.40");
  row.config.seen_at_new_ip = true;
  row.reboot.command = CommandOutcome::ACCEPTED;
  row.reboot.back = AwaitEnd::ANSWERED;
  row.reboot.gone_seconds = 3.0;
  // Different from the configured address on purpose: it shows that the address seen after the
  // reboot wins over the one written.
  row.reboot.ip = "10.77.0.41";
  verdict = VerdictOf(row, RolloutEnd::WRITTEN, false);
  EXPECT_FALSE(verdict.new_address_unseen);
  EXPECT_EQ(verdict.reboot_seconds, 3.0);
  EXPECT_EQ(row.address_now(), "10.77.0.41");
  row.index = -1;
  row.reboot = RebootResult();
  row.config = ConfigWriteResult();
  EXPECT_EQ(row.address_now(), "");
}

}  // namespace
