// The commands on one device: show, set, password, uri, reboot, erase, write-files.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/printable_text.h"
#include "cli/command_steps.h"
#include "cli/commands.h"
#include "cli/guard_rails.h"
#include "cli/plan.h"

namespace {

// Prints the end of a device command: JSON with the result, or the message on standard error.
int Finish(const CommandContext& context, Json document, int status, const std::string& message) {
  // The message goes to standard error in both modes. With --json it is also put into the
  // document, so a script reading only standard output still sees it. An empty message means there
  // is nothing to say and adds no field.
  if (!message.empty()) Complain(context, message);
  if (context.invocation.json) {
    // The document came by value, so the caller's own copy does not get these two fields.
    document["result"] = StatusWord(status);
    if (!message.empty()) document["message"] = message;
    context.out << JsonText(document);
  }
  return status;
}

// The start every device command shares: password, session, the device.
struct DeviceStart {
  DevicePassword password;
  DeviceSession session;
  // Stays -1 until LocateDevice fills it. Use it only after a start that returned EXIT_DONE.
  int index = -1;
};

// The steps run in a fixed order, and the first failure ends them: password, session, password
// handed to the session, optional full search, then the device. Any status but EXIT_DONE must be
// returned by the caller as it is, because the index is then not to be used.
int StartOnDevice(const CommandContext& context, DeviceStart* start, bool needs_full_search = false) {
  if (!ObtainDevicePassword(context, &start->password)) return EXIT_USAGE;
  if (const int started = StartSession(context, start->session); started != EXIT_DONE) return started;
  // Has to come before any command goes through the session, as the commands take no password of
  // their own.
  start->session.SetPassword(start->password.text.text());
  if (needs_full_search) {
    // The guard rails compare with every device that answers, not only the first ones.
    start->session.Search(context.invocation.SearchMs(), [] { return false; });
  }
  return LocateDevice(context, start->session, context.invocation.device, &start->index);
}

// A command with one reply and nothing to show but its outcome.
int RunSimple(const CommandContext& context, DeviceStart& start, const std::string& what,
              const std::function<Reply(DeviceSession&, int, int)>& command, const std::string& done_text) {
  // The same wait is handed to the command and to ReplyText, so the text for a failure speaks of
  // the wait that was really used.
  const int timeout = context.invocation.CommandMs();
  const Reply reply = command(start.session, start.index, timeout);
  const DeviceRecord& record = start.session.device(start.index);
  // The success line goes to standard error, which leaves standard output empty unless --json asks
  // for a document.
  if (reply == Reply::ACCEPTED && !context.invocation.json) context.err << DeviceMacText(record) << ": " << done_text << "\n";
  return Finish(context, DeviceHeader(record), ReplyStatus(reply),
                ReplyText(reply, what, timeout, start.password.origin));
}

// Collects the changes from the file first and the assignments after them. RunSet applies them in
// this order, so the command line comes last. On false the reason has been printed and the list
// may be half filled: drop it.
bool ReadChanges(const CommandContext& context, std::vector<FieldChange>* changes) {
  std::string error;
  if (!context.invocation.from_file.empty()) {
    std::ifstream in(context.invocation.from_file, std::ios::binary);
    if (!in) {
      Complain(context, "cannot read " + context.invocation.from_file);
      return false;
    }
    // The last argument turns exceptions off. Bad JSON then comes back as a discarded value, which
    // is tested next, instead of a throw that nothing here catches.
    const Json document = Json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
    if (document.is_discarded()) {
      Complain(context, context.invocation.from_file + ": not a JSON document");
      return false;
    }
    if (!ChangesFromJson(document, changes, &error)) {
      Complain(context, context.invocation.from_file + ": " + error);
      return false;
    }
  }
  for (const std::string& assignment : context.invocation.assignments) {
    FieldChange change;
    if (!ParseAssignment(assignment, &change, &error)) {
      Complain(context, error);
      return false;
    }
    changes->push_back(change);
  }
  return true;
}

}  // namespace

int RunShow(const CommandContext& context) {
  DeviceStart start;
  int status = StartOnDevice(context, &start);
  if (status != EXIT_DONE) return status;
  const int timeout = context.invocation.CommandMs();
  ConfigBlock block{};
  const Reply reply = start.session.ReadConfig(start.index, &block, timeout);
  if (reply != Reply::ACCEPTED) {
    Complain(context, ReplyText(reply, "read", timeout, start.password.origin));
    return ReplyStatus(reply);
  }
  // The configuration is the whole output on success. It does not pass through Finish, so no
  // "result" field is added here.
  context.out << (context.invocation.json ? JsonText(ConfigJson(block)) : ConfigText(block));
  return EXIT_DONE;
}

