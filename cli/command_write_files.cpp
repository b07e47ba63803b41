// write-files: the web page and the message table written into the device's flash, with a
// progress bar on a terminal.
#include <cstdio>

#include "cli/command_steps.h"

namespace {

class WriteFiles final : public Command {
 public:
  WriteFiles() : Command("write-files", "Write the web page and the message table into the flash") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Option("--page", &page_, "FILE", "The page to write (default: the built-in page)");
  }

  int Run(const CommandContext& context) const override;

 private:
  std::string device_;
  std::string page_;  // empty for the built-in page
};

int WriteFiles::Run(const CommandContext& context) const {
  // The image is made before anything is sent: a page that does not fit stops here.
  DeviceStart start;
  std::string page;
  int status = LoadPage(context, page_, &page);
  if (status == EXIT_DONE) status = PlacePage(context, start.session.transfer(), page);
  if (status != EXIT_DONE) return status;
  status = StartOnDevice(context, device_, &start);
  if (status != EXIT_DONE) return status;

  ProgressBar bar(context, context.progress_to_terminal);
  const TransferReport report =
      start.session.WriteFiles(start.index, [&bar](int done, int total) { bar.Show(done, total); }, true);
  bar.Finish();
  const DeviceRecord& record = start.session.device(start.index);
  Json document = DeviceHeader(record);
  document["blocks"] = report.done;
  document["total"] = report.total;
  document["seconds"] = JsonSeconds(report.seconds);
  if (report.finished) {
    if (!context.global.json) {
      char line[160];
      std::snprintf(line, sizeof line, ": wrote %d blocks in %.2f s (%.0f blocks/s)\n", report.done, report.seconds,
                    report.seconds > 0 ? report.done / report.seconds : 0.0);
      context.err << DeviceMacText(record) << line;
    }
    return FinishOnDevice(context, document, EXIT_DONE, "");
  }
  if (report.refused) {
    return FinishOnDevice(context, document, EXIT_REFUSED,
                          ReplyText(Reply::REFUSED, "write-files", 0, start.password.origin));
  }
  return FinishOnDevice(context, document, EXIT_NO_REPLY, StoppedAnsweringText(report));
}

}  // namespace

std::unique_ptr<Command> WriteFilesCommand() { return std::make_unique<WriteFiles>(); }
