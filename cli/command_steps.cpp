// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_steps.h"

#include <cstdlib>

#include "base/printable_text.h"
#include "cli/device_name.h"
#include "cli/translation.h"
#include "store/store_time.h"

// Carries commands through their common stages: getting the password, turning option texts into
// values, finding a device in the store or on the network, journaling a request, sending it and
// reporting the end. Helpers that can fail tell the user why themselves, then return false or an
// exit status, so callers just pass the failure on. A change keeps a fixed order: the journal
// entry is begun, the request leaves, the entry is completed, and the result is reported through
// FinishOnDevice. A null store worker stands for a command that keeps nothing.
void Complain(const CommandContext& context, const std::string& text) {
  // Messages quote device texts and cells of a user's file: nothing in them reaches the terminal raw.
  context.err << "torvexa-cli: " << PrintableText(text) << "\n";
}

bool ObtainDevicePassword(const CommandContext& context, DevicePassword* password) {
  std::string error;
  std::string warning;
  // A warning may come with success or with failure, so it is looked at separately from the result
  // and said before any error.
  const bool obtained = ObtainPassword(context.global.password_file, context.environment_password,
                                       context.terminal, &password->text, &password->origin, &error, &warning);
  if (!warning.empty()) Complain(context, WarningText(warning));
  // TRANSLATORS: why the device password cannot be had.
  if (!obtained) Complain(context, Formatted(_("password: %s"), error.c_str()));
  return obtained;
}

StoreWorker* StoreForWriting(const CommandContext& context) {
  // A store that is open but not writable gives null here, while StoreForReading still hands out
  // its worker.
  return context.store != nullptr && context.store->writable() ? context.store->worker() : nullptr;
}

StoreWorker* StoreForReading(const CommandContext& context) {
  return context.store != nullptr ? context.store->worker() : nullptr;
}

bool FindStoredDevice(const CommandContext& context, StoreWorker& store, const std::string& text, MacAddress* mac) {
  DeviceName name;
  std::string error;
  if (!ParseDeviceName(text, &name, &error)) {
    Complain(context, error);
    return false;
  }
  // A MAC is taken as given without asking the store, so true does not mean that the store knows
  // the device.
  if (name.kind == DeviceName::MAC) {
    *mac = name.mac;
    return true;
  }
  std::vector<StoredDevice> devices;
  const StoreStatus status = store.Call([&](FleetStore& s) { return s.Inventory(&devices); });
  std::vector<MacAddress> matches;
  for (const StoredDevice& device : devices) {
    // Addresses are compared as text, so a stored one matches only if it is spelled as Ipv4Text
    // spells it.
    if (device.last.ip == Ipv4Text(name.ip)) matches.push_back(device.last.mac);
  }
  // The status counts as much as the number of matches: after a failed call the list may not be
  // the whole inventory, and a single match in it would prove nothing.
  if (status.ok() && matches.size() == 1) {
    *mac = matches[0];
    return true;
  }
  const std::string ip = Ipv4Text(name.ip);
  if (!status.ok()) {
    // Reads context.store without a null check: callers must have a store, which they do if
    // `store` came from StoreForReading.
    Complain(context, StoreProblemText(status, context.store->path()));
  } else if (matches.empty()) {
    Complain(context, Formatted(_("the store knows no device last seen at %s: name it by its MAC"), ip.c_str()));
  } else {
    Complain(context, Formatted(P_("the store knows %zu device last seen at %s: name one by its MAC",
                                   "the store knows %zu devices last seen at %s: name one by its MAC", matches.size()),
                                matches.size(), ip.c_str()));
  }
  return false;
}

