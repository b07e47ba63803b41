// SPDX-License-Identifier: GPL-3.0-or-later
// password: a new device password, proven with a read under it.
#include "cli/command_steps.h"
#include "cli/translation.h"

namespace {

// Before the search the new password goes into the DeviceStart, and the step on the device takes
// it from there; the members hold only what the parser writes through the pointers handed over in
// Define. On the device a journal entry is opened first, then the password is changed over the
// link, the entry is completed, and the result becomes exit status and message.
class Password final : public Command {
 public:
  Password()
      : Command("password", "Set a new device password and prove it with a read", CommandNeeds::PASSWORD_AND_DEVICE) {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    // The check that refuses --new-password as an argument matches the bare name or the name
    // followed by '=', so this longer name passes it.
    syntax.Option("--new-password-file", &new_password_file_, _("FILE"),
                  _("Read the new password from the first line (else it is typed twice)"));
    syntax.Flag("--force", &force_, _("Set an empty new password too (anyone could then configure the device)"));
  }
  const std::string& DeviceText() const override { return device_; }
  StoreUse Store() const override { return StoreUse::CHANGES; }

  // Both passwords are asked for before anything is sent.
  int BeforeSearch(const CommandContext& context, DeviceStart& start) const override {
    std::string error;
    std::string warning;
    const bool obtained = ObtainNewPassword(new_password_file_, context.terminal, &start.new_password, &error, &warning);
    // A warning can come with success as well as with failure, so it is said before the result is
    // looked at.
    if (!warning.empty()) Complain(context, WarningText(warning));
    if (!obtained) {
      // TRANSLATORS: why the new password cannot be had.
      Complain(context, Formatted(_("new password: %s"), error.c_str()));
      return EXIT_USAGE;
    }
    // No password lets anyone on the network in: only when asked for in so many words.
    if (start.new_password.text().empty() && !force_) {
      start.new_password.Wipe();
      Complain(context, _("the new password is empty: anyone on the network could then configure the device; give "
                          "--force to set it anyway"));
      return EXIT_USAGE;
    }
    return EXIT_DONE;
  }

  int RunOnDevice(const CommandContext& context, DeviceStart& start) const override {
    const int timeout = context.global.CommandMs();
    const DeviceRecord& record = start.loop.device(start.index);
    // Only that it was changed: nothing of the password.
    RunJournal journal(StoreForWriting(context), CommandRun(context, "password"));
    EntryId entry = 0;
    // The entry must exist before anything is changed: when it cannot be opened, the command ends
    // here with EXIT_STORE and the password stays as it was.
    if (!BeginChange(context, journal, record, PasswordRequest(), &entry)) {
      return FinishOnDevice(context, DeviceHeader(record), EXIT_STORE, {});
    }
    PasswordChangeResult result;
    start.loop.OnDevice(start.index, [&](DeviceLink& link) {
      result = ChangePassword(link, start.new_password.text(), timeout);
    });
    // Completed for a failed change too, so that the opened entry gets its outcome either way.
    journal.Complete(entry, PasswordOutcome(result));
    int changed = EXIT_DONE;
    // The status is set inside the call, along with the text; read it only after SaidInBoth has
    // returned.
    const Said message = SaidInBoth([&] {
      std::string text;
      changed = PasswordChangeStatus(result, timeout, start.password.origin, &text);
      return text;
    });
    if (changed == EXIT_DONE && !context.global.json) {
      context.err << DeviceSaysText(record, _("password changed; a read with it succeeded")) << "\n";
    }
    return FinishOnDevice(context, DeviceHeader(record), changed, message);
  }

 private:
  std::string device_;
  std::string new_password_file_;
  bool force_ = false;
};

}  // namespace

std::unique_ptr<Command> PasswordCommand() { return std::make_unique<Password>(); }