int RunSet(const CommandContext& context) {
  const Invocation& invocation = context.invocation;
  std::vector<FieldChange> changes;
  // Read before the password is asked for or a session started, so a mistyped field or an
  // unreadable file ends the command with nothing sent.
  if (!ReadChanges(context, &changes)) return EXIT_USAGE;
  const bool changes_ip = ChangesIp(changes);

  DeviceStart start;
  // Only a change of address needs the full search, since CheckConfigChange is given the known
  // devices. With --force its findings do not stop the write, so the extra wait is spared.
  int status = StartOnDevice(context, &start, changes_ip && !invocation.force);
  if (status != EXIT_DONE) return status;
  DeviceSession& session = start.session;
  const DeviceRecord& record = session.device(start.index);
  Json document = DeviceHeader(record);

  const int timeout = invocation.CommandMs();
  ConfigBlock before{};
  // The write starts from what the device holds now, so this read must succeed before anything can
  // be changed. It also gives the "before" side of the comparison.
  const Reply read = session.ReadConfig(start.index, &before, timeout);
  if (read != Reply::ACCEPTED) {
    return Finish(context, document, ReplyStatus(read), ReplyText(read, "read", timeout, start.password.origin));
  }
  ConfigBlock after = WritableBlock(before);
  for (const FieldChange& change : changes) ApplyChange(change, after);
  document["changes"] = ChangesJson(before, after);

  MacAddress mac;
  std::copy(record.mac, record.mac + 6, mac.begin());
  const std::vector<std::string> problems = CheckConfigChange(before, after, mac, KnownDevices(session));
  // Listed even when --force overrides them, so the JSON document shows what was overridden.
  if (!problems.empty()) document["problems"] = problems;
  const std::string changes_text = ChangesText(before, after);
  // Two ways lead here without a write: a dry run, or problems without --force. A dry run with
  // problems still ends with EXIT_USAGE, as the real command would. A dry run with problems and
  // --force marks each one "(forced)" and ends with EXIT_DONE.
  if (invocation.dry_run || (!problems.empty() && !invocation.force)) {
    if (!invocation.json) {
      context.out << DeviceMacText(record) << ": " << (changes_text.empty() ? "no change" : changes_text) << "\n";
    }
    for (const std::string& problem : problems) Complain(context, problem + (invocation.force ? " (forced)" : ""));
    const bool refused = !problems.empty() && !invocation.force;
    if (refused) Complain(context, "nothing written (--force writes anyway)");
    // The message is empty because the problems were printed one by one above.
    return Finish(context, document, refused ? EXIT_USAGE : EXIT_DONE, "");
  }
  // Nothing differs, so the device is spared a write. The document carries the block read before
  // as its configuration.
  if (changes_text.empty()) {
    if (!invocation.json) context.err << DeviceMacText(record) << ": no change, nothing written\n";
    document["config"] = ConfigJson(before);
    return Finish(context, document, EXIT_DONE, "");
  }

  const WriteOutcome outcome = WriteAndVerify(session, start.index, before, after, invocation, start.password.origin);
  // The header was built before the write, which may have changed the address, so the field is set
  // again from the session's record.
  document["ip"] = session.device(start.index).ip;
  // The readback block is used only when the outcome says that a read took place. Without that
  // check an unfilled block would be shown as the device's configuration.
  if (outcome.read_back) document["config"] = ConfigJson(outcome.readback);
  if (!outcome.differing.empty()) document["differences"] = DifferencesJson(after, outcome.readback, outcome.differing);
  if (outcome.status == EXIT_DONE && !invocation.json) {
    context.err << DeviceMacText(record) << ": " << changes_text << "; written and read back\n";
  }
  return Finish(context, document, outcome.status, outcome.message);
}

// Takes the steps of StartOnDevice one by one, because the new password has to be obtained between
// the old one and the session. A failure at either password then ends the command before a session
// exists.
int RunPassword(const CommandContext& context) {
  DeviceStart start;
  if (!ObtainDevicePassword(context, &start.password)) return EXIT_USAGE;
  SecretText new_password;
  std::string error;
  std::string warning;
  const bool obtained =
      ObtainNewPassword(context.invocation.new_password_file, context.terminal, &new_password, &error, &warning);
  // Printed before the result is looked at, so a warning is shown even when obtaining the password
  // failed.
  if (!warning.empty()) Complain(context, "warning: " + warning);
  if (!obtained) {
    Complain(context, "new password: " + error);
    return EXIT_USAGE;
  }
  if (const int started = StartSession(context, start.session); started != EXIT_DONE) return started;
  start.session.SetPassword(start.password.text.text());
  const int status = LocateDevice(context, start.session, context.invocation.device, &start.index);
  if (status != EXIT_DONE) return status;

  std::string message;
  // The session still carries the old password here, and the new one is passed separately.
  const int changed = ChangePassword(start.session, start.index, new_password.text(), context.invocation.CommandMs(),
                                     start.password.origin, &message);
  const DeviceRecord& record = start.session.device(start.index);
  if (changed == EXIT_DONE && !context.invocation.json) {
    context.err << DeviceMacText(record) << ": password changed; a read with it succeeded\n";
  }
  return Finish(context, DeviceHeader(record), changed, message);
}

