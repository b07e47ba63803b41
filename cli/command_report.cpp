// SPDX-License-Identifier: GPL-3.0-or-later
// report: the acceptance report of a run (the last batch or apply unless told) or of the runs of a
// period, from the store, as a PDF, an HTML file or CSV. No device is contacted.
#include <cstring>

#include "cli/command_steps.h"
#include "cli/metrics_server.h"
#include "cli/translation.h"
#include "fleet/run_report.h"
#include "report/report_csv.h"
#include "report/report_html.h"
#include "report/report_pdf.h"
#include "store/store_time.h"

namespace {

class AcceptanceReport final : public Command {
 public:
  AcceptanceReport()
      : Command("report",
                "Write the acceptance report of a run from the store: PDF, HTML or CSV (no device is contacted)") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Option("--run", &run_, _("ID"),
                  _("The run to report (a batch, an apply, one command); default: the last batch or apply"));
    syntax.Option("--since", &since_, _("TIME"),
                  _("Every run of the period from TIME on (ISO 8601: 2025-06-01, 2025-06-01T10:00)"));
    syntax.Option("--until", &until_, _("TIME"),
                  _("The period up to TIME, TIME included (2025-06-01: that whole day)"));
    syntax.Repeated("--device", &devices_, _("MAC|ADDRESS"),
                    _("Only these devices: each a MAC, or the address the store last saw it at"));
    // TRANSLATORS: the kind of value --site takes, a site's name.
    syntax.Option("--site", &site_, _("NAME"), _("The site the report is of, in its head (a building, a customer)"));
    syntax.Option("--pdf", &pdf_, _("FILE"),
                  _("Write the report as a PDF to print and sign (A4; needs the font Noto Sans CJK SC)"));
    syntax.Option("--html", &html_, _("FILE"),
                  _("Write the report as one HTML file (no script, no outside request)"));
    syntax.Option("--csv", &csv_, _("FILE"), _("Write the report's rows as CSV (UTF-8 with a byte-order mark)"));
    syntax.Footer(
        _("What was done to each device, from the store's journal, snapshots and inventory: failed,\n"
          "interrupted and unreached devices first, then the signatures' block. The SHA-256 of the\n"
          "rows is on every page and in the CSV, so that a signed paper and its CSV can be matched.\n"
          "The report is in Chinese when the command line speaks Chinese, otherwise in English. A TIME\n"
          "without a zone is local time; the report's times are in the local zone. With --json, an\n"
          "object: file, format, run, devices, done, failed, not_reached, interrupted, rows_sha256."));
  }
  std::string Misuse(const GlobalOptions& global) const override {
    if (global.no_store) return _("report is made from the store: --no-store leaves nothing to report");
    if (pdf_.empty() + html_.empty() + csv_.empty() != 2) {
      return _("report writes one file: give one of --pdf, --html and --csv");
    }
    if (!run_.empty() && !since_.empty()) return _("--run and --since choose what to report in two ways: give one");
    if (!until_.empty() && since_.empty()) return _("--until ends the period --since begins: give --since too");
    return "";
  }
  StoreUse Store() const override { return StoreUse::QUERIES; }
  int Run(const CommandContext& context) const override;

 private:
  // The selection the options ask for; false after saying why they cannot be used.
  bool MakeSelection(const CommandContext& context, StoreWorker& store, ReportSelection* selection) const;
  // The report's file in its form, with what was made of it said; the exit status.
  int Write(const CommandContext& context, const Report& report, RunId run) const;

  std::string run_;
  std::string since_;
  std::string until_;
  std::vector<std::string> devices_;
  std::string site_;
  std::string pdf_;
  std::string html_;
  std::string csv_;
};

// The report is in the command line's language when it has words of its own for it.
ReportLanguage LanguageOfReport() {
  // TRANSLATORS: the language the acceptance report is written in, of the two it has its own words
  // for: "report-language:zh-CN" for Chinese; anything else gives English.
  return std::strcmp(_("report-language:en"), "report-language:zh-CN") == 0 ? ReportLanguage::CHINESE
                                                                            : ReportLanguage::ENGLISH;
}

bool AcceptanceReport::MakeSelection(const CommandContext& context, StoreWorker& store,
                                     ReportSelection* selection) const {
  if (!ParseRunOption(context, run_, &selection->run) ||
      !ParseTimeOption(context, "--since", since_, true, &selection->since_us) ||
      !ParseTimeOption(context, "--until", until_, false, &selection->until_us)) {
    return false;
  }
  for (const std::string& device : devices_) {
    MacAddress mac{};
    if (!FindStoredDevice(context, store, device, &mac)) return false;
    selection->devices.push_back(mac);
  }
  return true;
}

