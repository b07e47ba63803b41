// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_words.h"

#include <cstdio>

#include "cli/translation.h"

namespace {

// A problem of a plan's line, or of the whole plan when it has no line.
std::string AtLine(int line, const std::string& text) {
  // TRANSLATORS: the line of a plan (a CSV file), then what is wrong with it.
  return line > 0 ? Formatted(_("line %d: %s"), line, text.c_str()) : text;
}

// Shown when a plan's header has an unknown column. These are the words a header takes, so they
// stay outside the translated text; a new column has to be added here to be offered.
const char COLUMN_LIST[] =
    "mac, password, alias, ip, port, mask, gateway, mode, target-ip, target-port, uri, new-password, write-files, "
    "reboot";

std::string SubnetText(const ConfigProblem& problem) {
  return Ipv4Text(problem.network) + "/" + std::to_string(problem.prefix);
}

}  // namespace

// %g keeps six significant digits and drops trailing zeros, so 2.0 reads "2" and 0.5 reads "0.5".
// Its longest result is far shorter than the buffer.
std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The separator goes in front of an item once the text has something in it, so an empty list gives
// an empty string, and an empty first item leaves no separator behind.
std::string ListText(const std::vector<std::string>& items) {
  std::string text;
  // TRANSLATORS: between the items of a list, "config, uri, reboot".
  for (const std::string& item : items) text += (text.empty() ? "" : _(", ")) + item;
  return text;
}

// Uses a larger unit only for exact multiples, so nothing is rounded: 2097152 is 2 MiB, 1049600 is
// 1025 KiB and 1536 stays 1536 bytes. The lower bounds keep 0, which divides evenly too, at "0
// bytes".
std::string ByteCountWords(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
    return Formatted(_("%zu MiB"), bytes / (1024 * 1024));
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return Formatted(_("%zu KiB"), bytes / 1024);
  return Formatted(P_("%zu byte", "%zu bytes", bytes), bytes);
}

// The "field" context keeps these entries apart from the same words used elsewhere in the
// catalogue. The empty string after the switch covers a value outside the enumeration.
const char* FieldName(ConfigField field) {
  switch (field) {
    // TRANSLATORS: a configuration field as people read it: in show's list and in messages about it.
    // In English its name as set takes it (set port=8080).
    case ConfigField::ALIAS: return C_("field", "alias");
    case ConfigField::IP: return C_("field", "ip");
    case ConfigField::PORT: return C_("field", "port");
    case ConfigField::MASK: return C_("field", "mask");
    case ConfigField::GATEWAY: return C_("field", "gateway");
    case ConfigField::MODE: return C_("field", "mode");
    case ConfigField::TARGET_IP: return C_("field", "target-ip");
    case ConfigField::TARGET_PORT: return C_("field", "target-port");
  }
  return "";
}

// The octet and its value are used only when octet_too_large is set; other malformed text gets the
// general sentence. No field is named here, as FieldProblemText puts the name in front.
std::string Ipv4ProblemText(const std::string& text, const Ipv4Problem& problem) {
  if (problem.octet_too_large) {
    return Formatted(_("\"%s\": octet %d (%d) is above 255"), text.c_str(), problem.octet, problem.value);
  }
  return Formatted(_("\"%s\" is not an IPv4 address (four numbers 0..255 joined by dots)"), text.c_str());
}

// The address and port sentences take the field's name from `name`, because several fields share
// them; the alias and mode sentences have it written in. `name` and `value` are plain pointers,
// and `value` points into the problem, which lives through the call.
std::string FieldProblemText(const FieldProblem& problem) {
  const char* name = FieldName(problem.field);
  const char* value = problem.value.c_str();
  switch (problem.kind) {
    case FieldProblem::NOT_TEXT:
      return _("alias: not valid UTF-8 text");
    case FieldProblem::NOT_DEVICE_TEXT:
      return Formatted(_("alias \"%s\": has characters the devices' encoding (GB18030) cannot hold"), value);
    // The length is counted in the devices' encoding, not in the UTF-8 the user typed. Both counts
    // are cast because %d reads an int from the argument list.
    case FieldProblem::ALIAS_TOO_LONG:
      return Formatted(_("alias \"%s\" takes %d bytes in the devices' encoding (GB18030); at most %d fit, and the "
                         "command line does not cut it"),
                       value, static_cast<int>(problem.bytes), static_cast<int>(CONFIG_ALIAS_BYTES));
    // Nests one sentence in another: a mask of "1.2.3" gives mask: "1.2.3" is not an IPv4 address,
    // with the rule after it.
    case FieldProblem::NOT_AN_ADDRESS:
      // TRANSLATORS: a field (ip, mask, gateway, target-ip), then why its value is no address.
      return Formatted(_("%s: %s"), name, Ipv4ProblemText(problem.value, problem.address).c_str());
    case FieldProblem::NOT_A_PORT:
      return Formatted(_("%s \"%s\": a port is a number from 0 to 65535"), name, value);
    case FieldProblem::NOT_A_MODE:
      return Formatted(_("mode \"%s\": one of tcp-server, tcp-client, http-server, http-client, or a number 0..255"),
                       value);
  }
  return name;
}