bool ParseTimeOption(const CommandContext& context, const char* option, const std::string& text, bool since,
                     std::int64_t* time_us) {
  // *time_us is left alone, so whatever the caller put there beforehand serves as the default.
  if (text.empty()) return true;
  TimeSpan span;
  TimeProblem problem = TimeProblem::NONE;
  if (!ParseTimeText(text, &span, &problem)) {
    // TRANSLATORS: %s is the option (--since, --until), then the text given.
    Complain(context, problem == TimeProblem::NOT_A_TIME
                          ? Formatted(_("%s: \"%s\" is no time (ISO 8601: 2025-06-01, 2025-06-01T10:00, "
                                        "2025-06-01T10:00:04+08:00)"),
                                      option, text.c_str())
                          : Formatted(_("%s: \"%s\" is no such date or time"), option, text.c_str()));
    return false;
  }
  *time_us = since ? span.begin_us : span.end_us;
  return true;
}

// *run is 0 from the start, so a refused text leaves 0 there and not an old value.
bool ParseRunOption(const CommandContext& context, const std::string& text, RunId* run) {
  *run = 0;
  if (text.empty()) return true;
  char* end = nullptr;
  const long long id = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be a number above zero: "12x" stops at the x, "abc" stops at once, and "0"
  // and "-3" fail the range check.
  if (*end != '\0' || id <= 0) {
    Complain(context, Formatted(_("--run: \"%s\" is no run number"), text.c_str()));
    return false;
  }
  *run = id;
  return true;
}

RunOrigin OriginOf(const CommandContext& context) {
  return context.store != nullptr ? context.store->origin() : ThisProcessOrigin(FrontEnd::CLI);
}

RunStart CommandRun(const CommandContext& context, const std::string& command, bool batch) {
  RunStart run;
  run.origin = OriginOf(context);
  run.command = command;
  run.batch = batch;
  return run;
}

bool BeginChange(const CommandContext& context, RunJournal& journal, const DeviceRecord& record,
                 const JournalRequest& request, EntryId* entry) {
  StoreStatus status;
  // *entry is what the caller later hands to the journal's Complete, so it is of use only after
  // true.
  if (journal.Begin(record.mac, record.ip, request, entry, &status)) return true;
  Complain(context, StoreProblemText(status, context.store != nullptr ? context.store->path() : std::string()));
  Complain(context, _("nothing sent (--no-store changes devices without recording them)"));
  return false;
}

int StartSearchLoop(const CommandContext& context, SearchLoop& loop) {
  // Comes before Start, so that recording is in place when the loop begins.
  if (StoreWorker* store = StoreForWriting(context)) loop.RecordRounds(*store);
  std::string error;
  if (loop.Start(context.global.interfaces, &error)) return EXIT_DONE;
  Complain(context, error);
  // Without -i the command line is not to blame for a failed start, so the status is EXIT_NO_REPLY
  // and not EXIT_USAGE.
  return context.global.interfaces.empty() ? EXIT_NO_REPLY : EXIT_USAGE;
}

int LocateDevice(const CommandContext& context, SearchLoop& loop, const std::string& text, int* index) {
  DeviceName name;
  std::string error;
  if (!ParseDeviceName(text, &name, &error)) {
    Complain(context, error);
    return EXIT_USAGE;
  }
  const std::vector<int> matches = loop.Locate(name, context.global.SearchMs());
  // An interrupt ends the command here only if nothing matched; a device already found is still
  // used.
  if (matches.empty() && loop.interrupted()) {
    Complain(context, _("interrupted during the search: nothing was sent"));
    return EXIT_INTERRUPTED;
  }
  if (matches.empty()) {
    // Dividing by 1000.0 keeps the fraction: 1500 ms becomes 1.5, where whole-number division
    // would give 1.
    const std::string seconds = SecondsText(context.global.SearchMs() / 1000.0);
    Complain(context, name.kind == DeviceName::MAC
                          ? Formatted(_("no device %s answered the search within %s s"), MacText(name.mac).c_str(),
                                      seconds.c_str())
                          : Formatted(_("no device reporting %s answered the search within %s s"),
                                      Ipv4Text(name.ip).c_str(), seconds.c_str()));
    return EXIT_NO_REPLY;
  }
  if (matches.size() > 1) {
    Complain(context, Formatted(_("%s: name one by its MAC"), DevicesReportingText(loop, matches, name.ip).c_str()));
    return EXIT_USAGE;
  }
  // Even a single match is refused if its MAC is shared, since the MAC then does not tell one
  // device from another. An empty text means there is no such clash.
  if (const std::string shared = SharedMacText(loop.device(matches[0])); !shared.empty()) {
    Complain(context, shared);
    return EXIT_USAGE;
  }
  *index = matches[0];
  return EXIT_DONE;
}

