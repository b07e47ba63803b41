// SPDX-License-Identifier: GPL-3.0-or-later
// set: configuration fields changed, checked by the guard rails, written and read back.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "cli/command_steps.h"

namespace {

const char FIELDS_FOOTER[] =
    "Fields: alias (at most 20 bytes in GB18030), ip, mask, gateway, target-ip (IPv4), port,\n"
    "target-port (0..65535), mode (tcp-server, tcp-client, http-server, http-client, or 0..255).\n"
    "Refused unless --force: an ip another device reports, the network or broadcast address of the\n"
    "mask, a gateway outside the device's subnet, a mask that is not contiguous.";

class Set final : public Command {
 public:
  Set() : Command("set", "Change configuration fields, write them and read them back") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Device(&device_);
    syntax.Arguments("FIELD=VALUE", &assignments_, "Fields to change");
    syntax.Option("--from", &from_file_, "FILE", "Take the fields from a 'show --json' document");
    syntax.Flag("--force", &force_, "Write even when a guard rail objects");
    syntax.Flag("--dry-run", &dry_run_, "Show the differences and the guard rails' objections; write nothing");
    syntax.Footer(FIELDS_FOOTER);
  }

  std::string Misuse(const GlobalOptions&) const override {
    return assignments_.empty() && from_file_.empty() ? "set needs FIELD=VALUE arguments or --from FILE" : "";
  }

  int Run(const CommandContext& context) const override;

 private:
  bool ReadChanges(const CommandContext& context, std::vector<FieldChange>* changes) const;

  std::string device_;
  std::vector<std::string> assignments_;
  std::string from_file_;
  bool force_ = false;
  bool dry_run_ = false;
};

// The changes of the --from document first, then those of the arguments.
bool Set::ReadChanges(const CommandContext& context, std::vector<FieldChange>* changes) const {
  std::string error;
  if (!from_file_.empty()) {
    std::ifstream in(from_file_, std::ios::binary);
    if (!in) {
      Complain(context, "cannot read " + from_file_);
      return false;
    }
    const Json document = Json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
    if (document.is_discarded()) {
      Complain(context, from_file_ + ": not a JSON document");
      return false;
    }
    if (!ChangesFromJson(document, changes, &error)) {
      Complain(context, from_file_ + ": " + error);
      return false;
    }
  }
  for (const std::string& assignment : assignments_) {
    FieldChange change;
    if (!ParseAssignment(assignment, &change, &error)) {
      Complain(context, error);
      return false;
    }
    changes->push_back(change);
  }
  return true;
}

int Set::Run(const CommandContext& context) const {
  const GlobalOptions& global = context.global;
  std::vector<FieldChange> changes;
  if (!ReadChanges(context, &changes)) return EXIT_USAGE;
  const bool changes_ip = ChangesIp(changes);

  DeviceStart start;
  int status = StartOnDevice(context, device_, &start, changes_ip && !force_);
  if (status != EXIT_DONE) return status;
  DeviceSession& session = start.session;
  const DeviceRecord& record = session.device(start.index);
  Json document = DeviceHeader(record);

  const int timeout = global.CommandMs();
  ConfigBlock before{};
  Reply read = Reply::NOT_SENT;
  session.OnDevice(start.index, [&](DeviceLink& link) { read = link.ReadConfig(&before, timeout); });
  if (read != Reply::ACCEPTED) {
    return FinishOnDevice(context, document, ReplyStatus(read), ReplyText(read, "read", timeout, start.password.origin));
  }
  ConfigBlock after = WritableBlock(before);
  for (const FieldChange& change : changes) ApplyChange(change, after);
  document["changes"] = ChangesJson(before, after);

  MacAddress mac;
  std::copy(record.mac, record.mac + 6, mac.begin());
  const std::vector<std::string> problems = CheckConfigChange(before, after, mac, KnownDevices(session));
  if (!problems.empty()) document["problems"] = problems;
  const std::string changes_text = ChangesText(before, after);
  if (dry_run_ || (!problems.empty() && !force_)) {
    if (!global.json) {
      context.out << DeviceMacText(record) << ": " << (changes_text.empty() ? "no change" : changes_text) << "\n";
    }
    for (const std::string& problem : problems) Complain(context, problem + (force_ ? " (forced)" : ""));
    const bool refused = !problems.empty() && !force_;
    if (refused) Complain(context, "nothing written (--force writes anyway)");
    return FinishOnDevice(context, document, refused ? EXIT_USAGE : EXIT_DONE, "");
  }
  if (changes_text.empty()) {
    if (!global.json) context.err << DeviceMacText(record) << ": no change, nothing written\n";
    document["config"] = ConfigJson(before);
    return FinishOnDevice(context, document, EXIT_DONE, "");
  }

  WriteOutcome outcome;
  session.OnDevice(start.index, [&](DeviceLink& link) {
    outcome = WriteAndVerify(link, before, after, global, start.password.origin);
  });
  document["ip"] = session.device(start.index).ip;
  if (outcome.read_back) document["config"] = ConfigJson(outcome.readback);
  if (!outcome.differing.empty()) document["differences"] = DifferencesJson(after, outcome.readback, outcome.differing);
  if (outcome.status == EXIT_DONE && !global.json) {
    context.err << DeviceMacText(record) << ": " << changes_text << "; written and read back\n";
  }
  return FinishOnDevice(context, document, outcome.status, outcome.message);
}

}  // namespace

std::unique_ptr<Command> SetCommand() { return std::make_unique<Set>(); }