namespace {

// What a range is, said after "is": a noun with its article.
const char* RangeText(AddressRange range) {
  // These phrases are set into the ip, gateway and target-ip sentences of ConfigProblemText, so a
  // new one must also read well after "is". NONE leaves the switch and reads "usable".
  switch (range) {
    case AddressRange::THIS_NETWORK:
      return _("a \"this network\" address (0.0.0.0/8)");
    case AddressRange::LOOPBACK:
      return _("a loopback address (127.0.0.0/8)");
    case AddressRange::MULTICAST:
      return _("a multicast address (224.0.0.0/4)");
    case AddressRange::RESERVED:
      return _("a reserved address (240.0.0.0/4)");
    case AddressRange::BROADCAST:
      return _("the broadcast address");
    case AddressRange::NONE:
      break;
  }
  return _("usable");
}

}  // namespace

// The address, the gateway and the subnet are made into text up front because several cases share
// them. The target, the mask and the other device's MAC are converted in their own cases; those
// temporaries last until Formatted has returned.
std::string ConfigProblemText(const ConfigProblem& problem) {
  const std::string ip = Ipv4Text(problem.ip);
  const std::string gateway = Ipv4Text(problem.gateway);
  const std::string subnet = SubnetText(problem);
  switch (problem.kind) {
    case ConfigProblem::IP_UNUSABLE:
      // TRANSLATORS: the second %s is a kind of address: "a loopback address (127.0.0.0/8)".
      return Formatted(_("ip %s is %s: no device can have it"), ip.c_str(), RangeText(problem.range));
    case ConfigProblem::MASK_EMPTY:
      return _("mask 0.0.0.0 would put every address on the device's own network");
    case ConfigProblem::GATEWAY_UNUSABLE:
      // TRANSLATORS: the second %s is a kind of address: "a loopback address (127.0.0.0/8)".
      return Formatted(_("gateway %s is %s"), gateway.c_str(), RangeText(problem.range));
    case ConfigProblem::GATEWAY_NETWORK:
      return Formatted(_("gateway %s is the network address of %s"), gateway.c_str(), subnet.c_str());
    case ConfigProblem::GATEWAY_BROADCAST:
      return Formatted(_("gateway %s is the broadcast address of %s"), gateway.c_str(), subnet.c_str());
    case ConfigProblem::GATEWAY_IS_DEVICE:
      return Formatted(_("gateway %s is the device's own address"), gateway.c_str());
    case ConfigProblem::TARGET_UNUSABLE:
      // TRANSLATORS: the second %s is a kind of address: "a loopback address (127.0.0.0/8)".
      return Formatted(_("target-ip %s is %s (0.0.0.0 stands for no target)"), Ipv4Text(problem.target).c_str(),
                       RangeText(problem.range));
    case ConfigProblem::MASK_NOT_CONTIGUOUS:
      return Formatted(_("mask %s is not contiguous (ones must all come before the zeros)"),
                       Ipv4Text(problem.mask).c_str());
    case ConfigProblem::NETWORK_ADDRESS:
      return Formatted(_("ip %s is the network address of %s"), ip.c_str(), subnet.c_str());
    case ConfigProblem::BROADCAST_ADDRESS:
      return Formatted(_("ip %s is the broadcast address of %s"), ip.c_str(), subnet.c_str());
    case ConfigProblem::GATEWAY_OUTSIDE:
      return Formatted(_("gateway %s is outside the device's subnet %s"), gateway.c_str(), subnet.c_str());
    case ConfigProblem::ADDRESS_TAKEN:
      return Formatted(_("ip %s is already reported by %s"), ip.c_str(), MacText(problem.other).c_str());
  }
  return std::string();
}

// Changes the wording only: a forced objection is still shown, marked as overridden. Whether it
// stops the command is the caller's decision.
std::string ObjectionText(const std::string& problem, bool forced) {
  // TRANSLATORS: a guard rail's objection that --force overrides.
  return forced ? Formatted(_("%s (forced)"), problem.c_str()) : problem;
}

