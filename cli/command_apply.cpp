// SPDX-License-Identifier: GPL-3.0-or-later
// apply: a rollout plan. One search finds every planned device; each is read, the whole plan is
// checked, and only then is anything written, row by row. A row that fails does not stop the others.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "base/steady_time.h"
#include "cli/command_steps.h"
#include "cli/translation.h"
#include "cli/page_source.h"
#include "cli/interrupt.h"
#include "cli/output_record.h"
#include "cli/text_table.h"
#include "fleet/plan.h"
#include "fleet/rollout.h"

namespace {

const char PLAN_FOOTER[] = N_(
    "The plan is CSV with a header row: mac, and any of password (that device's current password,\n"
    "when it differs from the global one), alias, ip, port, mask, gateway, mode, target-ip,\n"
    "target-port, uri, new-password, write-files, reboot (the last two yes or empty). An empty cell\n"
    "changes nothing; a column named twice, in any spelling, is refused. 'search --csv --with-config'\n"
    "exports the current state as a plan; a cell that would start with = + - @ TAB CR or ' is written\n"
    "with an apostrophe before it, which the plan reader takes away again.\n"
    "The search ends once every planned device has answered (it runs its whole time when the plan\n"
    "assigns addresses, to know every device that could clash). Every planned device is read and\n"
    "the whole plan checked before anything is written. Then each row: the configuration is written\n"
    "and read back, then uri, new-password, write-files and reboot in that order; a rebooted\n"
    "device must answer a search again (at its new address when the plan gives one) within\n"
    "--reboot-timeout. Up to --jobs rows run at once, so at most that many devices are rebooting\n"
    "at any time (a device that does not come back counts as down, and no further reboot starts\n"
    "unless --force); a row that takes the address another planned device gives up waits for it to\n"
    "move. The output keeps the plan's order. A missing or failing device does not stop the\n"
    "other rows. Ctrl-C starts no further row, lets the steps under way end (a file write or a wait\n"
    "for a rebooted device is cut short) and reports the rows so far. Exit status: the highest of\n"
    "the rows'; 130 after Ctrl-C.");

struct ApplyOptions {
  std::string plan;
  bool dry_run = false;
  bool force = false;
  std::string page;  // empty for the built-in page
  int jobs = DEFAULT_JOBS;
  double reboot_timeout_s = DEFAULT_REBOOT_TIMEOUT_S;
};

using Clock = std::chrono::steady_clock;

// One run of a plan, in its steps. A step that returns anything but EXIT_DONE ends the run with it
// before anything is written.
class Apply final : private Rollout::Listener {
 public:
  Apply(const CommandContext& context, const ApplyOptions& options) : context_(context), options_(options) {}

  int Run() {
    int status = ReadPlan();
    if (status == EXIT_DONE) status = PreparePage();
    if (status == EXIT_DONE) status = ObtainGlobalPassword();
    if (status != EXIT_DONE) return status;
    // From here on Ctrl-C ends the run with a report rather than the program at once.
    const InterruptWatch watch;
    StartJournal();
    status = SearchPlannedDevices();
    if (status != EXIT_DONE) return status;
    // Once interrupted no row starts: each is reported as not started.
    RunRollout();
    return Report();
  }

 private:
  int ReadPlan();
  int PreparePage();
  int ObtainGlobalPassword();
  int SearchPlannedDevices();
  // Every planned device read, the plan checked, and (unless a dry run or refused) the rows written,
  // up to --jobs at once, with progress lines on a terminal.
  void RunRollout();
  int Report();

  // The rollout's course.
  void RunBegan(RolloutPhase phase, const std::vector<std::size_t>& rows) override;
  void RowEvent(RolloutPhase phase, const JobEvent& event, std::size_t row) override;
  void Checked() override;

  VerdictReport ReportOf(std::size_t row) const {
    return ReportOfVerdict(rollout_->Verdict(row), rollout_->rows()[row], context_.global.CommandMs(),
                           rollout_->settings().reboot_timeout_ms, OriginOf(rollout_->rows()[row]));
  }
  PasswordOrigin OriginOf(const RolloutRow& row) const {
    return row.plan->has_password ? PasswordOrigin::PASSWORD_FILE : global_.origin;
  }
  void PrintDryRun(const std::vector<VerdictReport>& reports) const;
  OutputRecord RecordOf(std::size_t row, const VerdictReport& report, bool dry_run) const;