int RunUri(const CommandContext& context) {
  std::string error;
  // Checked first, so a bad URI costs neither a password prompt nor a search.
  if (!CheckUri(context.invocation.uri, &error)) {
    Complain(context, error);
    return EXIT_USAGE;
  }
  DeviceStart start;
  const int status = StartOnDevice(context, &start);
  if (status != EXIT_DONE) return status;
  return RunSimple(context, start, "uri",
                   [&](DeviceSession& session, int index, int timeout) {
                     // The lambda holds the context by reference, which is fine as RunSimple calls
                     // it before returning and does not keep it.
                     return session.WriteUri(index, context.invocation.uri, timeout);
                   },
                   "URI written");
}

int RunReboot(const CommandContext& context) {
  DeviceStart start;
  const int status = StartOnDevice(context, &start);
  if (status != EXIT_DONE) return status;
  return RunSimple(context, start, "reboot",
                   [](DeviceSession& session, int index, int timeout) { return session.Reboot(index, timeout); },
                   "rebooting");
}

int RunErase(const CommandContext& context) {
  // Without --yes somebody must be able to answer. Refusing here comes before the password and the
  // search, not after them.
  if (!context.invocation.yes && !context.terminal.Interactive()) {
    Complain(context, "erase asks for a confirmation, and standard input is not a terminal: give --yes");
    return EXIT_USAGE;
  }
  DeviceStart start;
  const int status = StartOnDevice(context, &start);
  if (status != EXIT_DONE) return status;
  // Asked only once the device is located, so that the question can name its MAC, address and
  // alias.
  if (!context.invocation.yes) {
    const DeviceRecord& record = start.session.device(start.index);
    std::string answer;
    context.terminal.ReadLine("Erase the firmware of " + DeviceMacText(record) + " (" + record.ip + ", \"" +
                                  PrintableText(record.alias) +
                                  "\")? The device is unusable until new firmware is loaded. "
                                  "Type yes to erase: ",
                              &answer);
    // Only the exact word counts: "y", "YES" or an empty line leaves the device as it is.
    if (answer != "yes") {
      Complain(context, "not erased");
      return EXIT_USAGE;
    }
  }
  return RunSimple(context, start, "erase",
                   [](DeviceSession& session, int index, int timeout) { return session.EraseFirmware(index, timeout); },
                   "firmware erased");
}

int RunWriteFiles(const CommandContext& context) {
  DeviceStart start;
  std::string page;
  // The page is loaded and placed in the transfer before the password and the search, so a bad
  // page stops the command early. PlacePage runs only if the load succeeded, and the one status
  // check below serves both steps.
  int status = LoadPage(context, context.invocation.page, &page);
  if (status == EXIT_DONE) status = PlacePage(context, start.session.transfer(), page);
  if (status != EXIT_DONE) return status;
  status = StartOnDevice(context, &start);
  if (status != EXIT_DONE) return status;

  ProgressBar bar(context, context.progress_to_terminal);
  const TransferReport report =
      start.session.WriteFiles(start.index, [&bar](int done, int total) { bar.Show(done, total); }, true);
  // Ends the bar before a result or an error is printed, so that the two do not share a line.
  bar.Finish();
  const DeviceRecord& record = start.session.device(start.index);
  Json document = DeviceHeader(record);
  // Set for all three outcomes, so a failed transfer also tells how far it came.
  document["blocks"] = report.done;
  document["total"] = report.total;
  document["seconds"] = JsonSeconds(report.seconds);
  if (report.finished) {
    if (!context.invocation.json) {
      char line[160];
      // For example, 1200 blocks in 1.5 s print as "wrote 1200 blocks in 1.50 s (800 blocks/s)". A
      // time of zero gives a rate of 0 instead of a division by zero.
      std::snprintf(line, sizeof line, ": wrote %d blocks in %.2f s (%.0f blocks/s)\n", report.done, report.seconds,
                    report.seconds > 0 ? report.done / report.seconds : 0.0);
      context.err << DeviceMacText(record) << line;
    }
    return Finish(context, document, EXIT_DONE, "");
  }
  if (report.refused) {
    return Finish(context, document, EXIT_REFUSED, ReplyText(Reply::REFUSED, "write-files", 0, start.password.origin));
  }
  // What is left is a transfer neither finished nor refused: the replies ceased part way. The
  // counts in the text show where, such as "after 40 of 300 blocks".
  return Finish(context, document, EXIT_NO_REPLY,
                "write-files: the device stopped answering after " + std::to_string(report.done) + " of " +
                    std::to_string(report.total) + " blocks");
}
