// SPDX-License-Identifier: GPL-3.0-or-later
// password: a new device password, proven with a read under it.
#include "cli/command_steps.h"

namespace {

class Password final : public Command {
 public:
  Password() : Command("password", "Set a new device password and prove it with a read") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Option("--new-password-file", &new_password_file_, "FILE",
                  "Read the new password from the first line (else it is typed twice)");
  }

  int Run(const CommandContext& context) const override {
    // Both passwords are asked for before anything is sent.
    DeviceStart start;
    if (!ObtainDevicePassword(context, &start.password)) return EXIT_USAGE;
    SecretText new_password;
    std::string error;
    std::string warning;
    const bool obtained = ObtainNewPassword(new_password_file_, context.terminal, &new_password, &error, &warning);
    if (!warning.empty()) Complain(context, "warning: " + warning);
    if (!obtained) {
      Complain(context, "new password: " + error);
      return EXIT_USAGE;
    }
    if (const int started = StartSession(context, start.session); started != EXIT_DONE) return started;
    start.session.SetPassword(start.password.text.text());
    const int status = LocateDevice(context, start.session, device_, &start.index);
    if (status != EXIT_DONE) return status;

    std::string message;
    int changed = EXIT_NO_REPLY;
    start.session.OnDevice(start.index, [&](DeviceLink& link) {
      changed = ChangePassword(link, new_password.text(), context.global.CommandMs(), start.password.origin, &message);
    });
    const DeviceRecord& record = start.session.device(start.index);
    if (changed == EXIT_DONE && !context.global.json) {
      context.err << DeviceMacText(record) << ": password changed; a read with it succeeded\n";
    }
    return FinishOnDevice(context, DeviceHeader(record), changed, message);
  }

 private:
  std::string device_;
  std::string new_password_file_;
};

}  // namespace

std::unique_ptr<Command> PasswordCommand() { return std::make_unique<Password>(); }