std::string UriTooLongText(std::size_t bytes) {
  return Formatted(_("the URI takes %zu bytes; at most %zu fit"), bytes, DEVICE_TEXT_MAX_BYTES);
}

// Tells a NUL byte apart because such text may be valid UTF-8 and would still be cut short on the
// device. Any other problem value reads as not being UTF-8, so a new kind needs its own branch.
std::string UriNotTextText(SecretTextProblem problem) {
  return problem == SecretTextProblem::NUL_BYTE ? _("the URI holds a NUL byte; the device would take only what comes "
                                                    "before it")
                                                : _("the URI is not UTF-8 text");
}

// `what` is a label for the password, such as the column name PlanProblemText passes; the password
// itself does not belong in it, as it would be printed.
std::string PasswordNotTextText(const std::string& what, SecretTextProblem problem) {
  return problem == SecretTextProblem::NUL_BYTE
             // TRANSLATORS: %s names the password: "the password in pw", "TORVEXA_PASSWORD", "new-password".
             ? Formatted(_("%s holds a NUL byte; the device would take only what comes before it"), what.c_str())
             : Formatted(_("%s is not UTF-8 text"), what.c_str());
}

// Problems tied to a row or the header go through AtLine, which adds the number when it is above
// zero. An empty plan, a plan without rows and a lack of memory concern no line and are returned
// bare. `count` has two meanings: cells for CELL_COUNT, bytes for the URI and password lengths.
std::string PlanProblemText(const PlanProblem& problem) {
  const int line = problem.line;
  const char* name = problem.name.c_str();
  switch (problem.kind) {
    case PlanProblem::NOT_CSV:
      switch (problem.csv.kind) {
        case CsvProblem::NO_MEMORY:
          return _("out of memory");
        case CsvProblem::MALFORMED:
          // TRANSLATORS: %s is the CSV parser's own words.
          return AtLine(line, Formatted(_("%s (a quote that is not closed, or text after a closing quote)"),
                                        problem.csv.detail.c_str()));
        case CsvProblem::UNCLOSED:
          return AtLine(line, _("a quoted cell is not closed"));
      }
      // A parser problem of another kind ends up at the last return, which gives the line number
      // without a reason.
      break;
    case PlanProblem::EMPTY:
      return _("the plan is empty: it needs a header row with a mac column");
    case PlanProblem::UNKNOWN_COLUMN:
      return AtLine(line, Formatted(_("unknown column \"%s\" (columns: %s)"), name, COLUMN_LIST));
    case PlanProblem::COLUMN_TWICE:
      return AtLine(line, Formatted(_("column \"%s\" appears twice"), name));
    // The two header names differ in spelling but stand for one column, so both are quoted,
    // other_name first.
    case PlanProblem::SAME_COLUMN:
      return AtLine(line, Formatted(_("columns \"%s\" and \"%s\" are the same column; keep one"),
                                    problem.other_name.c_str(), name));
    case PlanProblem::NO_MAC_COLUMN:
      return AtLine(line, _("the header has no mac column"));
    case PlanProblem::CELL_COUNT:
      return AtLine(line, Formatted(P_("%d cell, the header has %d", "%d cells, the header has %d",
                                       static_cast<unsigned long>(problem.count)),
                                    static_cast<int>(problem.count), static_cast<int>(problem.expected)));
    case PlanProblem::NOT_A_MAC:
      return AtLine(line, Formatted(_("\"%s\" is not a MAC (02:77:00:00:00:01, 02-77-00-00-00-01 or 027700000001)"),
                                    problem.cell.c_str()));
    case PlanProblem::PASSWORD_NOT_TEXT:
      return AtLine(line, PasswordNotTextText(problem.name, problem.text));
    case PlanProblem::BAD_FIELD:
      return AtLine(line, FieldProblemText(problem.field));
    case PlanProblem::URI_TOO_LONG:
      return AtLine(line, UriTooLongText(static_cast<std::size_t>(problem.count)));
    case PlanProblem::URI_NOT_TEXT:
      return AtLine(line, UriNotTextText(problem.text));
    case PlanProblem::NEW_PASSWORD_TOO_LONG:
      return AtLine(line, Formatted(_("new-password: a device password holds at most %zu bytes"),
                                    NEW_PASSWORD_MAX_BYTES));
    case PlanProblem::PASSWORD_TOO_LONG:
      return AtLine(line, Formatted(_("%s: %d bytes; a device takes at most %zu"), name,
                                    static_cast<int>(problem.count), DEVICE_TEXT_MAX_BYTES));
    case PlanProblem::NOT_YES:
      return AtLine(line, Formatted(_("%s \"%s\": write yes, or leave the cell empty"), name, problem.cell.c_str()));
    // The problem sits on the later row, and other_line is the row that planned the MAC first.
    case PlanProblem::MAC_TWICE:
      return AtLine(line, Formatted(_("%s is planned already on line %d"), MacText(problem.mac).c_str(),
                                    problem.other_line));
    case PlanProblem::NO_ROWS:
      return _("the plan has a header but no rows");
    case PlanProblem::ADDRESS_TWICE:
      return AtLine(line, Formatted(_("ip %s is assigned on line %d too"), Ipv4Text(problem.ip).c_str(),
                                    problem.other_line));
  }
  return AtLine(line, "");
}

