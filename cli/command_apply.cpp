// SPDX-License-Identifier: GPL-3.0-or-later
// apply: a rollout plan. One search finds every planned device; each is read, the whole plan is
// checked, and only then is anything written, row by row. A row that fails does not stop the others.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "cli/command_steps.h"
#include "cli/interrupt.h"
#include "cli/text_table.h"
#include "fleet/plan.h"

namespace {

const char PLAN_FOOTER[] =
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
    "at any time; the output keeps the plan's order. A missing or failing device does not stop the\n"
    "other rows. Ctrl-C starts no further row, lets the steps under way end (a file write or a wait\n"
    "for a rebooted device is cut short) and reports the rows so far. Exit status: the highest of\n"
    "the rows'; 130 after Ctrl-C.";

struct ApplyOptions {
  std::string plan;
  bool dry_run = false;
  bool force = false;
  std::string page;  // empty for the built-in page
  int jobs = DEFAULT_JOBS;
  double reboot_timeout_s = DEFAULT_REBOOT_TIMEOUT_S;
};

using Clock = std::chrono::steady_clock;

struct RowRun {
  const PlanRow* row = nullptr;
  int index = -1;  // in the device table; -1 when the device did not answer
  int status = EXIT_DONE;
  std::string message;
  bool not_started = false;  // interrupted before the row began
  bool read = false;
  ConfigBlock before{};
  ConfigBlock after{};
  std::vector<std::string> problems;
  std::vector<std::string> complaints;  // said on standard error once the rows are read, in plan order
  std::vector<std::string> done;  // steps that succeeded
  double gone_seconds = -1;       // how long the rebooted device did not answer
  Json differences;
  double seconds = 0;
};

// The row's result as the table and the document name it.
std::string RowWord(const RowRun& run) { return run.not_started ? "not-started" : StatusWord(run.status); }

// What the table's DONE column shows: the steps, and how long a reboot took.
std::string DoneText(const RowRun& run) {
  std::string text;
  for (const std::string& step : run.done) {
    text += (text.empty() ? "" : ", ") + step;
    if (step == "reboot" && run.gone_seconds >= 0) {
      char back[48];
      std::snprintf(back, sizeof back, " (back after %.1f s)", run.gone_seconds);
      text += back;
    }
  }
  return text;
}

std::vector<std::string> PlannedSteps(const PlanRow& row) {
  std::vector<std::string> steps;
  if (row.has_uri) steps.push_back("uri");
  if (row.has_new_password) steps.push_back("new-password");
  if (row.write_files) steps.push_back("write-files");
  if (row.reboot) steps.push_back("reboot");
  return steps;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The password a row's commands are sealed with.
const std::string& RowPassword(const PlanRow& row, const DevicePassword& global) {
  return row.has_password ? row.password.text() : global.text.text();
}

// The origin a row's password is reported with in messages.
PasswordOrigin RowOrigin(const PlanRow& row, const DevicePassword& global) {
  return row.has_password ? PasswordOrigin::PASSWORD_FILE : global.origin;
}

// Other devices the rows' new addresses must not take: every device that answered and keeps its
// address (a planned device that moves away frees its own; clashes between rows are found apart).
std::vector<KnownDevice> Obstacles(const DeviceSession& session, const std::vector<PlanRow>& rows) {
  std::vector<KnownDevice> obstacles;
  for (const KnownDevice& device : KnownDevices(session)) {
    const bool moves = std::any_of(rows.begin(), rows.end(), [&](const PlanRow& row) {
      return row.mac == device.mac && ChangesIp(row.changes);
    });
    if (!moves) obstacles.push_back(device);
  }
  return obstacles;
}

// Each row with its changes one to a line, what follows them, and why it cannot go ahead.
void PrintDryRun(const CommandContext& context, const DeviceSession& session, const std::vector<RowRun>& runs) {
  for (const RowRun& run : runs) {
    context.out << "line " << run.row->line << ", " << MacText(run.row->mac);
    if (run.index >= 0) context.out << " (" << session.device(run.index).ip << ")";
    if (!run.read) {
      context.out << ": " << run.message << "\n";
      continue;
    }
    std::vector<std::vector<std::string>> cells;
    for (ConfigField field : DifferingFields(run.before, run.after)) {
      const bool quoted = field == ConfigField::ALIAS;
      const std::string from = FieldText(run.before, field);
      const std::string to = FieldText(run.after, field);
      cells.push_back({"", FieldColumn(field), quoted ? "\"" + from + "\" -> \"" + to + "\"" : from + " -> " + to});
    }
    if (cells.empty()) cells.push_back({"", "no change", ""});
    const std::vector<std::string> then = PlannedSteps(*run.row);
    if (!then.empty()) cells.push_back({"", "then", Joined(then)});
    for (const std::string& problem : run.problems) cells.push_back({"", "problem", problem});
    const std::string table = RenderTable({"", "", ""}, cells);
    context.out << ":\n" << table.substr(table.find('\n') + 1);
  }
}

void PrintResults(const CommandContext& context, const std::vector<RowRun>& runs) {
  std::vector<std::vector<std::string>> cells;
  for (const RowRun& run : runs) {
    cells.push_back({std::to_string(run.row->line), MacText(run.row->mac), RowWord(run), DoneText(run), run.message});
  }
  context.out << RenderTable({"LINE", "MAC", "RESULT", "DONE", "MESSAGE"}, cells);
}

Json RowsJson(const DeviceSession& session, const std::vector<RowRun>& runs, bool dry_run) {
  Json rows = Json::array();
  for (const RowRun& run : runs) {
    Json row = {{"line", run.row->line}, {"mac", MacText(run.row->mac)},
                {"ip", run.index >= 0 ? session.device(run.index).ip : std::string()},
                {"result", RowWord(run)}, {"status", run.status}};
    if (run.read) row["changes"] = ChangesJson(run.before, run.after);
    row[dry_run ? "then" : "done"] = dry_run ? PlannedSteps(*run.row) : run.done;
    if (run.gone_seconds >= 0) row["gone_seconds"] = JsonSeconds(run.gone_seconds);
    if (!run.problems.empty()) row["problems"] = run.problems;
    if (!run.differences.is_null()) row["differences"] = run.differences;
    if (!run.message.empty()) row["message"] = run.message;
    if (!dry_run) row["seconds"] = JsonSeconds(run.seconds);
    rows.push_back(row);
  }
  return rows;
}

std::string Summary(const std::vector<RowRun>& runs, int status, double seconds, bool dry_run) {
  std::map<std::string, int> failures;
  int ok = 0;
  for (const RowRun& run : runs) {
    if (run.status == EXIT_DONE) {
      ++ok;
    } else {
      ++failures[RowWord(run)];
    }
  }
  std::string text = std::to_string(runs.size()) + (runs.size() == 1 ? " row: " : " rows: ") + std::to_string(ok) +
                     (dry_run ? " ready" : " ok");
  if (ok != static_cast<int>(runs.size())) {
    std::string kinds;
    for (const auto& [word, count] : failures) kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + word;
    text += ", " + std::to_string(runs.size() - static_cast<size_t>(ok)) + " failed (" + kinds + ")";
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, " in %.3f s; exit status %d", seconds, status);
  return text + (dry_run ? "; dry run, nothing written" : "") + tail;
}

// One run of a plan, in its steps. A step that returns anything but EXIT_DONE ends the run with it
// before anything is written.
class Rollout {
 public:
  Rollout(const CommandContext& context, const ApplyOptions& options) : context_(context), options_(options) {}

  int Run() {
    int status = ReadPlan();
    if (status == EXIT_DONE) status = PreparePage();
    if (status == EXIT_DONE) status = ObtainGlobalPassword();
    if (status != EXIT_DONE) return status;
    // From here on Ctrl-C ends the run with a report rather than the program at once.
    const InterruptWatch watch;
    status = SearchPlannedDevices();
    if (status != EXIT_DONE) return status;
    const bool refused = ReadPlannedDevices();
    const bool dry_run = options_.dry_run || refused;
    // Once interrupted no row starts: each is reported as not started.
    if (!dry_run) RunRows();
    return Report(dry_run, refused);
  }

 private:
  int ReadPlan();
  int PreparePage();
  int ObtainGlobalPassword();
  int SearchPlannedDevices();
  bool ReadPlannedDevices();
  void ReadRow(RowRun& run, DeviceLink& link, const std::vector<KnownDevice>& obstacles) const;
  void RunRows();
  void RunRow(RowRun& run, DeviceLink& link) const;
  int Report(bool dry_run, bool refused);
  // Runs `work` for the rows whose places are given, up to --jobs at once, with progress lines on a
  // terminal; rows that did not start are marked so.
  void RunOnRows(const std::vector<std::size_t>& rows, const std::function<void(RowRun& run, DeviceLink& link)>& work);

  bool Any(bool (*holds)(const PlanRow& row)) const { return std::any_of(rows_.begin(), rows_.end(), holds); }

  const CommandContext& context_;
  const ApplyOptions& options_;
  const Clock::time_point start_ = Clock::now();
  std::vector<PlanRow> rows_;
  std::vector<RowRun> runs_;  // one per row, in plan order
  std::shared_ptr<FlashImage> image_;  // for the rows that write files, all of them
  DevicePassword global_;
  DeviceSession session_;
};

// The plan file, and what can be checked without the devices: checked before anything is sent.
int Rollout::ReadPlan() {
  // The plan may hold passwords: read and parsed without a copy left behind, wiped once parsed.
  SecretText text;
  std::string unread;
  if (!ReadSecretFile(options_.plan, &text, &unread)) {
    Complain(context_, unread);
    return EXIT_USAGE;
  }
  std::vector<PlanProblem> problems;
  if (!ParsePlan(text.text(), &rows_, &problems)) {
    for (const PlanProblem& problem : problems) Complain(context_, options_.plan + ": " + PlanProblemText(problem));
    Complain(context_, "nothing sent");
    return EXIT_USAGE;
  }
  const std::vector<PlanProblem> clashes = PlanAddressClashes(rows_);
  for (const PlanProblem& clash : clashes) {
    Complain(context_, options_.plan + ": " + PlanProblemText(clash) + (options_.force ? " (forced)" : ""));
  }
  if (!clashes.empty() && !options_.force) {
    Complain(context_, "nothing sent (--force writes anyway)");
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

// The page image, made once; every row that writes files writes it.
int Rollout::PreparePage() {
  if (!Any([](const PlanRow& row) { return row.write_files; })) return EXIT_DONE;
  std::string page;
  const int status = LoadPage(context_, options_.page, &page);
  if (status != EXIT_DONE) return status;
  image_ = std::make_shared<FlashImage>();
  return PlacePage(context_, *image_, page);
}

int Rollout::ObtainGlobalPassword() {
  const bool needed = Any([](const PlanRow& row) { return !row.has_password; });
  return needed && !ObtainDevicePassword(context_, &global_) ? EXIT_USAGE : EXIT_DONE;
}

int Rollout::SearchPlannedDevices() {
  if (const int started = StartSession(context_, session_); started != EXIT_DONE) return started;
  session_.SetPassword(global_.text.text());
  session_.PrepareWorkers(std::min(options_.jobs, static_cast<int>(rows_.size())));
  // However many other devices answer, the planned ones are held.
  for (const PlanRow& row : rows_) session_.Keep(row.mac);
  // A plan that assigns addresses is checked against every device that answers, so its search runs
  // the whole time; any other ends as soon as every planned device has answered.
  const bool search_whole_time = Any([](const PlanRow& row) { return ChangesIp(row.changes); }) && !options_.force;
  session_.Search(context_.global.SearchMs(), [&] {
    return !search_whole_time && std::all_of(rows_.begin(), rows_.end(), [&](const PlanRow& row) {
      return session_.FindMac(row.mac) >= 0;
    });
  });
  if (const std::size_t left_out = session_.devices_left_out(); left_out > 0) {
    Complain(context_, "the device table is full (" + std::to_string(CLI_TABLE_CAPACITY) + " devices): " +
                           std::to_string(left_out) +
                           " more that answered are not held, and the plan's addresses are not checked against theirs");
  }
  return EXIT_DONE;
}

void Rollout::RunOnRows(const std::vector<std::size_t>& rows,
                        const std::function<void(RowRun& run, DeviceLink& link)>& work) {
  std::vector<int> devices;
  std::vector<std::string> labels;
  for (std::size_t row : rows) {
    devices.push_back(runs_[row].index);
    labels.push_back("line " + std::to_string(runs_[row].row->line) + "  " + MacText(runs_[row].row->mac));
  }
  RunDisplay shown(std::move(labels), 0, context_.err, STDERR_FILENO, context_.progress_to_terminal);
  const std::vector<bool> started = session_.RunJobs(
      devices, options_.jobs, [&](DeviceLink& link, std::size_t job) { work(runs_[rows[job]], link); }, &shown);
  for (std::size_t job = 0; job < rows.size(); ++job) {
    if (started[job]) continue;
    RowRun& run = runs_[rows[job]];
    run.not_started = true;
    run.status = EXIT_INTERRUPTED;
    run.message = "interrupted before the row began";
  }
}

// Every planned device is read first: the differences, and the checks, need its block. Returns
// whether the plan is refused for its problems.
bool Rollout::ReadPlannedDevices() {
  runs_.resize(rows_.size());
  const std::vector<KnownDevice> obstacles = Obstacles(session_, rows_);
  std::vector<std::size_t> found;
  for (size_t i = 0; i < rows_.size(); ++i) {
    RowRun& run = runs_[i];
    run.row = &rows_[i];
    run.index = session_.FindMac(rows_[i].mac);
    if (run.index >= 0) {
      found.push_back(i);
    } else if (session_.interrupted()) {
      run.not_started = true;
      run.status = EXIT_INTERRUPTED;
      run.message = "interrupted before the row began";
    } else {
      run.status = EXIT_NO_REPLY;
      run.message = "did not answer the search";
    }
  }
  RunOnRows(found, [&](RowRun& run, DeviceLink& link) { ReadRow(run, link, obstacles); });
  bool any_problem = false;
  for (const RowRun& run : runs_) {
    for (const std::string& complaint : run.complaints) Complain(context_, complaint);
    any_problem = any_problem || !run.problems.empty();
  }
  return any_problem && !options_.force;
}

// The row's device read, and its new configuration checked. On the row's worker thread.
void Rollout::ReadRow(RowRun& run, DeviceLink& link, const std::vector<KnownDevice>& obstacles) const {
  const PlanRow& row = *run.row;
  const int timeout = context_.global.CommandMs();
  const Clock::time_point read_start = Clock::now();
  link.SetPassword(RowPassword(row, global_));
  link.Step(FleetStep::READ);
  const CommandOutcome reply = link.ReadConfig(&run.before, timeout);
  run.seconds = SecondsSince(read_start);
  if (!Succeeded(reply)) {
    run.status = OutcomeStatus(reply);
    run.message = OutcomeText(reply, "read", timeout, RowOrigin(row, global_));
    return;
  }
  run.read = true;
  run.after = WritableBlock(run.before);
  for (const FieldChange& change : row.changes) ApplyChange(change, run.after);
  for (const ConfigProblem& problem : CheckConfigChange(run.before, run.after, row.mac, obstacles)) {
    run.problems.push_back(ConfigProblemText(problem));
  }
  for (const std::string& problem : run.problems) {
    run.complaints.push_back("line " + std::to_string(row.line) + ": " + problem + (options_.force ? " (forced)" : ""));
  }
  if (!run.problems.empty() && !options_.force) {
    run.status = EXIT_USAGE;
    run.message = run.problems[0] + (run.problems.size() > 1 ? " (and more)" : "");
  }
}

void Rollout::RunRows() {
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].status == EXIT_DONE) ready.push_back(i);
  }
  RunOnRows(ready, [&](RowRun& run, DeviceLink& link) { RunRow(run, link); });
}

// The row's configuration, written and read back, then its other steps in order. Stops at the
// first step that fails, and before the next step once the run is interrupted. On the row's worker
// thread.
void Rollout::RunRow(RowRun& run, DeviceLink& link) const {
  const PlanRow& row = *run.row;
  const int timeout = context_.global.CommandMs();
  const Clock::time_point start = Clock::now();
  const PasswordOrigin origin = RowOrigin(row, global_);
  link.SetPassword(RowPassword(row, global_));

  // Whether the step may begin.
  auto begin = [&](FleetStep step) {
    if (!link.stopped()) {
      link.Step(step);
      return true;
    }
    run.status = EXIT_INTERRUPTED;
    run.message = std::string("interrupted before ") + StepWord(step);
    return false;
  };
  auto finish = [&](FleetStep step, int status, const std::string& message) {
    if (status == EXIT_DONE) {
      run.done.push_back(StepWord(step));
      return true;
    }
    run.status = status;
    run.message = message;
    return false;
  };

  bool ok = true;
  std::string message;
  if (!DifferingFields(run.before, run.after).empty() && (ok = begin(FleetStep::CONFIG))) {
    const ConfigWriteResult outcome = WriteAndVerify(link, run.before, run.after, timeout, context_.global.SearchMs());
    if (!outcome.differing.empty()) run.differences = DifferencesJson(run.after, outcome.readback, outcome.differing);
    const int status = ConfigWriteStatus(outcome, run.after, timeout, origin, &message);
    ok = finish(FleetStep::CONFIG, status, message);
    if (ok && !message.empty()) run.message = message;
  }
  if (ok && row.has_uri && (ok = begin(FleetStep::URI))) {
    const CommandOutcome reply = link.WriteUri(row.uri, timeout);
    ok = finish(FleetStep::URI, OutcomeStatus(reply), OutcomeText(reply, "uri", timeout, origin));
  }
  if (ok && row.has_new_password && (ok = begin(FleetStep::NEW_PASSWORD))) {
    const PasswordChangeResult changed = ChangePassword(link, row.new_password.text(), timeout);
    const int status = PasswordChangeStatus(changed, timeout, origin, &message);
    ok = finish(FleetStep::NEW_PASSWORD, status, message);
  }
  if (ok && row.write_files && (ok = begin(FleetStep::WRITE_FILES))) {
    const int status = TransferStatus(link.WriteFiles(image_, false), origin, &message);
    ok = finish(FleetStep::WRITE_FILES, status, message);
  }
  if (ok && row.reboot && begin(FleetStep::REBOOT)) {
    // Back at the address the plan gave it, when it gave one.
    const std::string ip = ChangesIp(row.changes) ? Ipv4Text(run.after.device_ip) : std::string();
    const int reboot_timeout_ms = static_cast<int>(options_.reboot_timeout_s * 1000);
    const RebootResult rebooted = RebootAndReturn(link, ip, timeout, reboot_timeout_ms);
    const int status = RebootStatus(rebooted, ip, timeout, reboot_timeout_ms, origin, &message);
    if (finish(FleetStep::REBOOT, status, message)) run.gone_seconds = rebooted.gone_seconds;
  }
  run.seconds += SecondsSince(start);
}

// The table (or, in a dry run, each row's differences) and the summary, or the JSON document.
// Returns the exit status: the highest of the rows'.
int Rollout::Report(bool dry_run, bool refused) {
  int status = EXIT_DONE;
  for (const RowRun& run : runs_) status = WorseStatus(status, run.status);
  if (refused) status = EXIT_USAGE;
  if (session_.interrupted()) status = EXIT_INTERRUPTED;

  const double seconds = SecondsSince(start_);
  const std::string summary = Summary(runs_, status, seconds, dry_run);
  if (context_.global.json) {
    Json document = {{"dry_run", dry_run}, {"rows", RowsJson(session_, runs_, dry_run)}};
    document["summary"] = {{"rows", runs_.size()},
                           {"ok", std::count_if(runs_.begin(), runs_.end(), [](const RowRun& r) { return r.status == EXIT_DONE; })},
                           {"seconds", JsonSeconds(seconds)},
                           {"status", status}};
    context_.out << JsonText(document);
    context_.err << summary << "\n";
  } else {
    if (dry_run) {
      PrintDryRun(context_, session_, runs_);
    } else {
      PrintResults(context_, runs_);
    }
    context_.out << summary << "\n";
  }
  if (refused) Complain(context_, "nothing written: the plan has problems (--force writes anyway)");
  if (session_.interrupted()) Complain(context_, "interrupted: no further row started");
  return status;
}

class Apply final : public Command {
 public:
  Apply() : Command("apply", "Roll out a plan (CSV) to many devices") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Argument("PLAN", &options_.plan, "FILE", "The plan, a CSV file");
    syntax.Flag("--dry-run", &options_.dry_run, "Show each row's differences and objections; write nothing");
    syntax.Flag("--force", &options_.force, "Write even when a guard rail objects");
    syntax.Option("--page", &options_.page, "FILE", "The page for rows with write-files (default: the built-in page)");
    syntax.Number("--jobs", &options_.jobs, 1, 256,
                  "Run up to N rows at once (default " + std::to_string(DEFAULT_JOBS) + "; 1 keeps the plan's order)");
    syntax.Seconds("--reboot-timeout", &options_.reboot_timeout_s,
                   "How long a rebooted device may take to answer a search again (default " +
                       SecondsText(DEFAULT_REBOOT_TIMEOUT_S) + ")");
    syntax.Footer(PLAN_FOOTER);
  }

  int Run(const CommandContext& context) const override { return Rollout(context, options_).Run(); }

 private:
  ApplyOptions options_;
};

}  // namespace

std::unique_ptr<Command> ApplyCommand() { return std::make_unique<Apply>(); }
