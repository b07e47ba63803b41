// SPDX-License-Identifier: GPL-3.0-or-later
// write-files: the web page and the message table written into the flash of devices, up to --jobs at
// once. One device is a run of one: the same search, the same jobs and the same progress on a
// terminal; only its report is a sentence instead of a table.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "cli/command_steps.h"
#include "cli/translation.h"
#include "cli/page_source.h"
#include "cli/interrupt.h"
#include "cli/output_record.h"
#include "cli/translation.h"

namespace {

// One device of those named.
struct FileRun {
  DeviceName name;
  int index = -1;  // in the device table; -1 when it did not answer the search
  bool started = false;
  TransferResult report;
  int status = EXIT_DONE;
  Said message;
};

class WriteFiles final : public Command {
 public:
  WriteFiles() : Command("write-files", "Write the web page and the message table into the flash of devices") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Devices(&devices_);
    syntax.Option("--page", &page_, _("FILE"), _("The page to write (default: the built-in page)"));
    syntax.Number("--jobs", &jobs_, 1, 256,
                  Formatted(_("Write to at most N devices at once (default %d)"), DEFAULT_JOBS));
    syntax.Flag("--force", &force_, _("Write the page even when it is empty"));
    syntax.Footer(_("Several devices are written at once, each named by its MAC or the address it reports; a\n"
                    "device that does not answer or fails does not stop the others. Exit status: the highest\n"
                    "of the devices'; 130 after Ctrl-C, which starts no further device and stops the writes\n"
                    "under way."));
  }

  StoreUse Store() const override { return StoreUse::CHANGES; }
  int Run(const CommandContext& context) const override;

 private:
  int FindDevices(const CommandContext& context, SearchLoop& loop, std::vector<FileRun>* runs) const;
  int ReportOne(const CommandContext& context, const SearchLoop& loop, const FileRun& run,
                PasswordOrigin origin) const;
  void ReportMany(const CommandContext& context, const SearchLoop& loop, const std::vector<FileRun>& runs,
                  int status, double seconds) const;

  std::vector<std::string> devices_;
  std::string page_;  // empty for the built-in page
  int jobs_ = DEFAULT_JOBS;
  bool force_ = false;
};

double BlocksPerSecond(int blocks, double seconds) { return seconds > 0 ? blocks / seconds : 0.0; }

// Every device named, found with one search. Returns the exit status: EXIT_USAGE for a name that is
// none, a device named twice, or an address that several devices report.
int WriteFiles::FindDevices(const CommandContext& context, SearchLoop& loop, std::vector<FileRun>* runs) const {
  if (devices_.size() == 1) {
    // One device is found as every command on one device finds it.
    FileRun run;
    const int status = LocateDevice(context, loop, devices_[0], &run.index);
    if (status != EXIT_DONE) return status;
    runs->push_back(run);
    return EXIT_DONE;
  }
  for (const std::string& text : devices_) {
    FileRun run;
    std::string error;
    if (!ParseDeviceName(text, &run.name, &error)) {
      Complain(context, error);
      return EXIT_USAGE;
    }
    if (run.name.kind == DeviceName::MAC) loop.Keep(run.name.mac);
    runs->push_back(run);
  }
  const bool by_mac_only = std::all_of(runs->begin(), runs->end(),
                                       [](const FileRun& run) { return run.name.kind == DeviceName::MAC; });
  // An address must be known to be reported by one device only: then the search runs its whole time.
  if (by_mac_only) {
    std::vector<MacAddress> macs;
    for (const FileRun& run : *runs) macs.push_back(run.name.mac);
    loop.SearchFor(macs, context.global.SearchMs());
  } else {
    loop.Search(context.global.SearchMs(), [] { return false; });
  }
  const std::string seconds = SecondsText(context.global.SearchMs() / 1000.0);
  std::vector<int> named;
  for (FileRun& run : *runs) {
    const std::vector<int> matches = loop.Matching(run.name);
    if (matches.size() > 1) {
      Complain(context, Formatted(_("%s: name one by its MAC; nothing written"),
                                  DevicesReportingText(loop, matches, run.name.ip).c_str()));
      return EXIT_USAGE;
    }
    if (matches.empty()) {
      if (loop.interrupted()) {
        // The search was cut short: not a device that did not answer.
        run.status = EXIT_INTERRUPTED;
        run.message = SaidInBoth([] { return std::string(_("interrupted before the search found it")); });
      } else {
        run.status = EXIT_NO_REPLY;
        run.message =
            SaidInBoth([&] { return Formatted(_("did not answer the search within %s s"), seconds.c_str()); });
      }
      continue;
    }
    if (loop.device(matches[0]).shared_mac) {
      run.status = EXIT_USAGE;
      run.message = SaidInBoth([&] { return SharedMacText(loop.device(matches[0])); });
      continue;
    }
    if (std::find(named.begin(), named.end(), matches[0]) != named.end()) {
      Complain(context,
               Formatted(_("%s is named twice; nothing written"), DeviceMacText(loop.device(matches[0])).c_str()));
      return EXIT_USAGE;
    }
    named.push_back(matches[0]);
    run.index = matches[0];
  }
  return EXIT_DONE;
}

