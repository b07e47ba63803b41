// SPDX-License-Identifier: GPL-3.0-or-later
// restore: a device given back a configuration the store read from it, the last one or the last at
// or before a time, through the same path as set and apply: the device read (its snapshot kept), the
// guard rails, the write, an address change followed by the MAC, the read-back. --dry-run shows how
// the device now differs from the snapshot (its drift) and sends nothing else.
#include "cli/command_steps.h"
#include "cli/store_output.h"
#include "cli/translation.h"

namespace {

class Restore final : public Command {
 public:
  Restore()
      : Command("restore", "Write a configuration the store read from a device back to it",
                CommandNeeds::PASSWORD_AND_DEVICE) {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Option("--at", &at_, _("TIME"),
                  _("The last snapshot at or before TIME (ISO 8601: 2025-06-01, 2025-06-01T10:00; local time "
                    "without a zone)"));
    syntax.Flag("--dry-run", &dry_run_, _("Show how the device differs from the snapshot; write nothing"));
    syntax.Flag("--force", &force_, _("Write even when a guard rail objects"));
    syntax.Footer(_("The snapshot is the device's last configuration in the store (see 'history'), or the last read\n"
                    "at or before --at. Only what the device was read with is written back: alias, ip, port,\n"
                    "mask, gateway, mode, target-ip, target-port; an address change is followed to the new\n"
                    "address and read back there."));
  }
  std::string Misuse(const GlobalOptions& global) const override {
    return global.no_store ? _("restore writes back what the store holds: --no-store leaves nothing to restore") : "";
  }
  const std::string& DeviceText() const override { return device_; }
  StoreUse Store() const override { return dry_run_ ? StoreUse::QUERIES : StoreUse::CHANGES; }
  int Check(const CommandContext& context) const override;
  // The snapshot's address is checked against every device that answers.
  bool SearchWholeTime() const override { return !force_; }
  int RunOnDevice(const CommandContext& context, DeviceStart& start) const override;

 private:
  std::string device_;
  std::string at_;
  bool dry_run_ = false;
  bool force_ = false;
  mutable std::int64_t at_us_ = 0;  // once checked
};

int Restore::Check(const CommandContext& context) const {
  at_us_ = std::numeric_limits<std::int64_t>::max();
  if (at_.empty()) return EXIT_DONE;
  TimeSpan span;
  if (!ParseTimeText(at_, &span)) {
    Complain(context, Formatted(_("--at: \"%s\" is no time (ISO 8601: 2025-06-01, 2025-06-01T10:00, "
                                  "2025-06-01T10:00:04+08:00)"),
                                at_.c_str()));
    return EXIT_USAGE;
  }
  // Up to the end of what was written: --at 2025-06-01 takes the last snapshot of that day.
  at_us_ = span.end_us - 1;
  return EXIT_DONE;
}

int Restore::RunOnDevice(const CommandContext& context, DeviceStart& start) const {
  const DeviceRecord& record = start.loop.device(start.index);
  Json document = DeviceHeader(record);
  Snapshot snapshot;
  bool found = false;
  StoreWorker* store = StoreForReading(context);
  const StoreStatus status =
      store != nullptr ? store->Call([&](FleetStore& s) { return s.SnapshotAt(record.mac, at_us_, &snapshot, &found); })
                       : StoreStatus();
  if (!status.ok()) {
    Complain(context, StoreProblemText(status, context.store->path()));
    return FinishOnDevice(context, document, EXIT_STORE, {});
  }
  if (!found) {
    const std::string mac = MacText(record.mac);
    const Said message = SaidInBoth([&] {
      return at_.empty() ? Formatted(_("the store has no snapshot of %s: nothing to restore"), mac.c_str())
                         : Formatted(_("the store has no snapshot of %s read at or before %s: nothing to restore"),
                                     mac.c_str(), at_.c_str());
    });
    return FinishOnDevice(context, document, EXIT_USAGE, message);
  }
  document["snapshot"] = SnapshotRecord(snapshot).ToJson();

  OneRow one;
  one.row.line = 1;
  one.row.mac = record.mac;
  one.row.changes = FieldsOf(snapshot.block);
  one.password = std::move(start.password.text);
  one.goal = dry_run_ ? RolloutGoal::DRY_RUN : RolloutGoal::WRITE;
  one.force = force_;
  RunJournal journal = dry_run_ ? RunJournal(StoreForWriting(context))
                                : RunJournal(StoreForWriting(context), CommandRun(context, "restore"));
  RolloutJournal steps(journal, 1, one.reboot_timeout_ms);
  steps.RestoreOn(0, snapshot.id);
  const std::unique_ptr<Rollout> rollout = RunOneRow(context, start.loop, std::move(one), steps);
  const std::string when = TimeText(snapshot.read_us, false);
  return FinishOneRow(
      context, *rollout, document,
      [&](const std::string& mac, const std::string& changes) {
        // TRANSLATORS: the MAC, the snapshot's time, then how the device differs from it ("port 9999 -> 80").
        return Formatted(_("%s: the device against the snapshot of %s: %s"), mac.c_str(), when.c_str(),
                         changes.c_str());
      },
      [&](const std::string& mac, const std::string& changes) {
        // TRANSLATORS: the MAC, the fields changed ("port 9999 -> 80"), then the snapshot's time.
        return Formatted(_("%s: %s; restored from the snapshot of %s, written and read back"), mac.c_str(),
                         changes.c_str(), when.c_str());
      },
      start.password.origin);
}

}  // namespace

std::unique_ptr<Command> RestoreCommand() { return std::make_unique<Restore>(); }
