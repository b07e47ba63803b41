// SPDX-License-Identifier: GPL-3.0-or-later
// show: a device's configuration block.
#include "cli/command_steps.h"

namespace {

class Show final : public Command {
 public:
  Show() : Command("show", "Read a device's configuration") {}

  void Define(CommandSyntax& syntax) override { syntax.Device(&device_); }

  int Run(const CommandContext& context) const override {
    DeviceStart start;
    const int status = StartOnDevice(context, device_, &start);
    if (status != EXIT_DONE) return status;
    const int timeout = context.global.CommandMs();
    ConfigBlock block{};
    Reply reply = Reply::NOT_SENT;
    start.session.OnDevice(start.index, [&](DeviceLink& link) { reply = link.ReadConfig(&block, timeout); });
    if (reply != Reply::ACCEPTED) {
      Complain(context, ReplyText(reply, "read", timeout, start.password.origin));
      return ReplyStatus(reply);
    }
    context.out << (context.global.json ? JsonText(ConfigJson(block)) : ConfigText(block));
    return EXIT_DONE;
  }

 private:
  std::string device_;
};

}  // namespace

std::unique_ptr<Command> ShowCommand() { return std::make_unique<Show>(); }