int WriteFiles::Run(const CommandContext& context) const {
  const auto start = std::chrono::steady_clock::now();
  // The image is made before anything is sent: a page that does not fit stops here. One image serves
  // every device.
  std::string page;
  std::shared_ptr<const FlashImage> image;
  int status = LoadPage(context, page_, force_, &page);
  if (status == EXIT_DONE) status = PlacePage(context, page, &image);
  if (status != EXIT_DONE) return status;

  DevicePassword password;
  if (!ObtainDevicePassword(context, &password)) return EXIT_USAGE;
  SearchLoop loop;
  if (const int started = StartSearchLoop(context, loop); started != EXIT_DONE) return started;
  loop.SetPassword(password.text.text());
  loop.PrepareWorkers(std::min(jobs_, static_cast<int>(devices_.size())));
  std::vector<FileRun> runs;
  // Several devices: Ctrl-C during their search ends it (those that did not answer are reported).
  std::unique_ptr<InterruptWatch> watch;
  if (devices_.size() > 1) watch = std::make_unique<InterruptWatch>();
  if (const int found = FindDevices(context, loop, &runs); found != EXIT_DONE) return found;
  if (watch == nullptr) watch = std::make_unique<InterruptWatch>();
  std::vector<int> indexes;
  std::vector<std::size_t> job_runs;  // the run of each job
  std::vector<DeviceRecord> job_devices;  // each job's device as the search found it, for the journal
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].index < 0) continue;
    indexes.push_back(runs[i].index);
    job_runs.push_back(i);
    job_devices.push_back(loop.device(runs[i].index));
    labels.push_back(DeviceMacText(loop.device(runs[i].index)));
  }
  RunJournal journal(StoreForWriting(context), CommandRun(context, "write-files"));
  const JournalRequest request = FilesRequest(page);
  RunDisplay shown(std::move(labels), static_cast<long>(image->Progress().total) * static_cast<long>(indexes.size()),
                   context.err, STDERR_FILENO, context.progress_to_terminal);
  const std::vector<bool> started = loop.RunJobs(
      indexes, jobs_,
      [&](DeviceLink& link, std::size_t job) {
        FileRun& run = runs[job_runs[job]];
        link.Step(FleetStep::WRITE_FILES);
        EntryId entry = 0;
        StoreStatus recorded;
        if (!journal.Begin(job_devices[job].mac, job_devices[job].ip, request, &entry, &recorded)) {
          run.status = EXIT_STORE;
          run.message = SaidInBoth([&] {
            // TRANSLATORS: %s says why the store cannot be used ("the store F is not a database").
            return Formatted(_("%s; nothing sent"), StoreProblemText(recorded, context.store->path()).c_str());
          });
          return;
        }
        run.report = link.WriteFiles(image, true);
        journal.Complete(entry, FilesOutcome(run.report));
        run.message = SaidInBoth([&] {
          std::string text;
          run.status = TransferStatus(run.report, password.origin, &text);
          return text;
        });
      },
      &shown);

  status = loop.interrupted() ? EXIT_INTERRUPTED : EXIT_DONE;
  for (std::size_t job = 0; job < started.size(); ++job) runs[job_runs[job]].started = started[job];
  for (FileRun& run : runs) {
    if (run.index >= 0 && !run.started) {
      run.status = EXIT_INTERRUPTED;
      run.message = SaidInBoth([] { return std::string(_("not started")); });
    }
    status = WorseStatus(status, run.status);
  }
  if (devices_.size() == 1) return ReportOne(context, loop, runs[0], password.origin);
  ReportMany(context, loop, runs, status, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return status;
}

