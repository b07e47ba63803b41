// reboot: the device starts over.
#include "cli/command_steps.h"

namespace {

class Reboot final : public Command {
 public:
  Reboot() : Command("reboot", "Reboot a device") {}

  void Define(CommandSyntax& syntax) override { syntax.Device(&device_); }

  int Run(const CommandContext& context) const override {
    DeviceStart start;
    const int status = StartOnDevice(context, device_, &start);
    if (status != EXIT_DONE) return status;
    return RunOneReply(
        context, start, "reboot",
        [](DeviceSession& session, int index, int timeout) { return session.Reboot(index, timeout); }, "rebooting");
  }

 private:
  std::string device_;
};

}  // namespace

std::unique_ptr<Command> RebootCommand() { return std::make_unique<Reboot>(); }
