// SPDX-License-Identifier: GPL-3.0-or-later
// One row of a rollout (a batch of plan rows): where its device is, what came of each of its steps,
// and the verdict on how it ended, decided here once for every front end. The front ends only put
// the verdict into their words (a window's status column, the command line's RESULT and exit status).
#pragma once

#include <cstdint>
#include <vector>

#include "config/guard_rails.h"
#include "config/page_file.h"
#include "device/device_record.h"
#include "fleet/device_steps.h"
#include "fleet/plan.h"

struct RolloutRow {
  // Why a row's step did not go ahead though nothing failed on its own device.
  enum class Held {
    NONE,
    ADDRESS_STILL_HELD,  // its new address is still reported by `holder`, not seen at its own new one
    REBOOTS_STOPPED,     // a rebooted device did not come back: no further reboot starts
    ALL_DOWN,            // forced on, but every reboot slot is held by a device not back, for this
                         // row's whole reboot time
    NOT_RECORDED,        // the journal could not record it, so it was not sent (the store failed)
  };
  // Why the batch held the row back before any device was read.
  enum class Objection {
    NONE,
    ADDRESS_TWICE,  // the plan gives its new address (`twice_ip`) to the row of `twin` too
    NO_IMAGE,       // it writes files, and the page cannot be made into an image (`image_result`)
  };

  const PlanRow* plan = nullptr;
  int index = -1;       // the device in the engine's table; -1 when it did not answer the search
  DeviceRecord device;  // as the table had it when the batch began

  Objection objection = Objection::NONE;
  Ipv4Address twice_ip{};
  MacAddress twin{};
  PageImageResult image_result = PAGE_IMAGE_READY;

  // Read.
  bool read_began = false;
  CommandOutcome read = CommandOutcome::NOT_SENT;
  ConfigBlock before{};
  ConfigBlock after{};  // what the row makes of it
  std::vector<ConfigProblem> problems;

  // Written.
  bool began = false;  // a step of it began
  std::vector<FleetStep> done;          // steps that succeeded, in order
  std::vector<FleetStep> acknowledged;  // steps the device acknowledged (a write or an action took place)
  FleetStep failed = FleetStep::NONE;   // the step that did not succeed, or was not begun once stopped
  // The run was stopped before `failed` reached the device (nothing of it was sent). A step cut
  // short under way says so in its own result (files.interrupted, reboot.back).
  bool interrupted = false;
  Held held = Held::NONE;
  MacAddress holder{};
  ConfigWriteResult config;
  CommandOutcome uri = CommandOutcome::NOT_SENT;
  PasswordChangeResult password;
  TransferResult files;
  RebootResult reboot;
  double seconds = 0;  // reading and writing

  bool found() const { return index >= 0; }
  bool was_read() const { return Succeeded(read); }
  // Read, and not held back by the checks (unless forced).
  bool ready(bool force) const { return was_read() && (force || problems.empty()); }
  // The configuration differs from the device's.
  bool changes_config() const { return !DifferingFields(before, after).empty(); }
  // Every step it asked for done (a row that asks for nothing is done too).
  bool ok() const { return failed == FleetStep::NONE && !interrupted; }
  // Ended before any step (its job never began, or began after the stop).
  bool not_started() const { return !began && interrupted; }
  // Where its device answers now: back from its reboot, at the new address it was written, or where
  // it answered the search; empty when it did not.
  std::string address_now() const;
};

// How far a batch went: rows that did not reach their writes are judged by it.
enum class RolloutEnd : std::uint8_t {
  UNDER_WAY,  // still running (its writes, when it has begun them)
  READ,       // only read, as asked
  PREVIEWED,  // read and checked: a dry run
  REFUSED,    // the checks (or the plan's own objections) held every row back before any write
  STOPPED,    // stopped after the reads, before any write
  WRITTEN,    // read, checked and written
};

// How a row of a batch ended.
struct RowVerdict {
  enum class Kind : std::uint8_t {
    DONE,            // every step it asked for done
    READY,           // read and checked, and not written: the batch went no further
    NOT_FOUND,       // its device did not answer the search
    SHARED_MAC,      // two devices answer with its MAC: nothing was sent to it
    NOT_STARTED,     // nothing of it was sent: the stop came first
    REFUSED,         // a guard held it back before anything was written: `refusal`
    WRONG_PASSWORD,  // at `step` the device refused, or its reply did not open: `failure`
    FAILED,          // `step` did not succeed: `failure`
    INTERRUPTED,     // the stop came before `step` reached the device, or cut it short (`cut_short`)
    HELD,            // `step` did not go ahead though its device was fine: the row's `held`
  };
  enum class Refusal : std::uint8_t {
    NONE,
    PROBLEMS,       // the guard rails: the row's `problems`
    ADDRESS_TWICE,  // the plan gives its address to another row too
    NO_IMAGE,       // its files cannot be made into an image
  };
  // What failed (WRONG_PASSWORD, FAILED).
  enum class Failure : std::uint8_t {
    NONE,
    COMMAND,                 // the step's command: `outcome`
    READ_BACK,               // the configuration's read-back: `outcome`
    READ_BACK_DIFFERS,       // read back unlike what was written (the row's config.differing)
    PROOF,                   // the read under the new password: `outcome`
    NEW_PASSWORD_NOT_TAKEN,  // acknowledged, but a read under the new password is refused
    BLOCKS_REFUSED,          // the device refused a block of the files
    WENT_SILENT,             // the device stopped answering during the files (files.done of files.total)
    NOT_BACK,                // no answer to a search within the reboot time (reboot.seen: it answers elsewhere)
  };

  Kind kind = Kind::NOT_STARTED;
  FleetStep step = FleetStep::NONE;
  Refusal refusal = Refusal::NONE;
  Failure failure = Failure::NONE;
  CommandOutcome outcome = CommandOutcome::NOT_SENT;  // COMMAND, READ_BACK, PROOF
  bool cut_short = false;
  bool new_address_unseen = false;  // DONE: the device does not report its new address yet
  // REBOOT, COMMAND: the reboot was sent and not acknowledged; the device may have rebooted (the
  // row's reboot says whether it answered again).
  bool possibly_rebooted = false;
  double reboot_seconds = -1;       // DONE: how long a rebooted device did not answer; -1 without a reboot
};

// The verdict on a row as the batch left it. force: the guard rails were overridden.
RowVerdict VerdictOf(const RolloutRow& row, RolloutEnd end, bool force);
