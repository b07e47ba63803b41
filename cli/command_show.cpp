// SPDX-License-Identifier: GPL-3.0-or-later
// show: a device's configuration block.
#include "cli/command_steps.h"

namespace {

// Reads one device's configuration block over its link and writes it to the command's output, as
// text or as JSON. On the way the block goes to KeepSnapshot together with the record's MAC and
// address.
class Show final : public Command {
 public:
  Show() : Command("show", "Read a device's configuration", CommandNeeds::PASSWORD_AND_DEVICE) {}

  void Define(CommandSyntax& syntax) override { syntax.Device(&device_); }
  const std::string& DeviceText() const override { return device_; }
  StoreUse Store() const override { return StoreUse::RECORDS; }

  int RunOnDevice(const CommandContext& context, DeviceStart& start) const override {
    const int timeout = context.global.CommandMs();
    ConfigBlock block{};
    // Gives the outcome a defined value even if the callback does not run.
    CommandOutcome outcome = CommandOutcome::NOT_SENT;
    start.loop.OnDevice(start.index, [&](DeviceLink& link) { outcome = link.ReadConfig(&block, timeout); });
    if (!Succeeded(outcome)) {
      Complain(context, OutcomeText(outcome, "read", timeout, start.password.origin));
      return OutcomeStatus(outcome);
    }
    const DeviceRecord& record = start.loop.device(start.index);
    // A failed read has returned above, so the zeroed block is neither kept nor printed.
    KeepSnapshot(StoreForWriting(context), record.mac, record.ip, block);
    context.out << (context.global.json ? JsonText(ConfigJson(block)) : ConfigText(block));
    return EXIT_DONE;
  }

 private:
  std::string device_;
};

}  // namespace

std::unique_ptr<Command> ShowCommand() { return std::make_unique<Show>(); }