// Empty for a MAC that is not shared, so the result can also serve as the test. other_ip is named
// before ip.
std::string SharedMacText(const DeviceRecord& record) {
  if (!record.shared_mac) return "";
  return Formatted(_("%s answers from two devices, at %s and at %s: a command by MAC could reach either; give one of "
                     "them another MAC"),
                   DeviceMacText(record).c_str(), record.other_ip.c_str(), record.ip.c_str());
}

// Folds seven outcomes into three exit statuses. A reply that does not open counts as a refusal,
// because a wrong password is the likely cause of both; a command that could not be sent counts as
// no reply, as the device said nothing in either case.
int OutcomeStatus(CommandOutcome outcome) {
  switch (outcome) {
    case CommandOutcome::ACCEPTED:
    case CommandOutcome::CONFIG_RECEIVED:
    case CommandOutcome::PASSWORD_CHANGED:
      return EXIT_DONE;
    case CommandOutcome::REFUSED:
    case CommandOutcome::BAD_REPLY:
      return EXIT_REFUSED;
    case CommandOutcome::NO_REPLY:
    case CommandOutcome::NOT_SENT:
      return EXIT_NO_REPLY;
  }
  return EXIT_NO_REPLY;
}

// Maps the fixed English word a caller passes to its translation. An unknown word comes back as a
// pointer into `word` itself, so the caller's string must outlive the result; OutcomeText holds it
// for its whole run.
const char* StepNameOfWord(const std::string& word) {
  // TRANSLATORS: what a command was doing when it failed, before the reason: "read: no reply within 2 s".
  if (word == "read") return C_("step", "read");
  if (word == "write") return C_("step", "write");
  if (word == "read-back") return C_("step", "read-back");
  if (word == "password") return C_("step", "password");
  if (word == "read with the new password") return C_("step", "read with the new password");
  if (word == "uri") return C_("step", "uri");
  if (word == "erase") return C_("step", "erase");
  if (word == "reboot") return C_("step", "reboot");
  if (word == "write-files") return C_("step", "write-files");
  return word.c_str();
}

// Success gives an empty string, so callers may store the result without testing the outcome
// first. When no password was given, the two sentences about a wrong one also list the ways to
// give it. timeout_ms matters for NO_REPLY alone.
std::string OutcomeText(CommandOutcome outcome, const std::string& what, int timeout_ms, PasswordOrigin origin) {
  const bool no_password = origin == PasswordOrigin::NONE;
  const char* step = StepNameOfWord(what);
  switch (outcome) {
    case CommandOutcome::ACCEPTED:
    case CommandOutcome::CONFIG_RECEIVED:
    case CommandOutcome::PASSWORD_CHANGED:
      return "";
    case CommandOutcome::REFUSED:
      // TRANSLATORS: the first %s is the step that failed ("read", "write", "reboot"...); the second
      // the ways a password is given ("--password-file FILE (first line) or ...").
      return no_password ? Formatted(_("%s: the device refused; the password is probably wrong (no password was "
                                       "given: use %s)"),
                                     step, PasswordSourcesText())
                         : Formatted(_("%s: the device refused; the password is probably wrong"), step);
    case CommandOutcome::BAD_REPLY:
      return no_password ? Formatted(_("%s: the device's reply does not open with the password; it is probably wrong "
                                       "(no password was given: use %s)"),
                                     step, PasswordSourcesText())
                         : Formatted(_("%s: the device's reply does not open with the password; it is probably wrong"),
                                     step);
    // Dividing by 1000.0 keeps fractions: 500 ms reads "0.5" and 2000 ms reads "2", where a
    // division of integers would turn 500 into 0.
    case CommandOutcome::NO_REPLY:
      // TRANSLATORS: the step, then seconds ("0.5").
      return Formatted(_("%s: no reply within %s s"), step, SecondsText(timeout_ms / 1000.0).c_str());
    case CommandOutcome::NOT_SENT:
      return Formatted(_("%s: could not send through the device's interface"), step);
  }
  return what;
}

