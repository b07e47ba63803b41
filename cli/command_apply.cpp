// apply: a rollout plan. One search finds every planned device; each is read, the whole plan is
// checked, and only then is anything written, row by row. A row that fails does not stop the others.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "cli/command_steps.h"
#include "cli/commands.h"
#include "cli/guard_rails.h"
#include "cli/plan.h"
#include "cli/text_table.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RowRun {
  const PlanRow* row = nullptr;
  int index = -1;  // in the device table; -1 when the device did not answer
  int status = EXIT_DONE;
  std::string message;
  bool read = false;
  ConfigBlock before{};
  ConfigBlock after{};
  std::vector<std::string> problems;
  std::vector<std::string> done;  // steps that succeeded
  Json differences;
  double seconds = 0;
};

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

bool ReadPlanFile(const CommandContext& context, std::vector<PlanRow>* rows) {
  // The plan may hold passwords: read and parsed without a copy left behind, wiped once parsed.
  SecretText text;
  std::string unread;
  if (!ReadSecretFile(context.invocation.plan, &text, &unread)) {
    Complain(context, unread);
    return false;
  }
  std::vector<std::string> errors;
  if (ParsePlan(text.text(), rows, &errors)) return true;
  for (const std::string& error : errors) Complain(context, context.invocation.plan + ": " + error);
  Complain(context, "nothing sent");
  return false;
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

// The row's configuration, written and read back, then its other steps in order. Stops at the
// first step that fails.
void RunRow(const CommandContext& context, DeviceSession& session, RowRun& run, const DevicePassword& global,
            const std::string& page) {
  const Invocation& invocation = context.invocation;
  const PlanRow& row = *run.row;
  const int timeout = invocation.CommandMs();
  const Clock::time_point start = Clock::now();
  const PasswordOrigin origin = row.has_password ? PasswordOrigin::PASSWORD_FILE : global.origin;
  session.SetPassword(RowPassword(row, global));

  auto step = [&](const std::string& name, int status, const std::string& message) {
    if (status == EXIT_DONE) {
      run.done.push_back(name);
      return true;
    }
    run.status = status;
    run.message = message;
    return false;
  };

  bool ok = true;
  if (!DifferingFields(run.before, run.after).empty()) {
    const WriteOutcome outcome = WriteAndVerify(session, run.index, run.before, run.after, invocation, origin);
    if (!outcome.differing.empty()) run.differences = DifferencesJson(run.after, outcome.readback, outcome.differing);
    ok = step("config", outcome.status, outcome.message);
    if (ok && !outcome.message.empty()) run.message = outcome.message;
  }
  if (ok && row.has_uri) {
    const Reply reply = session.WriteUri(run.index, row.uri, timeout);
    ok = step("uri", ReplyStatus(reply), ReplyText(reply, "uri", timeout, origin));
  }
  if (ok && row.has_new_password) {
    std::string message;
    const int status = ChangePassword(session, run.index, row.new_password.text(), timeout, origin, &message);
    ok = step("new-password", status, message);
  }
  if (ok && row.write_files) {
    int status = PlacePage(context, session.transfer(), page);
    std::string message;
    if (status == EXIT_DONE) {
      const TransferReport report = session.WriteFiles(run.index, nullptr, false);
      if (!report.finished) {
        status = report.refused ? EXIT_REFUSED : EXIT_NO_REPLY;
        message = report.refused ? ReplyText(Reply::REFUSED, "write-files", timeout, origin)
                                 : "write-files: the device stopped answering after " + std::to_string(report.done) +
                                       " of " + std::to_string(report.total) + " blocks";
      }
    }
    ok = step("write-files", status, message);
  }
  if (ok && row.reboot) {
    const Reply reply = session.Reboot(run.index, timeout);
    step("reboot", ReplyStatus(reply), ReplyText(reply, "reboot", timeout, origin));
  }
  run.seconds += SecondsSince(start);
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
    cells.push_back({std::to_string(run.row->line), MacText(run.row->mac), StatusWord(run.status), Joined(run.done),
                     run.message});
  }
  context.out << RenderTable({"LINE", "MAC", "RESULT", "DONE", "MESSAGE"}, cells);
}