Json DeviceHeader(const DeviceRecord& record) {
  return Json{{"mac", DeviceMacText(record)}, {"ip", record.ip}, {"alias", record.alias}};
}

std::string WarningText(const std::string& warning) {
  // TRANSLATORS: something the program goes on despite.
  return Formatted(_("warning: %s"), warning.c_str());
}

std::string DevicesReportingText(const SearchLoop& loop, const std::vector<int>& matches, const Ipv4Address& ip) {
  std::vector<std::string> macs;
  for (int match : matches) macs.push_back(DeviceMacText(loop.device(match)));
  // TRANSLATORS: how many devices report an address, the address, and their MACs.
  return Formatted(P_("%zu device reports %s (%s)", "%zu devices report %s (%s)", matches.size()), matches.size(),
                   Ipv4Text(ip).c_str(), ListText(macs).c_str());
}

// The document is taken by value, so the keys added here do not show in the caller's copy. An
// empty message prints nothing and leaves out the "message" key, but "result" is there in each
// JSON document.
int FinishOnDevice(const CommandContext& context, Json document, int status, const Said& message) {
  if (!message.empty()) Complain(context, message.people);
  if (context.global.json) {
    document["result"] = StatusWord(status);
    if (!message.empty()) document["message"] = message.scripts;
    context.out << JsonText(document);
  }
  return status;
}

std::string DeviceSaysText(const DeviceRecord& record, const std::string& text) {
  // TRANSLATORS: a device's MAC, then what was done to it or what it did.
  return Formatted(_("%s: %s"), DeviceMacText(record).c_str(), text.c_str());
}

int RunOneReply(const CommandContext& context, DeviceStart& start, const std::string& what,
                const JournalRequest& request,
                const std::function<CommandOutcome(DeviceLink& link, int timeout_ms)>& command,
                const std::string& done_text) {
  const int timeout = context.global.CommandMs();
  const DeviceRecord& record = start.loop.device(start.index);
  RunJournal journal(StoreForWriting(context), CommandRun(context, what));
  EntryId entry = 0;
  if (!BeginChange(context, journal, record, request, &entry)) {
    // BeginChange has already said why, so the message is empty; with --json the document still
    // carries the status.
    return FinishOnDevice(context, DeviceHeader(record), EXIT_STORE, {});
  }
  CommandOutcome outcome = CommandOutcome::NOT_SENT;
  start.loop.OnDevice(start.index, [&](DeviceLink& link) { outcome = command(link, timeout); });
  // Completed whatever the outcome, so that a failed command does not leave its entry open.
  journal.Complete(entry, ReplyOutcome(outcome));
  // Written without Complain, as a success is no complaint and carries no program name. With
  // --json the document reports it instead.
  if (Succeeded(outcome) && !context.global.json) context.err << DeviceSaysText(record, done_text) << "\n";
  return FinishOnDevice(context, DeviceHeader(record), OutcomeStatus(outcome), SaidInBoth([&] {
                          return OutcomeText(outcome, what, timeout, start.password.origin);
                        }));
}