int AcceptanceReport::Run(const CommandContext& context) const {
  const bool pdf = !pdf_.empty();
  // Said before the store is read: nothing else could make the PDF.
  if (pdf && !ReportFontInstalled()) {
    // TRANSLATORS: %s is the font's name, then the Debian package that installs it.
    Complain(context, Formatted(_("no PDF is made: the font %s is not installed (the package %s brings it); --html "
                                  "and --csv need no font"),
                                REPORT_FONT_FAMILY, REPORT_FONT_PACKAGE));
    return EXIT_USAGE;
  }
  StoreWorker* store = StoreForReading(context);
  if (store == nullptr) {
    Complain(context,
             Formatted(_("the store %s does not exist yet: nothing to report"), context.store->path().c_str()));
    return EXIT_STORE;
  }
  ReportSelection selection;
  if (!MakeSelection(context, *store, &selection)) return EXIT_USAGE;
  const bool last_batch = selection.run == 0 && since_.empty();
  bool found = true;
  Report report;
  const std::int64_t now_us = RealtimeMicroseconds();
  const StoreStatus status = store->Call([&](FleetStore& s) {
    if (last_batch) {
      StoredRun run;
      const StoreStatus read = s.LastRun(true, &run, &found);
      if (!read.ok() || !found) return read;
      selection.run = run.id;
    }
    return ReportFromStore(s, selection, now_us, &report);
  });
  if (!found) {
    Complain(context, _("the store holds no batch or apply yet: --run ID or --since TIME chooses what to report"));
    return EXIT_USAGE;
  }
  if (status.error == StoreError::INVALID && !last_batch) {
    Complain(context, Formatted(_("the store holds no run %lld"), static_cast<long long>(selection.run)));
    return EXIT_USAGE;
  }
  if (!status.ok()) {
    Complain(context, StoreProblemText(status, context.store->path()));
    return EXIT_STORE;
  }
  if (report.devices.empty()) {
    Complain(context, _("nothing to report: the runs chosen did nothing to the devices asked for"));
    return EXIT_USAGE;
  }
  report.site = site_;
  report.generated = now_us / 1000000;
  report.utc_offset_minutes = LocalUtcOffsetMinutes(report.generated);
  report.tool_version = TORVEXA_VERSION;
  return Write(context, report, selection.run);
}

int AcceptanceReport::Write(const CommandContext& context, const Report& report, RunId run) const {
  const ReportWords& words = ReportWordsFor(LanguageOfReport());
  std::string bytes;
  const std::string& file = !pdf_.empty() ? pdf_ : !html_.empty() ? html_ : csv_;
  const char* format = !pdf_.empty() ? "pdf" : !html_.empty() ? "html" : "csv";
  if (!pdf_.empty()) {
    PdfProblem problem;
    if (!RenderReportPdf(report, words, &bytes, &problem)) {
      // TRANSLATORS: %s is Cairo's own reason, in English.
      Complain(context, Formatted(_("no PDF is made: %s"), problem.detail.c_str()));
      return EXIT_USAGE;
    }
  } else if (!html_.empty()) {
    bytes = ReportHtml(report, words);
  } else {
    bytes = ReportCsv(report, words);
  }
  std::string error;
  int number = 0;
  if (!WriteFileAtomically(file, bytes, &error, &number)) {
    // TRANSLATORS: %s is the file, then the system's reason ("Permission denied").
    Complain(context, Formatted(_("the report cannot be written to %s: %s"), file.c_str(), std::strerror(number)));
    return EXIT_USAGE;
  }
  const ReportSummary summary = Summarize(report);
  if (context.global.json) {
    Json document;
    document["file"] = file;
    document["format"] = format;
    document["run"] = run != 0 ? Json(run) : Json(nullptr);
    document["devices"] = summary.devices;
    document["done"] = summary.done;
    document["failed"] = summary.failed;
    document["not_reached"] = summary.not_reached;
    document["interrupted"] = summary.interrupted;
    document["rows_sha256"] = ReportRowsSha256(report);
    context.out << JsonText(document);
    return EXIT_DONE;
  }
  // TRANSLATORS: the first %zu is how many devices the report lists, %s the file it went to.
  context.out << Formatted(P_("%s: the report of %zu device: %zu done, %zu failed, %zu not reached, %zu interrupted",
                              "%s: the report of %zu devices: %zu done, %zu failed, %zu not reached, %zu "
                              "interrupted",
                              summary.devices),
                           file.c_str(), summary.devices, summary.done, summary.failed, summary.not_reached,
                           summary.interrupted)
              << "\n";
  return EXIT_DONE;
}

}  // namespace

std::unique_ptr<Command> ReportCommand() { return std::make_unique<AcceptanceReport>(); }
