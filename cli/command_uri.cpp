// SPDX-License-Identifier: GPL-3.0-or-later
// uri: the URI of the device's HTTP interface.
#include "cli/command_steps.h"
#include "cli/plan.h"

namespace {

class Uri final : public Command {
 public:
  Uri() : Command("uri", "Write the URI of the device's HTTP interface") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Argument("URI", &uri_, "TEXT", "At most 255 bytes");
  }

  int Run(const CommandContext& context) const override {
    std::string error;
    if (!CheckUri(uri_, &error)) {
      Complain(context, error);
      return EXIT_USAGE;
    }
    DeviceStart start;
    const int status = StartOnDevice(context, device_, &start);
    if (status != EXIT_DONE) return status;
    return RunOneReply(
        context, start, "uri", [this](DeviceLink& link, int timeout) { return link.WriteUri(uri_, timeout); },
        "URI written");
  }

 private:
  std::string device_;
  std::string uri_;
};

}  // namespace

std::unique_ptr<Command> UriCommand() { return std::make_unique<Uri>(); }