// One device: a sentence on standard error, or its JSON document.
int WriteFiles::ReportOne(const CommandContext& context, const SearchLoop& loop, const FileRun& run,
                          PasswordOrigin origin) const {
  const DeviceRecord& record = loop.device(run.index);
  Json document = DeviceHeader(record);
  document["blocks"] = run.report.done;
  document["total"] = run.report.total;
  document["seconds"] = JsonSeconds(run.report.seconds);
  Said message = run.message;
  int written = run.status;
  // Sent, it is said as the transfer ended; held back for the journal, as it was.
  if (run.started && run.status != EXIT_STORE) {
    message = SaidInBoth([&] {
      std::string text;
      written = TransferStatus(run.report, origin, &text);
      return text;
    });
  }
  if (written == EXIT_DONE && !context.global.json) {
    // TRANSLATORS: the blocks written, the seconds it took and the blocks per second.
    context.err << DeviceSaysText(record, Formatted(P_("wrote %d block in %.2f s (%.0f blocks/s)",
                                                       "wrote %d blocks in %.2f s (%.0f blocks/s)",
                                                       static_cast<unsigned long>(run.report.done)),
                                                    run.report.done, run.report.seconds,
                                                    BlocksPerSecond(run.report.done, run.report.seconds)))
                << "\n";
  }
  return FinishOnDevice(context, document, written, message);
}

// A table (or the JSON document) of the devices in the order named, and a summary.
void WriteFiles::ReportMany(const CommandContext& context, const SearchLoop& loop,
                            const std::vector<FileRun>& runs, int status, double seconds) const {
  std::vector<OutputRecord> records;
  int ok = 0;
  long blocks = 0;
  std::map<std::string, int> failures;  // by their RESULT word
  for (const FileRun& run : runs) {
    const bool found = run.index >= 0;
    const std::string mac = found ? DeviceMacText(loop.device(run.index))
                                  : (run.name.kind == DeviceName::MAC ? MacText(run.name.mac) : std::string());
    const std::string ip = found ? loop.device(run.index).ip
                                 : (run.name.kind == DeviceName::IP ? Ipv4Text(run.name.ip) : std::string());
    // Nothing was sent to a device whose write never began, found or not.
    const bool not_started = found ? !run.started : run.status == EXIT_INTERRUPTED;
    const std::string word = not_started ? "not-started" : StatusWord(run.status);
    ok += run.status == EXIT_DONE ? 1 : 0;
    if (run.status != EXIT_DONE) ++failures[word];
    blocks += run.report.done;
    char figures[64];
    std::snprintf(figures, sizeof figures, "%.2f", run.report.seconds);
    // Each device described once, for the table and for the JSON document.
    OutputRecord record;
    record.Add("mac", mac);
    record.Add("ip", ip);
    record.ForScripts("alias", found ? loop.device(run.index).alias : std::string());
    record.Add("blocks", run.report.done, std::to_string(run.report.done) + "/" + std::to_string(run.report.total));
    record.ForScripts("total", run.report.total);
    record.Add("seconds", JsonSeconds(run.report.seconds), found && run.started ? figures : "");
    record.Add("result", word, ResultName(word));
    record.ForScripts("status", run.status);
    if (!run.message.empty()) {
      record.Add("message", run.message.scripts, run.message.people);
    } else {
      record.ForPeople("message", "");
    }
    records.push_back(std::move(record));
  }
  const double rate = BlocksPerSecond(static_cast<int>(blocks), seconds);
  const std::size_t devices = runs.size();
  const std::size_t failed = devices - static_cast<std::size_t>(ok);
  // Failures by kind, as apply counts its rows: the devices cut short apart from those never begun.
  const std::string summary =
      failed == 0
          // TRANSLATORS: the devices, those ok, those that failed and how ("1 refused, 2 no-reply"), the
          // seconds, the blocks per second and the exit status.
          ? Formatted(P_("%zu device: %d ok in %.2f s (%.0f blocks/s); exit status %d",
                         "%zu devices: %d ok in %.2f s (%.0f blocks/s); exit status %d", devices),
                      devices, ok, seconds, rate, status)
          : Formatted(P_("%zu device: %d ok, %zu failed (%s) in %.2f s (%.0f blocks/s); exit status %d",
                         "%zu devices: %d ok, %zu failed (%s) in %.2f s (%.0f blocks/s); exit status %d", devices),
                      devices, ok, failed, FailuresText(failures).c_str(), seconds, rate, status);
  if (context.global.json) {
    Json document = {{"devices", RecordsJson(records)}};
    document["summary"] = {{"devices", runs.size()}, {"ok", ok}, {"seconds", JsonSeconds(seconds)}, {"status", status}};
    context.out << JsonText(document);
    context.err << summary << "\n";
  } else {
    // TRANSLATORS: the headers of write-files' table, in capitals.
    context.out << RecordsTable(records, {{_("MAC"), "mac"},
                                          {_("IP"), "ip"},
                                          {_("RESULT"), "result"},
                                          {_("BLOCKS"), "blocks"},
                                          {C_("column", "SECONDS"), "seconds"},
                                          {_("MESSAGE"), "message"}})
                << summary << "\n";
  }
}

}  // namespace

std::unique_ptr<Command> WriteFilesCommand() { return std::make_unique<WriteFiles>(); }
