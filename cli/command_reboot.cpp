// SPDX-License-Identifier: GPL-3.0-or-later
// reboot: the device starts over, and is seen to come back: it answers a search again.
#include <unistd.h>

#include <chrono>

#include "cli/command_steps.h"
#include "cli/translation.h"

namespace {

class Reboot final : public Command {
 public:
  Reboot() : Command("reboot", "Reboot a device and wait until it answers again", CommandNeeds::PASSWORD_AND_DEVICE) {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Seconds("--reboot-timeout", &reboot_timeout_s_,
                   Formatted(_("How long the device may take to answer a search again (default %s)"),
                             SecondsText(DEFAULT_REBOOT_TIMEOUT_S).c_str()),
                   MIN_REBOOT_TIMEOUT_S);
  }
  const std::string& DeviceText() const override { return device_; }
  StoreUse Store() const override { return StoreUse::CHANGES; }

  // From the search on, Ctrl-C ends the command saying whether the reboot was sent.
  int BeforeSearch(const CommandContext&, DeviceStart& start) const override {
    start.interrupt_watch = std::make_unique<InterruptWatch>();
    return EXIT_DONE;
  }
  int RunOnDevice(const CommandContext& context, DeviceStart& start) const override;

 private:
  std::string device_;
  double reboot_timeout_s_ = DEFAULT_REBOOT_TIMEOUT_S;
};

int Reboot::RunOnDevice(const CommandContext& context, DeviceStart& start) const {
  const int command_ms = context.global.CommandMs();
  const int reboot_timeout_ms = static_cast<int>(reboot_timeout_s_ * 1000);
  const DeviceRecord& record = start.loop.device(start.index);
  Json document = DeviceHeader(record);
  RunJournal journal(StoreForWriting(context), CommandRun(context, "reboot"));
  EntryId entry = 0;
  if (!BeginChange(context, journal, record, RebootRequest(), &entry)) {
    return FinishOnDevice(context, document, EXIT_STORE, {});
  }
  RebootResult outcome;
  // The wait for the device to come back, on a terminal: up to --reboot-timeout seconds.
  RunDisplay shown({DeviceMacText(record)}, 0, context.err, STDERR_FILENO, context.progress_to_terminal);
  const auto began = std::chrono::steady_clock::now();
  start.loop.RunJobs(
      {start.index}, 1,
      [&](DeviceLink& link, std::size_t) { outcome = RebootAndReturn(link, "", command_ms, reboot_timeout_ms); },
      &shown);
  journal.Complete(entry, RebootOutcome(outcome, reboot_timeout_ms));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  int status = EXIT_DONE;
  const Said message = SaidInBoth([&] {
    std::string text;
    status = RebootStatus(outcome, "", command_ms, reboot_timeout_ms, start.password.origin, &text);
    if (start.loop.interrupted() && !outcome.ok() && !outcome.answered()) {
      // What was done when Ctrl-C came: a person must know whether the device is restarting.
      status = EXIT_INTERRUPTED;
      if (outcome.command == CommandOutcome::NOT_SENT) {
        text = _("interrupted before the reboot was sent: the device was not rebooted");
      } else if (!outcome.acknowledged()) {
        text = _("interrupted: the reboot was sent but not acknowledged; the device may be restarting");
      } else {
        text = Formatted(_("interrupted %.1f s after the reboot was sent and acknowledged: the device had not "
                           "answered again yet"),
                         waited);
      }
    }
    return text;
  });
  if (outcome.possibly_sent()) document["possibly_rebooted"] = true;
  if (outcome.gone_seconds >= 0) {
    document["ip"] = outcome.ip;
    document["gone_seconds"] = JsonSeconds(outcome.gone_seconds);
    if (!context.global.json && outcome.ok()) {
      // TRANSLATORS: the seconds a rebooted device took to answer again, and its address.
      context.err << DeviceSaysText(record, Formatted(_("rebooted; answering again after %.2f s at %s"),
                                                      outcome.gone_seconds, outcome.ip.c_str()))
                  << "\n";
    }
  }
  return FinishOnDevice(context, document, status, message);
}

}  // namespace

std::unique_ptr<Command> RebootCommand() { return std::make_unique<Reboot>(); }
