// SPDX-License-Identifier: GPL-3.0-or-later
// set: configuration fields changed, checked by the guard rails, written and read back.
#include <algorithm>
#include <cstring>

#include "base/file_reading.h"
#include "cli/command_steps.h"
#include "fleet/rollout.h"

namespace {

// A --from document is one device's fields: a few hundred bytes, a megabyte at the very most.
constexpr std::size_t FROM_FILE_LIMIT = 1024 * 1024;

// N_ only marks the text for the translators. The translation is looked up when Define passes the
// constant to _(), so the constant itself stays English.
const char FIELDS_FOOTER[] = N_(
    "Fields: alias (at most 20 bytes in GB18030), ip, mask, gateway, target-ip (IPv4), port,\n"
    "target-port (0..65535), mode (tcp-server, tcp-client, http-server, http-client, or 0..255).\n"
    "Refused unless --force: an ip another device reports, the network or broadcast address of the\n"
    "mask, a gateway outside the device's subnet, a mask that is not contiguous.");

// Changes fields of one device. Check gathers the wanted changes before the device is contacted;
// RunOnDevice then reads the configuration, applies the changes to a copy, has the guard rails
// judge it, and writes only if something differs and no objection stands in the way. The write
// lies between the beginning and the completion of a journal entry. Every way out of RunOnDevice
// passes the same document to FinishOnDevice, filled as far as the work got.
class Set final : public Command {
 public:
  Set() : Command("set", "Change configuration fields, write them and read them back", CommandNeeds::PASSWORD_AND_DEVICE) {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Arguments("FIELD=VALUE", &assignments_, _("TEXT"), _("Fields to change"));
    syntax.Option("--from", &from_file_, _("FILE"), _("Take the fields from a 'show --json' document"));
    syntax.Flag("--force", &force_, _("Write even when a guard rail objects"));
    syntax.Flag("--dry-run", &dry_run_, _("Show the differences and the guard rails' objections; write nothing"));
    syntax.Footer(_(FIELDS_FOOTER));
  }

  std::string Misuse(const GlobalOptions&) const override {
    return assignments_.empty() && from_file_.empty() ? _("set needs FIELD=VALUE arguments or --from FILE") : "";
  }

  const std::string& DeviceText() const override { return device_; }
  // The fields are read and checked before the password is asked for.
  int Check(const CommandContext& context) const override {
    // ReadChanges appends and changes_ outlives the call, so without this a second Check would add
    // the same fields again.
    changes_.clear();
    return ReadChanges(context, &changes_) ? EXIT_DONE : EXIT_USAGE;
  }
  // A dry run changes nothing: it only records what it reads.
  StoreUse Store() const override { return dry_run_ ? StoreUse::RECORDS : StoreUse::CHANGES; }
  // A new address is checked against every device that answers, not only the first ones.
  bool SearchWholeTime() const override { return ChangesIp(changes_) && !force_; }
  int RunOnDevice(const CommandContext& context, DeviceStart& start) const override;

 private:
  bool ReadChanges(const CommandContext& context, std::vector<FieldChange>* changes) const;

  std::string device_;
  std::vector<std::string> assignments_;
  std::string from_file_;
  bool force_ = false;
  bool dry_run_ = false;
  // Mutable because Check is const yet leaves its result here for SearchWholeTime and RunOnDevice,
  // which the dispatcher calls after it.
  mutable std::vector<FieldChange> changes_;  // once checked
};

// The changes of the --from document first, then those of the arguments.
bool Set::ReadChanges(const CommandContext& context, std::vector<FieldChange>* changes) const {
  std::string error;
  if (!from_file_.empty()) {
    std::string text;
    int error_number = 0;
    switch (ReadFileAtMost(from_file_, FROM_FILE_LIMIT, &text, &error_number)) {
      case FileRead::READ:
        break;
      case FileRead::CANNOT_READ:
        Complain(context, CannotReadText(from_file_, error_number));
        return false;
      case FileRead::TOO_LARGE:
        Complain(context, LargerThanText(from_file_, FROM_FILE_LIMIT));
        return false;
    }
    // With the last argument false, a syntax error gives a discarded value instead of an
    // exception, and the next test turns that into a message.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded()) {
      Complain(context, Formatted(_("%s: not a JSON document"), from_file_.c_str()));
      return false;
    }
    if (!ChangesFromJson(document, changes, &error)) {
      // TRANSLATORS: a file, then what is wrong in it.
      Complain(context, Formatted(_("%s: %s"), from_file_.c_str(), error.c_str()));
      return false;
    }
  }
  for (const std::string& assignment : assignments_) {
    FieldChange change;
    if (!ParseAssignment(assignment, &change, &error)) {
      Complain(context, error);
      return false;
    }
    // Placed behind the document's fields, and RunOnDevice applies the list in order, so an
    // argument overrides the file: port 80 in the document and port=8080 as an argument end as
    // 8080.
    changes->push_back(change);
  }
  return true;
}

