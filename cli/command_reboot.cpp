// SPDX-License-Identifier: GPL-3.0-or-later
// reboot: the device starts over, and is seen to come back: it answers a search again.
#include <cstdio>

#include "cli/command_steps.h"

namespace {

class Reboot final : public Command {
 public:
  Reboot() : Command("reboot", "Reboot a device and wait until it answers again") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Seconds("--reboot-timeout", &reboot_timeout_s_,
                   "How long the device may take to answer a search again (default 60)");
  }

  int Run(const CommandContext& context) const override;

 private:
  std::string device_;
  double reboot_timeout_s_ = DEFAULT_REBOOT_TIMEOUT_S;
};

int Reboot::Run(const CommandContext& context) const {
  DeviceStart start;
  const int status = StartOnDevice(context, device_, &start);
  if (status != EXIT_DONE) return status;
  RebootOutcome outcome;
  start.session.OnDevice(start.index, [&](DeviceLink& link) {
    outcome = RebootAndReturn(link, "", context.global.CommandMs(), static_cast<int>(reboot_timeout_s_ * 1000),
                              start.password.origin);
  });
  const DeviceRecord& record = start.session.device(start.index);
  Json document = DeviceHeader(record);
  if (outcome.gone_seconds >= 0) {
    document["ip"] = outcome.ip;
    document["gone_seconds"] = JsonSeconds(outcome.gone_seconds);
    if (!context.global.json) {
      char line[96];
      std::snprintf(line, sizeof line, ": rebooted; answering again after %.2f s at ", outcome.gone_seconds);
      context.err << DeviceMacText(record) << line << outcome.ip << "\n";
    }
  }
  return FinishOnDevice(context, document, outcome.status, outcome.message);
}

}  // namespace

std::unique_ptr<Command> RebootCommand() { return std::make_unique<Reboot>(); }
