// SPDX-License-Identifier: GPL-3.0-or-later
// uri: the URI of the device's HTTP interface.
#include "cli/command_steps.h"

namespace {

// Writes a new URI to one device as a journaled request with a single reply. Check turns down
// unusable text with EXIT_USAGE, and RunOnDevice leaves journaling, sending and reporting to
// RunOneReply.
class Uri final : public Command {
 public:
  Uri() : Command("uri", "Write the URI of the device's HTTP interface", CommandNeeds::PASSWORD_AND_DEVICE) {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Argument("URI", &uri_, _("TEXT"), _("At most 255 bytes"));
  }
  const std::string& DeviceText() const override { return device_; }
  StoreUse Store() const override { return StoreUse::CHANGES; }

  int Check(const CommandContext& context) const override {
    if (const SecretTextProblem text = CheckSecretText(uri_); text != SecretTextProblem::NONE) {
      Complain(context, UriNotTextText(text));
      return EXIT_USAGE;
    }
    std::size_t bytes = 0;
    // The limit counts bytes, not characters: 200 characters of two bytes each make 400, over the
    // 255 allowed. UriFits also hands back the size for the message.
    if (!UriFits(uri_, &bytes)) {
      Complain(context, UriTooLongText(bytes));
      return EXIT_USAGE;
    }
    return EXIT_DONE;
  }

  int RunOnDevice(const CommandContext& context, DeviceStart& start) const override {
    // The journal's request and the one sent are both built from uri_, so they agree.
    return RunOneReply(
        context, start, "uri", UriRequest(uri_),
        [this](DeviceLink& link, int timeout) { return link.WriteUri(uri_, timeout); }, _("URI written"));
  }

 private:
  std::string device_;
  std::string uri_;
};

}  // namespace

std::unique_ptr<Command> UriCommand() { return std::make_unique<Uri>(); }