int Set::RunOnDevice(const CommandContext& context, DeviceStart& start) const {
  const GlobalOptions& global = context.global;
  SearchLoop& loop = start.loop;
  const DeviceRecord& record = loop.device(start.index);
  Json document = DeviceHeader(record);

  const int timeout = global.CommandMs();
  ConfigBlock before{};
  CommandOutcome read = CommandOutcome::NOT_SENT;
  loop.OnDevice(start.index, [&](DeviceLink& link) { read = link.ReadConfig(&before, timeout); });
  if (!Succeeded(read)) {
    return FinishOnDevice(context, document, OutcomeStatus(read), SaidInBoth([&] {
                            return OutcomeText(read, "read", timeout, start.password.origin);
                          }));
  }
  // The configuration before anything is written: every change has its "before".
  StoreWorker* store = StoreForWriting(context);
  // Done ahead of the dry-run, refusal and no-change exits below, so those paths also hand over
  // what was read.
  KeepSnapshot(store, record.mac, record.ip, before);
  ConfigBlock after = WritableBlock(before);
  for (const FieldChange& change : changes_) ApplyChange(change, after);
  document["changes"] = ChangesJson(before, after);

  // The other devices come from the search loop, so the check knows only those found so far. That
  // is why SearchWholeTime asks for the full search when the ip changes without --force.
  const std::vector<ConfigProblem> problems =
      CheckConfigChange(before, after, record.mac, KnownDevices(loop.engine(), loop.Devices()));
  if (!problems.empty()) {
    // In English for scripts, whatever the language.
    const InEnglish english;
    std::vector<std::string> texts;
    for (const ConfigProblem& problem : problems) texts.push_back(ConfigProblemText(problem));
    document["problems"] = texts;
  }
  const std::string changes_text = ChangesText(before, after);
  if (dry_run_ || (!problems.empty() && !force_)) {
    if (!global.json) {
      context.out << DeviceSaysText(record, changes_text.empty() ? _("no change") : changes_text) << "\n";
    }
    // The texts are made afresh: those above were for the document, and with english out of scope
    // these follow the user's language.
    for (const ConfigProblem& problem : problems) Complain(context, ObjectionText(ConfigProblemText(problem), force_));
    // --force counts in a dry run too: with one objection, --dry-run alone ends in EXIT_USAGE and
    // --dry-run --force in EXIT_DONE, though neither writes.
    const bool refused = !problems.empty() && !force_;
    if (refused) Complain(context, _("nothing written (--force writes anyway)"));
    return FinishOnDevice(context, document, refused ? EXIT_USAGE : EXIT_DONE, {});
  }
  // Tested before the journal is created, so a request that changes nothing begins no entry and
  // sends no write.
  if (changes_text.empty()) {
    if (!global.json) context.err << DeviceSaysText(record, _("no change, nothing written")) << "\n";
    document["config"] = ConfigJson(before);
    return FinishOnDevice(context, document, EXIT_DONE, {});
  }

  RunJournal journal(store, CommandRun(context, "set"));
  EntryId entry = 0;
  // The entry has to exist before the write: if it cannot be begun, nothing is sent, and if the
  // program dies during the write, the entry is left without an outcome.
  if (!BeginChange(context, journal, record, ConfigRequest(before, after), &entry)) {
    return FinishOnDevice(context, document, EXIT_STORE, {});
  }
  ConfigWriteResult outcome;
  loop.OnDevice(start.index, [&](DeviceLink& link) {
    outcome = WriteAndVerify(link, before, after, timeout, global.SearchMs());
  });
  journal.Complete(entry, ConfigOutcome(outcome));
  // A device that moved is filed under its new address. Without a read-back there is no
  // configuration to keep.
  if (outcome.read()) journal.Snapshot(record.mac, outcome.moves ? outcome.new_ip : record.ip, outcome.readback);
  int status = EXIT_DONE;
  // The lambda also sets status, so message has to be made before status is used below.
  const Said message = SaidInBoth([&] {
    std::string text;
    status = ConfigWriteStatus(outcome, after, timeout, start.password.origin, &text);
    return text;
  });
  document["ip"] = loop.device(start.index).ip;
  if (outcome.read()) document["config"] = ConfigJson(outcome.readback);
  if (!outcome.differing.empty()) document["differences"] = DifferencesJson(after, outcome.readback, outcome.differing);
  if (status == EXIT_DONE && !global.json) {
    // TRANSLATORS: the changes ("port 80 -> 8080; alias ..."), once the device took them.
    context.err << DeviceSaysText(record, Formatted(_("%s; written and read back"), changes_text.c_str())) << "\n";
  }
  return FinishOnDevice(context, document, status, message);
}

}  // namespace

std::unique_ptr<Command> SetCommand() { return std::make_unique<Set>(); }