Json RowsJson(const DeviceSession& session, const std::vector<RowRun>& runs, bool dry_run) {
  Json rows = Json::array();
  for (const RowRun& run : runs) {
    Json row = {{"line", run.row->line}, {"mac", MacText(run.row->mac)},
                {"ip", run.index >= 0 ? session.device(run.index).ip : std::string()},
                {"result", StatusWord(run.status)}, {"status", run.status}};
    if (run.read) row["changes"] = ChangesJson(run.before, run.after);
    row[dry_run ? "then" : "done"] = dry_run ? PlannedSteps(*run.row) : run.done;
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
      ++failures[StatusWord(run.status)];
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

}  // namespace

int RunApply(const CommandContext& context) {
  const Invocation& invocation = context.invocation;
  const Clock::time_point start = Clock::now();
  std::vector<PlanRow> rows;
  if (!ReadPlanFile(context, &rows)) return EXIT_USAGE;

  // What can be checked without the devices is checked before anything is sent.
  const std::vector<std::string> clashes = PlanAddressClashes(rows);
  for (const std::string& clash : clashes) Complain(context, invocation.plan + ": " + clash + (invocation.force ? " (forced)" : ""));
  if (!clashes.empty() && !invocation.force) {
    Complain(context, "nothing sent (--force writes anyway)");
    return EXIT_USAGE;
  }
  std::string page;
  const bool writes_files = std::any_of(rows.begin(), rows.end(), [](const PlanRow& row) { return row.write_files; });
  DeviceSession session;
  if (writes_files) {
    int status = LoadPage(context, invocation.page, &page);
    if (status == EXIT_DONE) status = PlacePage(context, session.transfer(), page);
    if (status != EXIT_DONE) return status;
  }
  DevicePassword global;
  const bool needs_global = std::any_of(rows.begin(), rows.end(), [](const PlanRow& row) { return !row.has_password; });
  if (needs_global && !ObtainDevicePassword(context, &global)) return EXIT_USAGE;

  if (const int started = StartSession(context, session); started != EXIT_DONE) return started;
  // A plan that assigns addresses is checked against every device that answers, so its search runs
  // the whole time; any other ends as soon as every planned device has answered.
  const bool assigns_addresses =
      std::any_of(rows.begin(), rows.end(), [](const PlanRow& row) { return ChangesIp(row.changes); });
  const bool search_whole_time = assigns_addresses && !invocation.force;
  session.Search(invocation.SearchMs(), [&] {
    return !search_whole_time && std::all_of(rows.begin(), rows.end(), [&](const PlanRow& row) {
      return session.FindMac(row.mac) >= 0;
    });
  });

  // Every planned device is read first: the differences, and the checks, need its block.
  std::vector<RowRun> runs(rows.size());
  const std::vector<KnownDevice> obstacles = Obstacles(session, rows);
  bool any_problem = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    RowRun& run = runs[i];
    run.row = &rows[i];
    run.index = session.FindMac(rows[i].mac);
    if (run.index < 0) {
      run.status = EXIT_NO_REPLY;
      run.message = "did not answer the search";
      continue;
    }
    const Clock::time_point read_start = Clock::now();
    session.SetPassword(RowPassword(rows[i], global));
    const Reply reply = session.ReadConfig(run.index, &run.before, invocation.CommandMs());
    run.seconds = SecondsSince(read_start);
    if (reply != Reply::ACCEPTED) {
      run.status = ReplyStatus(reply);
      run.message = ReplyText(reply, "read", invocation.CommandMs(),
                              rows[i].has_password ? PasswordOrigin::PASSWORD_FILE : global.origin);
      continue;
    }
    run.read = true;
    run.after = WritableBlock(run.before);
    for (const FieldChange& change : rows[i].changes) ApplyChange(change, run.after);
    run.problems = CheckConfigChange(run.before, run.after, rows[i].mac, obstacles);
    for (const std::string& problem : run.problems) {
      Complain(context, "line " + std::to_string(rows[i].line) + ": " + problem + (invocation.force ? " (forced)" : ""));
    }
    if (!run.problems.empty() && !invocation.force) {
      run.status = EXIT_USAGE;
      run.message = run.problems[0] + (run.problems.size() > 1 ? " (and more)" : "");
      any_problem = true;
    }
  }

  const bool refused = any_problem && !invocation.force;
  const bool dry_run = invocation.dry_run || refused;
  int status = EXIT_DONE;
  if (!dry_run) {
    for (RowRun& run : runs) {
      if (run.status == EXIT_DONE) RunRow(context, session, run, global, page);
    }
  }
  for (const RowRun& run : runs) status = WorseStatus(status, run.status);
  if (refused) status = EXIT_USAGE;

  const double seconds = SecondsSince(start);
  const std::string summary = Summary(runs, status, seconds, dry_run);
  if (invocation.json) {
    Json document = {{"dry_run", dry_run}, {"rows", RowsJson(session, runs, dry_run)}};
    document["summary"] = {{"rows", runs.size()},
                           {"ok", std::count_if(runs.begin(), runs.end(), [](const RowRun& r) { return r.status == EXIT_DONE; })},
                           {"seconds", JsonSeconds(seconds)},
                           {"status", status}};
    context.out << JsonText(document);
    context.err << summary << "\n";
  } else {
    if (dry_run) {
      PrintDryRun(context, session, runs);
    } else {
      PrintResults(context, runs);
    }
    context.out << summary << "\n";
  }
  if (refused) Complain(context, "nothing written: the plan has problems (--force writes anyway)");
  return status;
}