// The row, password and image are moved out of `one`, which is this function's own copy. The loop
// must have been started and have searched already, because the rollout starts from the devices it
// holds.
std::unique_ptr<Rollout> RunOneRow(const CommandContext& context, SearchLoop& loop, OneRow one, RolloutJournal& journal) {
  RolloutRequest request;
  request.rows.push_back(std::move(one.row));
  request.password = std::move(one.password);
  RolloutSettings& settings = request.settings;
  settings.goal = one.goal;
  settings.command_ms = context.global.CommandMs();
  settings.search_ms = context.global.SearchMs();
  settings.reboot_timeout_ms = one.reboot_timeout_ms;
  settings.parallel = 1;
  settings.force = one.force;
  settings.image = std::move(one.image);
  // `settings` refers into `request`, which is moved away here: set all of them above this line.
  auto rollout = std::make_unique<Rollout>(loop.runner(), std::move(request), nullptr, &journal);
  rollout->Start(loop.engine(), loop.Devices());
  // Blocks while the loop feeds job events to the rollout, until the rollout says it has ended.
  // The journal is closed only after that.
  loop.Drive([&](const JobEvent& event) { rollout->OnJobEvent(event); }, [&] { rollout->OnRunEnded(); },
             [&] { return rollout->ended(); }, nullptr);
  journal.Ended(*rollout);
  return rollout;
}

// Looks at row 0 alone, so the rollout must come from a plan with one row, as RunOneRow makes it.
int FinishOneRow(const CommandContext& context, const Rollout& rollout, Json document,
                 const OneRowLine& preview_line, const OneRowLine& done_line, PasswordOrigin origin) {
  const RolloutRow& row = rollout.rows()[0];
  const RowVerdict verdict = rollout.Verdict(0);
  const VerdictReport report =
      ReportOfVerdict(verdict, row, context.global.CommandMs(), rollout.settings().reboot_timeout_ms, origin);
  const bool json = context.global.json;
  const std::string mac = MacText(row.plan->mac);
  // Before and after mean something only once the device was read; otherwise the key is left out.
  if (row.was_read()) document["changes"] = ChangesJson(row.before, row.after);
  if (!row.problems.empty()) {
    // In English for scripts, whatever the language.
    const InEnglish english;
    std::vector<std::string> problems;
    for (const ConfigProblem& problem : row.problems) problems.push_back(ConfigProblemText(problem));
    document["problems"] = problems;
  }
  const Said message{report.message, report.message_for_scripts};
  const std::string changes = row.was_read() ? ChangesText(row.before, row.after) : std::string();
  // Any goal other than WRITE counts as a dry run.
  const bool dry_run = rollout.settings().goal != RolloutGoal::WRITE;
  // Handles rows that were read but not meant to be written, or refused. A dry run whose device
  // could not be read skips this and ends at the bottom with its failure message.
  if (row.was_read() && (dry_run || verdict.kind == RowVerdict::Kind::REFUSED)) {
    if (!json) context.out << preview_line(mac, changes.empty() ? _("no change") : changes) << "\n";
    // Said again for people: the English used for the document ended with its block above.
    for (const ConfigProblem& problem : row.problems) {
      Complain(context, ObjectionText(ConfigProblemText(problem), rollout.settings().force));
    }
    if (verdict.kind == RowVerdict::Kind::REFUSED) {
      Complain(context, _("nothing written (--force writes anyway)"));
      // The reason is already on standard error, so no message is passed; scripts find it under
      // "problems".
      return FinishOnDevice(context, document, EXIT_USAGE, {});
    }
    return FinishOnDevice(context, document, report.status, report.status == EXIT_DONE ? Said{} : message);
  }
  // Taken from the row after the run and not from the plan, since the write may have moved the
  // device to another address.
  document["ip"] = row.address_now();
  if (row.config.read()) document["config"] = ConfigJson(row.config.readback);
  if (!row.config.differing.empty()) {
    document["differences"] = DifferencesJson(row.after, row.config.readback, row.config.differing);
  }
  if (!row.done.empty()) document["done"] = StepWords(row.done);
  // Only a full success gets the done line; other endings are told by the message passed below.
  if (report.status == EXIT_DONE && !json) {
    context.err << done_line(mac, changes.empty() ? _("no change") : changes) << "\n";
  }
  return FinishOnDevice(context, document, report.status, message);
}