// Lists just the fields it is given, in their order, such as "port: wrote 8080, reads 80". No
// fields give an empty string.
std::string DifferencesText(const ConfigBlock& written, const ConfigBlock& readback,
                            const std::vector<ConfigField>& fields) {
  std::string text;
  for (ConfigField field : fields) {
    // TRANSLATORS: between the items of a list of fields and their values: "port 80 -> 8080; alias ...".
    if (!text.empty()) text += _("; ");
    // TRANSLATORS: a field, the value written into it and the value read back.
    text += Formatted(_("%s: wrote %s, reads %s"), FieldName(field), FieldText(written, field).c_str(),
                      FieldText(readback, field).c_str());
  }
  return text;
}

std::string NotSeenAtNewAddressText(const std::string& ip) {
  return Formatted(_("the device does not report %s in its search replies yet"), ip.c_str());
}

// Checks the stages in the order they ran, since a read-back means something only after an
// accepted write, and a comparison only after a read-back. The first stage that failed decides
// status and sentence. On plain success *message is left untouched, so the caller must pass it in
// empty.
int ConfigWriteStatus(const ConfigWriteResult& result, const ConfigBlock& written, int timeout_ms,
                      PasswordOrigin origin, std::string* message) {
  if (!result.written()) {
    *message = OutcomeText(result.write, "write", timeout_ms, origin);
    return OutcomeStatus(result.write);
  }
  if (!result.read()) {
    *message = OutcomeText(result.read_back, "read-back", timeout_ms, origin);
    return OutcomeStatus(result.read_back);
  }
  if (!result.differing.empty()) {
    *message = Formatted(_("read-back differs: %s"),
                         DifferencesText(written, result.readback, result.differing).c_str());
    return EXIT_DIFFERS;
  }
  // A note rather than a failure: the block was written and read back equal, so the status stays
  // EXIT_DONE although there is a message.
  if (result.moves && !result.seen_at_new_ip) *message = NotSeenAtNewAddressText(result.new_ip);
  return EXIT_DONE;
}

// Judges two commands: the change itself, then a read with the new password that proves it. An
// acknowledged change is a success only when that read succeeds too. *message is not touched on
// success.
int PasswordChangeStatus(const PasswordChangeResult& result, int timeout_ms, PasswordOrigin origin,
                         std::string* message) {
  if (!Succeeded(result.write)) {
    *message = OutcomeText(result.write, "password", timeout_ms, origin);
    return OutcomeStatus(result.write);
  }
  if (Succeeded(result.proof)) return EXIT_DONE;
  // Silence or a failed send says nothing about the password, so the ordinary sentence and status
  // serve. A proof that was refused or did not open gets its own sentence below, since "probably
  // wrong" would mislead about a password the device has just acknowledged.
  if (result.proof == CommandOutcome::NO_REPLY || result.proof == CommandOutcome::NOT_SENT) {
    *message = OutcomeText(result.proof, "read with the new password", timeout_ms, origin);
    return OutcomeStatus(result.proof);
  }
  *message = _("the device acknowledged, but does not take the new password for a read");
  return EXIT_REFUSED;
}

// The flags are tested in order, and a transfer that is neither finished, interrupted nor refused
// counts as a device that went silent. The plural follows the total, because the noun stands after
// it: "after 1 of 10 blocks". *message is not touched on success.
int TransferStatus(const TransferResult& result, PasswordOrigin origin, std::string* message) {
  if (result.finished) return EXIT_DONE;
  if (result.interrupted) {
    *message = Formatted(P_("write-files: interrupted after %d of %d block", "write-files: interrupted after %d of %d "
                            "blocks", static_cast<unsigned long>(result.total)),
                         result.done, result.total);
    return EXIT_INTERRUPTED;
  }
  // The timeout is passed as 0 because the sentence for a refusal does not mention it.
  if (result.refused) {
    *message = OutcomeText(CommandOutcome::REFUSED, "write-files", 0, origin);
    return EXIT_REFUSED;
  }
  *message = Formatted(P_("write-files: the device stopped answering after %d of %d block",
                          "write-files: the device stopped answering after %d of %d blocks",
                          static_cast<unsigned long>(result.total)),
                       result.done, result.total);
  return EXIT_NO_REPLY;
}