  bool Any(bool (*holds)(const PlanRow& row)) const { return std::any_of(rows_.begin(), rows_.end(), holds); }
  void StartJournal();
  // The rollout's journal once it ended: the rows that sent nothing, and the store's failure.
  void JournalEnded();

  const CommandContext& context_;
  const ApplyOptions& options_;
  const Clock::time_point start_ = Clock::now();
  std::vector<PlanRow> rows_;  // until the rollout takes them
  std::shared_ptr<const FlashImage> image_;  // for the rows that write files, all of them
  std::string page_;                         // the page of that image
  DevicePassword global_;
  SearchLoop loop_;
  // The run in the store and its rows' steps; declared before the rollout, which hears them.
  std::unique_ptr<RunJournal> journal_;
  std::unique_ptr<RolloutJournal> rollout_journal_;
  std::unique_ptr<Rollout> rollout_;
  std::unique_ptr<RunDisplay> shown_;  // the run under way
};

// The plan file, and what can be checked without the devices: checked before anything is sent.
int Apply::ReadPlan() {
  // The plan may hold passwords: read and parsed without a copy left behind, wiped once parsed.
  SecretText text;
  std::string unread;
  unsigned mode = 0;
  if (!ReadSecretFile(options_.plan, PLAN_SIZE_LIMIT, &text, &unread, &mode)) {
    Complain(context_, unread);
    return EXIT_USAGE;
  }
  std::vector<PlanProblem> problems;
  if (!ParsePlan(text.text(), &rows_, &problems)) {
    for (const PlanProblem& problem : problems) {
      Complain(context_, Formatted(_("%s: %s"), options_.plan.c_str(), PlanProblemText(problem).c_str()));
    }
    Complain(context_, _("nothing sent"));
    return EXIT_USAGE;
  }
  // Passwords in a plan are as secret as in a password file.
  if (PlanHoldsPasswords(rows_) && ReadableByOthers(mode)) {
    Complain(context_, WarningText(ReadableByOthersWarning(options_.plan, mode)));
  }
  const std::vector<PlanProblem> clashes = PlanAddressClashes(rows_);
  for (const PlanProblem& clash : clashes) {
    Complain(context_, Formatted(_("%s: %s"), options_.plan.c_str(),
                                 ObjectionText(PlanProblemText(clash), options_.force).c_str()));
  }
  if (!clashes.empty() && !options_.force) {
    Complain(context_, _("nothing sent (--force writes anyway)"));
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

// The page image, made once; every row that writes files writes it.
int Apply::PreparePage() {
  if (!Any([](const PlanRow& row) { return row.write_files; })) return EXIT_DONE;
  const int status = LoadPage(context_, options_.page, options_.force, &page_);
  if (status != EXIT_DONE) return status;
  return PlacePage(context_, page_, &image_);
}

int Apply::ObtainGlobalPassword() {
  const bool needed = Any([](const PlanRow& row) { return !row.has_password; });
  return needed && !ObtainDevicePassword(context_, &global_) ? EXIT_USAGE : EXIT_DONE;
}

int Apply::SearchPlannedDevices() {
  if (const int started = StartSearchLoop(context_, loop_); started != EXIT_DONE) return started;
  loop_.PrepareWorkers(std::min(options_.jobs, static_cast<int>(rows_.size())));
  // However many other devices answer, the planned ones are held.
  std::vector<MacAddress> planned;
  for (const PlanRow& row : rows_) planned.push_back(row.mac);
  // A plan that assigns addresses is checked against every device that answers, so its search runs
  // the whole time; any other ends as soon as every planned device has answered (and answered once
  // more, so that another device with its MAC is seen).
  const bool search_whole_time = Any([](const PlanRow& row) { return ChangesIp(row.changes); }) && !options_.force;
  if (search_whole_time) {
    for (const MacAddress& mac : planned) loop_.Keep(mac);
    loop_.Search(context_.global.SearchMs(), [] { return false; });
  } else {
    loop_.SearchFor(planned, context_.global.SearchMs());
  }
  if (const std::size_t left_out = loop_.devices_left_out(); left_out > 0) {
    // TRANSLATORS: the table's size, then how many more devices answered ("more" standing for "more
    // devices", also after 1).
    Complain(context_, Formatted(P_("the device table is full (%d devices): %zu more that answered are not held, and "
                                    "the plan's addresses are not checked against theirs",
                                    "the device table is full (%d devices): %zu more that answered are not held, and "
                                    "the plan's addresses are not checked against theirs",
                                    left_out),
                                 CLI_TABLE_CAPACITY, left_out));
  }
  return EXIT_DONE;
}

void Apply::RunRollout() {
  RolloutRequest request;
  request.rows = std::move(rows_);
  request.password = std::move(global_.text);
  RolloutSettings& settings = request.settings;
  settings.goal = options_.dry_run ? RolloutGoal::DRY_RUN : RolloutGoal::WRITE;
  settings.command_ms = context_.global.CommandMs();
  settings.search_ms = context_.global.SearchMs();
  settings.reboot_timeout_ms = static_cast<int>(options_.reboot_timeout_s * 1000);
  settings.parallel = options_.jobs;
  settings.force = options_.force;
  settings.image = image_;
  rollout_journal_ = std::make_unique<RolloutJournal>(*journal_, request.rows.size(), settings.reboot_timeout_ms);
  rollout_journal_->SetPage(page_);
  rollout_ = std::make_unique<Rollout>(loop_.runner(), std::move(request), static_cast<Rollout::Listener*>(this),
                                       rollout_journal_.get());
  loop_.OnStop([this] { rollout_->Stop(true); });
  rollout_->Start(loop_.engine(), loop_.Devices());
  loop_.Drive([this](const JobEvent& event) { rollout_->OnJobEvent(event); },
                 [this] {
                   // The run's lines go before what follows it.
                   if (shown_ != nullptr) shown_->display.Clear();
                   rollout_->OnRunEnded();
                 },
                 [this] { return rollout_->ended(); }, [this] { return shown_ != nullptr ? shown_->Tick() : -1; });
  JournalEnded();
}

// The run is the plan's from its search on; its start is written on the store's thread while the
// devices are searched for, so that the first row's entry need not wait for it.
void Apply::StartJournal() {
  // A dry run changes nothing: no run, only what it reads.
  StoreWorker* store = StoreForWriting(context_);
  journal_ = options_.dry_run ? std::make_unique<RunJournal>(store)
                              : std::make_unique<RunJournal>(store, CommandRun(context_, "apply", true));
}

void Apply::JournalEnded() {
  rollout_journal_->Ended(*rollout_);
  StoreStatus failure;
  if (rollout_journal_->failed(&failure)) {
    Complain(context_, StoreProblemText(failure, context_.store->path()));
    Complain(context_, _("the rows' further steps were not sent: the store could not record them"));
  }
}

void Apply::RunBegan(RolloutPhase, const std::vector<std::size_t>& rows) {
  // Line numbers as wide as the longest, so that the MACs after them stay in one column.
  int widest = 0;
  for (std::size_t row : rows) widest = std::max(widest, rollout_->plan()[row].line);
  const int digits = static_cast<int>(std::to_string(widest).size());
  std::vector<std::string> labels;
  for (std::size_t row : rows) {
    const PlanRow& plan = rollout_->plan()[row];
    // TRANSLATORS: a progress line's label: a plan's line (its number as wide as the widest) and its device.
    labels.push_back(Formatted(_("line %*d  %s"), digits, plan.line, MacText(plan.mac).c_str()));
  }
  shown_ = std::make_unique<RunDisplay>(std::move(labels), 0, context_.err, STDERR_FILENO, context_.progress_to_terminal);
}

void Apply::RowEvent(RolloutPhase, const JobEvent& event, std::size_t) { shown_->OnEvent(event); }

// Every planned device was read first: the differences, and the checks, need its block.
void Apply::Checked() {
  for (const RolloutRow& row : rollout_->rows()) {
    for (const ConfigProblem& problem : row.problems) {
      Complain(context_, Formatted(_("line %d: %s"), row.plan->line,
                                   ObjectionText(ConfigProblemText(problem), options_.force).c_str()));
    }
  }
}

// Each row with its changes one to a line, what follows them, and why it cannot go ahead.
void Apply::PrintDryRun(const std::vector<VerdictReport>& reports) const {
  const std::vector<RolloutRow>& rows = rollout_->rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RolloutRow& row = rows[i];
    const std::string mac = MacText(row.plan->mac);
    // TRANSLATORS: a plan's line, its device's MAC and, when it answered, its address.
    const std::string head = row.found() ? Formatted(_("line %d, %s (%s)"), row.plan->line, mac.c_str(),
                                                     loop_.device(row.index).ip.c_str())
                                         : Formatted(_("line %d, %s"), row.plan->line, mac.c_str());
    if (!row.was_read()) {
      context_.out << Formatted(_("%s: %s"), head.c_str(), reports[i].message.c_str()) << "\n";
      continue;
    }
    std::vector<std::vector<std::string>> cells;
    for (ConfigField field : DifferingFields(row.before, row.after)) {
      const std::string from = FieldText(row.before, field);
      const std::string to = FieldText(row.after, field);
      cells.push_back({"", FieldName(field),
                       field == ConfigField::ALIAS
                           // TRANSLATORS: a field's value before and after; an alias quoted.
                           ? Formatted(_("\"%s\" -> \"%s\""), from.c_str(), to.c_str())
                           : Formatted(_("%s -> %s"), from.c_str(), to.c_str())});
    }
    if (cells.empty()) cells.push_back({"", _("no change"), ""});
    const std::vector<std::string> then = StepNames(PlannedSteps(*row.plan));
    // TRANSLATORS: a dry run's labels, before the steps that follow the fields and before a guard
    // rail's objection.
    if (!then.empty()) cells.push_back({"", C_("dry run", "then"), ListText(then)});
    for (const ConfigProblem& problem : row.problems) {
      cells.push_back({"", C_("dry run", "problem"), ConfigProblemText(problem)});
    }
    const std::string table = RenderTable({"", "", ""}, cells);
    // TRANSLATORS: a row's head (its line, MAC and address) before its differences, one to a line.
    context_.out << Formatted(_("%s:"), head.c_str()) << "\n" << table.substr(table.find('\n') + 1);
  }
}

// A row's result described once, for the table and for the JSON document.
OutputRecord Apply::RecordOf(std::size_t index, const VerdictReport& report, bool dry_run) const {
  const RolloutRow& row = rollout_->rows()[index];
  OutputRecord record;
  record.Add("line", row.plan->line, std::to_string(row.plan->line));
  record.Add("mac", MacText(row.plan->mac));
  record.ForScripts("ip", row.found() ? loop_.device(row.index).ip : std::string());
  record.Add("result", report.word, ResultName(report.word));
  record.ForScripts("status", report.status);
  // The configuration as it was read, before anything was written.
  if (row.was_read()) record.ForScripts("before", ConfigJson(row.before));
  if (row.was_read()) record.ForScripts("changes", ChangesJson(row.before, row.after));
  if (dry_run) {
    record.ForScripts("then", StepWords(PlannedSteps(*row.plan)));
  } else {
    record.Add("done", StepWords(row.done), DoneText(row));
    // What reached a device and was acknowledged, done or not: a write or an action took place.
    record.ForScripts("acknowledged", StepWords(row.acknowledged));
  }
  if (row.reboot.gone_seconds >= 0) record.ForScripts("gone_seconds", JsonSeconds(row.reboot.gone_seconds));
  // Sent without an acknowledgement: the device may have rebooted (a script counts it as a change).
  if (row.reboot.possibly_sent()) record.ForScripts("possibly_rebooted", true);
  if (!row.problems.empty()) {
    const InEnglish english;
    std::vector<std::string> problems;
    for (const ConfigProblem& problem : row.problems) problems.push_back(ConfigProblemText(problem));
    record.ForScripts("problems", problems);
  }
  if (!row.config.differing.empty()) {
    record.ForScripts("differences", DifferencesJson(row.after, row.config.readback, row.config.differing));
  }
  if (!report.message.empty()) {
    record.Add("message", report.message_for_scripts, report.message);
  } else {
    record.ForPeople("message", "");
  }
  if (!dry_run) record.ForScripts("seconds", JsonSeconds(row.seconds));
  return record;
}

std::string Summary(const std::vector<VerdictReport>& reports, int status, double seconds, bool dry_run) {
  std::map<std::string, int> failures;
  int ok = 0;
  for (const VerdictReport& report : reports) {
    if (report.status == EXIT_DONE) {
      ++ok;
    } else {
      ++failures[report.word];
    }
  }
  const std::size_t rows = reports.size();
  const std::size_t failed = rows - static_cast<std::size_t>(ok);
  if (failed == 0) {
    return dry_run ? Formatted(P_("%zu row: %d ready; dry run, nothing written in %.3f s; exit status %d",
                                  "%zu rows: %d ready; dry run, nothing written in %.3f s; exit status %d", rows),
                               rows, ok, seconds, status)
                   : Formatted(P_("%zu row: %d ok in %.3f s; exit status %d",
                                  "%zu rows: %d ok in %.3f s; exit status %d", rows),
                               rows, ok, seconds, status);
  }
  const std::string kinds = FailuresText(failures);
  // TRANSLATORS: the rows, those ready (or ok), those that failed and how ("1 refused, 2 no-reply").
  return dry_run ? Formatted(P_("%zu row: %d ready, %zu failed (%s); dry run, nothing written in %.3f s; "
                                "exit status %d",
                                "%zu rows: %d ready, %zu failed (%s); dry run, nothing written in %.3f s; "
                                "exit status %d",
                                rows),
                             rows, ok, failed, kinds.c_str(), seconds, status)
                 : Formatted(P_("%zu row: %d ok, %zu failed (%s) in %.3f s; exit status %d",
                                "%zu rows: %d ok, %zu failed (%s) in %.3f s; exit status %d", rows),
                             rows, ok, failed, kinds.c_str(), seconds, status);
}

// The table (or, in a dry run, each row's differences) and the summary, or the JSON document.
// Returns the exit status: the highest of the rows'.
int Apply::Report() {
  std::vector<VerdictReport> reports;
  int status = EXIT_DONE;
  bool refused = false;
  for (std::size_t i = 0; i < rollout_->rows().size(); ++i) {
    reports.push_back(ReportOf(i));
    status = WorseStatus(status, reports.back().status);
    refused = refused || rollout_->Verdict(i).kind == RowVerdict::Kind::REFUSED;
  }
  // Refused by its problems, the plan is shown as a dry run shows it.
  const bool dry_run = options_.dry_run || refused;
  if (refused) status = EXIT_USAGE;
  if (loop_.interrupted()) status = EXIT_INTERRUPTED;

  const double seconds = SecondsSince(start_);
  const std::string summary = Summary(reports, status, seconds, dry_run);
  std::vector<OutputRecord> records;
  for (std::size_t i = 0; i < reports.size(); ++i) records.push_back(RecordOf(i, reports[i], dry_run));
  if (context_.global.json) {
    Json document = {{"dry_run", dry_run}, {"rows", RecordsJson(records)}};
    document["summary"] = {{"rows", reports.size()},
                           {"ok", std::count_if(reports.begin(), reports.end(),
                                                [](const VerdictReport& r) { return r.status == EXIT_DONE; })},
                           {"seconds", JsonSeconds(seconds)},
                           {"status", status}};
    context_.out << JsonText(document);
    context_.err << summary << "\n";
  } else {
    if (dry_run) {
      PrintDryRun(reports);
    } else {
      // TRANSLATORS: the headers of apply's table, in capitals.
      context_.out << RecordsTable(records, {{_("LINE"), "line"}, {_("MAC"), "mac"}, {_("RESULT"), "result"},
                                             {_("DONE"), "done"}, {_("MESSAGE"), "message"}});
    }
    context_.out << summary << "\n";
  }
  if (refused) Complain(context_, _("nothing written: the plan has problems (--force writes anyway)"));
  if (loop_.interrupted()) Complain(context_, _("interrupted: no further row started"));
  return status;
}

class ApplyPlan final : public Command {
 public:
  ApplyPlan() : Command("apply", "Roll out a plan (CSV) to many devices") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Argument("PLAN", &options_.plan, _("FILE"), _("The plan, a CSV file"));
    syntax.Flag("--dry-run", &options_.dry_run, _("Show each row's differences and objections; write nothing"));
    syntax.Flag("--force", &options_.force, _("Write even when a guard rail objects"));
    syntax.Option("--page", &options_.page, _("FILE"),
                  _("The page for rows with write-files (default: the built-in page)"));
    syntax.Number("--jobs", &options_.jobs, 1, 256,
                  Formatted(_("Run up to N rows at once (default %d; 1 keeps the plan's order)"), DEFAULT_JOBS));
    syntax.Seconds("--reboot-timeout", &options_.reboot_timeout_s,
                   Formatted(_("How long a rebooted device may take to answer a search again (default %s)"),
                             SecondsText(DEFAULT_REBOOT_TIMEOUT_S).c_str()),
                   MIN_REBOOT_TIMEOUT_S);
    syntax.Footer(_(PLAN_FOOTER));
  }

  // A dry run changes nothing: it only records what it reads.
  StoreUse Store() const override { return options_.dry_run ? StoreUse::RECORDS : StoreUse::CHANGES; }
  int Run(const CommandContext& context) const override { return Apply(context, options_).Run(); }

 private:
  ApplyOptions options_;
};

}  // namespace

std::unique_ptr<Command> ApplyCommand() { return std::make_unique<ApplyPlan>(); }
