// SPDX-License-Identifier: GPL-3.0-or-later
// erase: the device's firmware erased, once the person at the terminal confirms or --yes says so.
#include "base/printable_text.h"
#include "cli/command_steps.h"

namespace {

class Erase final : public Command {
 public:
  Erase() : Command("erase", "Erase a device's firmware", CommandNeeds::PASSWORD_AND_DEVICE) {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Flag("--yes", &yes_, _("Do not ask (without it a terminal is asked, and anything else refused)"));
  }

  const std::string& DeviceText() const override { return device_; }
  StoreUse Store() const override { return StoreUse::CHANGES; }

  int Check(const CommandContext& context) const override {
    if (!yes_ && !context.terminal.Interactive()) {
      Complain(context, _("erase asks for a confirmation, and standard input is not a terminal: give --yes"));
      return EXIT_USAGE;
    }
    return EXIT_DONE;
  }

  int RunOnDevice(const CommandContext& context, DeviceStart& start) const override {
    if (!yes_ && !Confirmed(context, start.loop.device(start.index))) {
      Complain(context, _("not erased"));
      return EXIT_USAGE;
    }
    return RunOneReply(
        context, start, "erase", EraseRequest(),
        [](DeviceLink& link, int timeout) { return link.EraseFirmware(timeout); }, _("firmware erased"));
  }

 private:
  static bool Confirmed(const CommandContext& context, const DeviceRecord& record) {
    std::string answer;
    // TRANSLATORS: the device's MAC, address and alias. The answer stays the word yes, in every language.
    context.terminal.ReadLine(Formatted(_("Erase the firmware of %s (%s, \"%s\")? The device is unusable until new "
                                          "firmware is loaded. Type yes to erase: "),
                                        DeviceMacText(record).c_str(), record.ip.c_str(),
                                        PrintableText(record.alias).c_str()),
                              &answer);
    return answer == "yes";
  }

  std::string device_;
  bool yes_ = false;
};

}  // namespace

std::unique_ptr<Command> EraseCommand() { return std::make_unique<Erase>(); }