// A reboot sent without an acknowledgement may have taken place: what its device did since.
std::string PossiblyRebootedText(const RebootResult& result, const std::string& ip, int reboot_timeout_ms,
                                 const std::string& why) {
  // `why` is the finished sentence about the missing acknowledgement; each branch adds what the
  // search showed afterwards.
  if (result.back == AwaitEnd::ANSWERED) {
    // TRANSLATORS: the first %s says why the reboot went unacknowledged ("reboot: no reply within 2 s").
    return Formatted(_("%s; the device may have rebooted all the same: it answered a search again after %.1f s"),
                     why.c_str(), result.gone_seconds);
  }
  if (result.back == AwaitEnd::STOPPED) {
    return Formatted(_("%s; the device may have rebooted all the same (the wait for it was interrupted)"), why.c_str());
  }
  // Comes after the answered and stopped cases, so here the wait ended without the expected
  // answer. A device seen elsewhere is still worth naming: result.ip is where it answers, `ip`
  // where it was awaited.
  if (result.seen) {
    return Formatted(_("%s; the device may have rebooted all the same: it answers at %s, not at %s"), why.c_str(),
                     result.ip.c_str(), ip.c_str());
  }
  return Formatted(_("%s; the device may have rebooted all the same, and did not answer a search within %s s"),
                   why.c_str(), SecondsText(reboot_timeout_ms / 1000.0).c_str());
}

// Separates the command from the wait after it: command_ms goes into the sentence about the
// acknowledgement, reboot_timeout_ms into those about the device's return. *message is not touched
// when the device answered again.
int RebootStatus(const RebootResult& result, const std::string& ip, int command_ms, int reboot_timeout_ms,
                 PasswordOrigin origin, std::string* message) {
  if (!result.acknowledged()) {
    *message = OutcomeText(result.command, "reboot", command_ms, origin);
    // Wraps the sentence just stored: PossiblyRebootedText builds a new string from *message
    // before the assignment replaces it. The status still comes from the command, so a device that
    // did come back after an unacknowledged reboot is reported as EXIT_NO_REPLY.
    if (result.possibly_sent()) *message = PossiblyRebootedText(result, ip, reboot_timeout_ms, *message);
    return OutcomeStatus(result.command);
  }
  const std::string seconds = SecondsText(reboot_timeout_ms / 1000.0);
  switch (result.back) {
    case AwaitEnd::ANSWERED:
      return EXIT_DONE;
    case AwaitEnd::TIMED_OUT:
      *message = result.seen ? Formatted(_("reboot: the device did not answer a search again within %s s at %s (it "
                                           "answers at %s)"),
                                         seconds.c_str(), ip.c_str(), result.ip.c_str())
                             : Formatted(_("reboot: the device did not answer a search again within %s s"),
                                         seconds.c_str());
      return EXIT_NO_REPLY;
    case AwaitEnd::STOPPED:
      *message = _("reboot: interrupted while waiting for the device to answer again");
      return EXIT_INTERRUPTED;
  }
  return EXIT_NO_REPLY;
}

// These words do not pass through the translation, so they are alike in every language. StepName
// has the same steps for people; a new step needs an entry in both.
const char* StepWord(FleetStep step) {
  switch (step) {
    case FleetStep::NONE: return "";
    case FleetStep::READ: return "read";
    case FleetStep::CONFIG: return "config";
    case FleetStep::URI: return "uri";
    case FleetStep::NEW_PASSWORD: return "new-password";
    case FleetStep::WRITE_FILES: return "write-files";
    case FleetStep::REBOOT: return "reboot";
    case FleetStep::REBOOTING: return "rebooting";
  }
  return "";
}

// The translated counterpart of StepWord, in the same "step" context as StepNameOfWord, so that
// "read" or "reboot" share one catalogue entry.
const char* StepName(FleetStep step) {
  switch (step) {
    case FleetStep::NONE: return "";
    // TRANSLATORS: a step of a command or of a plan's row, as progress lines and results name it.
    case FleetStep::READ: return C_("step", "read");
    case FleetStep::CONFIG: return C_("step", "config");
    case FleetStep::URI: return C_("step", "uri");
    case FleetStep::NEW_PASSWORD: return C_("step", "new-password");
    case FleetStep::WRITE_FILES: return C_("step", "write-files");
    case FleetStep::REBOOT: return C_("step", "reboot");
    case FleetStep::REBOOTING: return C_("step", "rebooting");
  }
  return "";
}

// The word is the key ResultName translates, so a word added here must be added there too, or
// people see it as "failed". A status without a case is "failed" as well.
const char* StatusWord(int status) {
  switch (status) {
    case EXIT_DONE: return "ok";
    case EXIT_REFUSED: return "refused";
    case EXIT_USAGE: return "invalid";
    case EXIT_NO_REPLY: return "no-reply";
    case EXIT_DIFFERS: return "differs";
    case EXIT_INTERRUPTED: return "interrupted";
    case EXIT_STORE: return "not-recorded";
  }
  return "failed";
}

// Also knows "not-started", which ReportIn sets itself, and "ready", neither of which StatusWord
// returns.
const char* ResultName(const std::string& word) {
  // TRANSLATORS: how a device's or a plan's row's work ended, in a table's RESULT column and in the
  // summary under it ("2 no-reply").
  if (word == "ok") return C_("result", "ok");
  if (word == "refused") return C_("result", "refused");
  if (word == "invalid") return C_("result", "invalid");
  if (word == "no-reply") return C_("result", "no-reply");
  if (word == "differs") return C_("result", "differs");
  if (word == "interrupted") return C_("result", "interrupted");
  if (word == "not-recorded") return C_("result", "not-recorded");
  if (word == "not-started") return C_("result", "not-started");
  if (word == "ready") return C_("result", "ready");
  return C_("result", "failed");
}

// The map is sorted by the untranslated word, so the order does not depend on the counts or the
// language: two "no-reply" and one "differs" read "1 differs, 2 no-reply".
std::string FailuresText(const std::map<std::string, int>& failures) {
  std::vector<std::string> kinds;
  for (const auto& [word, count] : failures) {
    // TRANSLATORS: how many ended so, and how they ended: "2 no-reply".
    kinds.push_back(Formatted(_("%d %s"), count, ResultName(word)));
  }
  return ListText(kinds);
}

// Keeps the order and any repeats of the steps, as StepNames does for the translated names.
std::vector<std::string> StepWords(const std::vector<FleetStep>& steps) {
  std::vector<std::string> words;
  for (FleetStep step : steps) words.push_back(StepWord(step));
  return words;
}

std::vector<std::string> StepNames(const std::vector<FleetStep>& steps) {
  std::vector<std::string> names;
  for (FleetStep step : steps) names.push_back(StepName(step));
  return names;
}

// What the table's DONE column shows: the steps, and how long a reboot took.
std::string DoneText(const RolloutRow& row) {
  std::vector<std::string> steps;
  for (FleetStep step : row.done) {
    // A negative gone_seconds means there is no time to show, and the step is listed by name
    // alone. With 12.34 it reads "reboot (back after 12.3 s)".
    if (step == FleetStep::REBOOT && row.reboot.gone_seconds >= 0) {
      // TRANSLATORS: the reboot step ("reboot"), and the seconds the device took to answer again.
      steps.push_back(Formatted(_("%s (back after %.1f s)"), StepName(step), row.reboot.gone_seconds));
    } else {
      steps.push_back(StepName(step));
    }
  }
  return ListText(steps);
}

namespace {

// The verdict's status and its sentence, in the language of the moment.
VerdictReport ReportIn(const RowVerdict& verdict, const RolloutRow& row, int timeout, int reboot_timeout_ms,
                       PasswordOrigin origin) {
  using Kind = RowVerdict::Kind;
  // A kind that does not call `set`, such as READY, keeps the status and message a new
  // VerdictReport starts with.
  VerdictReport report;
  auto set = [&](int status, const std::string& message) {
    report.status = status;
    report.message = message;
  };
  // The step's own sentence, from its result.
  auto step_report = [&] {
    std::string message;
    // Both start as a success without words, because the status functions below write a message
    // only when they have something to say. A step without a case keeps these values.
    int status = EXIT_DONE;
    switch (verdict.step) {
      case FleetStep::READ:
        status = OutcomeStatus(row.read);
        message = OutcomeText(row.read, "read", timeout, origin);
        break;
      case FleetStep::CONFIG:
        // row.after is the block that was written, which the read-back is compared against in the
        // sentence.
        status = ConfigWriteStatus(row.config, row.after, timeout, origin, &message);
        break;
      case FleetStep::URI:
        status = OutcomeStatus(row.uri);
        message = OutcomeText(row.uri, "uri", timeout, origin);
        break;
      case FleetStep::NEW_PASSWORD:
        status = PasswordChangeStatus(row.password, timeout, origin, &message);
        break;
      case FleetStep::WRITE_FILES:
        status = TransferStatus(row.files, origin, &message);
        break;
      case FleetStep::REBOOT:
      case FleetStep::REBOOTING: {
        // The address to await is the new one when the row changes it; otherwise the string is
        // empty.
        const std::string ip = ChangesIp(row.plan->changes) ? Ipv4Text(row.after.device_ip) : std::string();
        status = RebootStatus(row.reboot, ip, timeout, reboot_timeout_ms, origin, &message);
        break;
      }
      default:
        break;
    }
    set(status, message);
  };
  switch (verdict.kind) {
    case Kind::DONE:
      // A configuration written but not yet seen at its new address says so.
      set(EXIT_DONE, verdict.new_address_unseen ? NotSeenAtNewAddressText(row.config.new_ip) : std::string());
      break;
    case Kind::READY:
      break;
    case Kind::NOT_FOUND:
      set(EXIT_NO_REPLY, _("did not answer the search"));
      break;
    case Kind::SHARED_MAC:
      set(EXIT_USAGE, SharedMacText(row.device));
      break;
    case Kind::NOT_STARTED:
      set(EXIT_INTERRUPTED, _("interrupted before the row began"));
      break;
    case Kind::REFUSED:
      // PROBLEMS must come with at least one entry, as the first is read without a check. Only
      // that one is spelled out; "(and more)" marks the others. A refusal that is neither of the
      // two named kinds reads as having no page to write.
      if (verdict.refusal == RowVerdict::Refusal::PROBLEMS) {
        const std::string first = ConfigProblemText(row.problems[0]);
        // TRANSLATORS: the first of a row's problems, when it has others.
        set(EXIT_USAGE, row.problems.size() > 1 ? Formatted(_("%s (and more)"), first.c_str()) : first);
      } else if (verdict.refusal == RowVerdict::Refusal::ADDRESS_TWICE) {
        set(EXIT_USAGE, Formatted(_("ip %s is assigned to %s too"), Ipv4Text(row.twice_ip).c_str(),
                                  MacText(row.twin).c_str()));
      } else {
        set(EXIT_USAGE, _("no page to write"));
      }
      break;
    // The two kinds need no separate wording: the step's stored result already tells a refused
    // password from other failures.
    case Kind::WRONG_PASSWORD:
    case Kind::FAILED:
      step_report();
      break;
    case Kind::INTERRUPTED:
      // A step cut short had begun, so its own result says how far it came, such as "interrupted
      // after 3 of 10 blocks". Otherwise the verdict names the step that did not begin.
      if (verdict.cut_short) {
        step_report();
      } else {
        // TRANSLATORS: %s is the step that did not begin ("reboot").
        set(EXIT_INTERRUPTED, Formatted(_("interrupted before %s"), StepName(verdict.step)));
      }
      break;
    case Kind::HELD:
      // The reason for holding a row back decides its status: an address still in use is
      // EXIT_USAGE, a step the store could not record is EXIT_STORE, and both reboot limits are
      // EXIT_NO_REPLY. The last branch takes whatever reason is left, so a new one needs a test
      // before it.
      if (row.held == RolloutRow::Held::ADDRESS_STILL_HELD) {
        set(EXIT_USAGE, Formatted(_("not written: ip %s is still reported by %s, which was not seen to move away"),
                                  Ipv4Text(row.after.device_ip).c_str(), MacText(row.holder).c_str()));
      } else if (row.held == RolloutRow::Held::NOT_RECORDED) {
        // TRANSLATORS: %s is the step (config, uri, new-password, write-files, reboot).
        set(EXIT_STORE, Formatted(_("%s not sent: the store could not record it"), StepName(verdict.step)));
      } else if (row.held == RolloutRow::Held::REBOOTS_STOPPED) {
        set(EXIT_NO_REPLY, _("reboot not sent: a device rebooted before did not come back (--force reboots anyway)"));
      } else {
        set(EXIT_NO_REPLY, _("reboot not sent: as many devices as --jobs are still down from their reboots"));
      }
      break;
  }
  // A row that did not start and one interrupted later share EXIT_INTERRUPTED, so the kind is
  // needed to tell them apart; other words follow from the status.
  report.word = verdict.kind == Kind::NOT_STARTED ? "not-started" : StatusWord(report.status);
  return report;
}

}  // namespace

VerdictReport ReportOfVerdict(const RowVerdict& verdict, const RolloutRow& row, int timeout, int reboot_timeout_ms,
                              PasswordOrigin origin) {
  // Builds the report twice. This first pass must come before `english` exists, as it takes the
  // user's language. Status and word do not depend on the language, so they are kept from it.
  VerdictReport report = ReportIn(verdict, row, timeout, reboot_timeout_ms, origin);
  const InEnglish english;
  // Only the message is taken from the second pass. It comes out in English because the sentences
  // are looked up anew on each call; a helper that kept a translated string between calls would
  // break this.
  report.message_for_scripts = ReportIn(verdict, row, timeout, reboot_timeout_ms, origin).message;
  return report;
}
