// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_words.h"

#include <cstdio>

#include "base/string_format.h"
#include "cli/translation.h"

namespace {

std::string At(int line) { return line > 0 ? "line " + std::to_string(line) + ": " : std::string(); }

const char COLUMN_LIST[] =
    "mac, password, alias, ip, port, mask, gateway, mode, target-ip, target-port, uri, new-password, write-files, "
    "reboot";

std::string SubnetText(const ConfigProblem& problem) {
  return Ipv4Text(problem.network) + "/" + std::to_string(problem.prefix);
}

// The sentence of CheckPasswordText, for a password in a cell or a file.
std::string PasswordTextProblem(const std::string& what, SecretTextProblem problem) {
  return problem == SecretTextProblem::NUL_BYTE ? what + " holds a NUL byte; the device would take only what comes before it"
                                                : what + " is not UTF-8 text";
}

}  // namespace

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string Ipv4ProblemText(const std::string& text, const Ipv4Problem& problem) {
  if (problem.octet_too_large) {
    return "\"" + text + "\": octet " + std::to_string(problem.octet) + " (" + std::to_string(problem.value) +
           ") is above 255";
  }
  return "\"" + text + "\" is not an IPv4 address (four numbers 0..255 joined by dots)";
}

std::string FieldProblemText(const FieldProblem& problem) {
  const std::string name = FieldKey(problem.field);
  switch (problem.kind) {
    case FieldProblem::NOT_TEXT:
      return "alias: not valid UTF-8 text";
    case FieldProblem::NOT_DEVICE_TEXT:
      return "alias \"" + problem.value + "\": has characters the devices' encoding (GB18030) cannot hold";
    case FieldProblem::ALIAS_TOO_LONG:
      return "alias \"" + problem.value + "\" takes " + std::to_string(problem.bytes) +
             " bytes in the devices' encoding (GB18030); at most " + std::to_string(CONFIG_ALIAS_BYTES) +
             " fit, and the command line does not cut it";
    case FieldProblem::NOT_AN_ADDRESS:
      return name + ": " + Ipv4ProblemText(problem.value, problem.address);
    case FieldProblem::NOT_A_PORT:
      return name + " \"" + problem.value + "\": a port is a number from 0 to 65535";
    case FieldProblem::NOT_A_MODE:
      return "mode \"" + problem.value +
             "\": one of tcp-server, tcp-client, http-server, http-client, or a number 0..255";
  }
  return name;
}

namespace {

// What a range is, after "is ".
const char* RangeText(AddressRange range) {
  switch (range) {
    case AddressRange::THIS_NETWORK:
      return "a \"this network\" address (0.0.0.0/8)";
    case AddressRange::LOOPBACK:
      return "a loopback address (127.0.0.0/8)";
    case AddressRange::MULTICAST:
      return "a multicast address (224.0.0.0/4)";
    case AddressRange::RESERVED:
      return "a reserved address (240.0.0.0/4)";
    case AddressRange::BROADCAST:
      return "the broadcast address";
    case AddressRange::NONE:
      break;
  }
  return "usable";
}

}  // namespace

std::string ConfigProblemText(const ConfigProblem& problem) {
  switch (problem.kind) {
    case ConfigProblem::IP_UNUSABLE:
      return "ip " + Ipv4Text(problem.ip) + " is " + RangeText(problem.range) + ": no device can have it";
    case ConfigProblem::MASK_EMPTY:
      return "mask 0.0.0.0 would put every address on the device's own network";
    case ConfigProblem::GATEWAY_UNUSABLE:
      return "gateway " + Ipv4Text(problem.gateway) + " is " + RangeText(problem.range);
    case ConfigProblem::GATEWAY_NETWORK:
      return "gateway " + Ipv4Text(problem.gateway) + " is the network address of " + SubnetText(problem);
    case ConfigProblem::GATEWAY_BROADCAST:
      return "gateway " + Ipv4Text(problem.gateway) + " is the broadcast address of " + SubnetText(problem);
    case ConfigProblem::GATEWAY_IS_DEVICE:
      return "gateway " + Ipv4Text(problem.gateway) + " is the device's own address";
    case ConfigProblem::TARGET_UNUSABLE:
      return "target-ip " + Ipv4Text(problem.target) + " is " + RangeText(problem.range) +
             " (0.0.0.0 stands for no target)";
    case ConfigProblem::MASK_NOT_CONTIGUOUS:
      return "mask " + Ipv4Text(problem.mask) + " is not contiguous (ones must all come before the zeros)";
    case ConfigProblem::NETWORK_ADDRESS:
      return "ip " + Ipv4Text(problem.ip) + " is the network address of " + SubnetText(problem);
    case ConfigProblem::BROADCAST_ADDRESS:
      return "ip " + Ipv4Text(problem.ip) + " is the broadcast address of " + SubnetText(problem);
    case ConfigProblem::GATEWAY_OUTSIDE:
      return "gateway " + Ipv4Text(problem.gateway) + " is outside the device's subnet " + SubnetText(problem);
    case ConfigProblem::ADDRESS_TAKEN:
      return "ip " + Ipv4Text(problem.ip) + " is already reported by " + MacText(problem.other);
  }
  return std::string();
}

std::string UriTooLongText(std::size_t bytes) {
  return "the URI takes " + std::to_string(bytes) + " bytes; at most " + std::to_string(DEVICE_TEXT_MAX_BYTES) + " fit";
}

std::string UriNotTextText(SecretTextProblem problem) {
  return problem == SecretTextProblem::NUL_BYTE ? "the URI holds a NUL byte; the device would take only what comes before it"
                                                : "the URI is not UTF-8 text";
}

std::string PlanProblemText(const PlanProblem& problem) {
  const std::string at = At(problem.line);
  switch (problem.kind) {
    case PlanProblem::NOT_CSV:
      switch (problem.csv.kind) {
        case CsvProblem::NO_MEMORY:
          return "out of memory";
        case CsvProblem::MALFORMED:
          return at + problem.csv.detail + " (a quote that is not closed, or text after a closing quote)";
        case CsvProblem::UNCLOSED:
          return at + "a quoted cell is not closed";
      }
      break;
    case PlanProblem::EMPTY:
      return "the plan is empty: it needs a header row with a mac column";
    case PlanProblem::UNKNOWN_COLUMN:
      return at + "unknown column \"" + problem.name + "\" (columns: " + COLUMN_LIST + ")";
    case PlanProblem::COLUMN_TWICE:
      return at + "column \"" + problem.name + "\" appears twice";
    case PlanProblem::SAME_COLUMN:
      return at + "columns \"" + problem.other_name + "\" and \"" + problem.name + "\" are the same column; keep one";
    case PlanProblem::NO_MAC_COLUMN:
      return at + "the header has no mac column";
    case PlanProblem::CELL_COUNT:
      return at + std::to_string(problem.count) + " cells, the header has " + std::to_string(problem.expected);
    case PlanProblem::NOT_A_MAC:
      return at + "\"" + problem.cell + "\" is not a MAC (02:77:00:00:00:01, 02-77-00-00-00-01 or 027700000001)";
    case PlanProblem::PASSWORD_NOT_TEXT:
      return at + PasswordTextProblem(problem.name, problem.text);
    case PlanProblem::BAD_FIELD:
      return at + FieldProblemText(problem.field);
    case PlanProblem::URI_TOO_LONG:
      return at + UriTooLongText(problem.count);
    case PlanProblem::URI_NOT_TEXT:
      return at + UriNotTextText(problem.text);
    case PlanProblem::NEW_PASSWORD_TOO_LONG:
      return at + "new-password: a device password holds at most " + std::to_string(NEW_PASSWORD_MAX_BYTES) + " bytes";
    case PlanProblem::PASSWORD_TOO_LONG:
      return at + problem.name + ": " + std::to_string(problem.count) + " bytes; a device takes at most " +
             std::to_string(DEVICE_TEXT_MAX_BYTES);
    case PlanProblem::NOT_YES:
      return at + problem.name + " \"" + problem.cell + "\": write yes, or leave the cell empty";
    case PlanProblem::MAC_TWICE:
      return at + MacText(problem.mac) + " is planned already on line " + std::to_string(problem.other_line);
    case PlanProblem::NO_ROWS:
      return "the plan has a header but no rows";
    case PlanProblem::ADDRESS_TWICE:
      return at + "ip " + Ipv4Text(problem.ip) + " is assigned on line " + std::to_string(problem.other_line) + " too";
  }
  return at;
}

std::string SharedMacText(const DeviceRecord& record) {
  if (!record.shared_mac) return "";
  return DeviceMacText(record) + " answers from two devices, at " + record.other_ip + " and at " + record.ip +
         ": a command by MAC could reach either; give one of them another MAC";
}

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

std::string OutcomeText(CommandOutcome outcome, const std::string& what, int timeout_ms, PasswordOrigin origin) {
  const std::string hint = origin == PasswordOrigin::NONE
                               ? std::string(" (no password was given: use ") + PASSWORD_SOURCES_TEXT + ")"
                               : std::string();
  switch (outcome) {
    case CommandOutcome::ACCEPTED:
    case CommandOutcome::CONFIG_RECEIVED:
    case CommandOutcome::PASSWORD_CHANGED:
      return "";
    case CommandOutcome::REFUSED:
      return what + ": the device refused; the password is probably wrong" + hint;
    case CommandOutcome::BAD_REPLY:
      return what + ": the device's reply does not open with the password; it is probably wrong" + hint;
    case CommandOutcome::NO_REPLY:
      return what + ": no reply within " + SecondsText(timeout_ms / 1000.0) + " s";
    case CommandOutcome::NOT_SENT:
      return what + ": could not send through the device's interface";
  }
  return what;
}

std::string DifferencesText(const ConfigBlock& written, const ConfigBlock& readback,
                            const std::vector<ConfigField>& fields) {
  std::string text;
  for (ConfigField field : fields) {
    text += (text.empty() ? "" : "; ") + std::string(FieldColumn(field)) + ": wrote " + FieldText(written, field) +
            ", reads " + FieldText(readback, field);
  }
  return text;
}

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
    *message = "read-back differs: " + DifferencesText(written, result.readback, result.differing);
    return EXIT_DIFFERS;
  }
  if (result.moves && !result.seen_at_new_ip) {
    *message = "the device does not report " + result.new_ip + " in its search replies yet";
  }
  return EXIT_DONE;
}

int PasswordChangeStatus(const PasswordChangeResult& result, int timeout_ms, PasswordOrigin origin,
                         std::string* message) {
  if (!Succeeded(result.write)) {
    *message = OutcomeText(result.write, "password", timeout_ms, origin);
    return OutcomeStatus(result.write);
  }
  if (Succeeded(result.proof)) return EXIT_DONE;
  if (result.proof == CommandOutcome::NO_REPLY || result.proof == CommandOutcome::NOT_SENT) {
    *message = OutcomeText(result.proof, "read with the new password", timeout_ms, origin);
    return OutcomeStatus(result.proof);
  }
  *message = "the device acknowledged, but does not take the new password for a read";
  return EXIT_REFUSED;
}

int TransferStatus(const TransferResult& result, PasswordOrigin origin, std::string* message) {
  if (result.finished) return EXIT_DONE;
  const std::string blocks = std::to_string(result.done) + " of " + std::to_string(result.total) + " blocks";
  if (result.interrupted) {
    *message = "write-files: interrupted after " + blocks;
    return EXIT_INTERRUPTED;
  }
  if (result.refused) {
    *message = OutcomeText(CommandOutcome::REFUSED, "write-files", 0, origin);
    return EXIT_REFUSED;
  }
  *message = "write-files: the device stopped answering after " + blocks;
  return EXIT_NO_REPLY;
}

// A reboot sent without an acknowledgement may have taken place: what its device did since.
std::string PossiblyRebootedText(const RebootResult& result, const std::string& ip, int reboot_timeout_ms,
                                 const std::string& why) {
  std::string text;
  if (result.back == AwaitEnd::ANSWERED) {
    // TRANSLATORS: the first %s says why the reboot went unacknowledged ("reboot: no reply within 2 s").
    StringFormat(text, _("%s; the device may have rebooted all the same: it answered a search again after %.1f s"),
                 why.c_str(), result.gone_seconds);
  } else if (result.back == AwaitEnd::STOPPED) {
    StringFormat(text, _("%s; the device may have rebooted all the same (the wait for it was interrupted)"),
                 why.c_str());
  } else if (result.seen) {
    StringFormat(text, _("%s; the device may have rebooted all the same: it answers at %s, not at %s"), why.c_str(),
                 result.ip.c_str(), ip.c_str());
  } else {
    StringFormat(text, _("%s; the device may have rebooted all the same, and did not answer a search within %s s"),
                 why.c_str(), SecondsText(reboot_timeout_ms / 1000.0).c_str());
  }
  return text;
}

int RebootStatus(const RebootResult& result, const std::string& ip, int command_ms, int reboot_timeout_ms,
                 PasswordOrigin origin, std::string* message) {
  if (!result.acknowledged()) {
    *message = OutcomeText(result.command, "reboot", command_ms, origin);
    if (result.possibly_sent()) *message = PossiblyRebootedText(result, ip, reboot_timeout_ms, *message);
    return OutcomeStatus(result.command);
  }
  switch (result.back) {
    case AwaitEnd::ANSWERED:
      return EXIT_DONE;
    case AwaitEnd::TIMED_OUT:
      *message = "reboot: the device did not answer a search again within " + SecondsText(reboot_timeout_ms / 1000.0) +
                 " s";
      if (result.seen) *message += " at " + ip + " (it answers at " + result.ip + ")";
      return EXIT_NO_REPLY;
    case AwaitEnd::STOPPED:
      *message = "reboot: interrupted while waiting for the device to answer again";
      return EXIT_INTERRUPTED;
  }
  return EXIT_NO_REPLY;
}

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

std::vector<std::string> StepWords(const std::vector<FleetStep>& steps) {
  std::vector<std::string> words;
  for (FleetStep step : steps) words.push_back(StepWord(step));
  return words;
}

// What the table's DONE column shows: the steps, and how long a reboot took.
std::string DoneText(const RolloutRow& row) {
  std::string text;
  for (FleetStep step : row.done) {
    text += (text.empty() ? "" : ", ") + std::string(StepWord(step));
    if (step == FleetStep::REBOOT && row.reboot.gone_seconds >= 0) {
      char back[48];
      std::snprintf(back, sizeof back, " (back after %.1f s)", row.reboot.gone_seconds);
      text += back;
    }
  }
  return text;
}

VerdictReport ReportOfVerdict(const RowVerdict& verdict, const RolloutRow& row, int timeout, int reboot_timeout_ms,
                              PasswordOrigin origin) {
  using Kind = RowVerdict::Kind;
  VerdictReport report;
  auto set = [&](int status, const std::string& message) {
    report.status = status;
    report.message = message;
  };
  // The step's own sentence, from its result.
  auto step_report = [&] {
    std::string message;
    int status = EXIT_DONE;
    switch (verdict.step) {
      case FleetStep::READ:
        status = OutcomeStatus(row.read);
        message = OutcomeText(row.read, "read", timeout, origin);
        break;
      case FleetStep::CONFIG:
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
      set(EXIT_DONE, verdict.new_address_unseen
                         ? "the device does not report " + row.config.new_ip + " in its search replies yet"
                         : std::string());
      break;
    case Kind::READY:
      break;
    case Kind::NOT_FOUND:
      set(EXIT_NO_REPLY, "did not answer the search");
      break;
    case Kind::SHARED_MAC:
      set(EXIT_USAGE, SharedMacText(row.device));
      break;
    case Kind::NOT_STARTED:
      set(EXIT_INTERRUPTED, "interrupted before the row began");
      break;
    case Kind::REFUSED:
      if (verdict.refusal == RowVerdict::Refusal::PROBLEMS) {
        set(EXIT_USAGE, ConfigProblemText(row.problems[0]) + (row.problems.size() > 1 ? " (and more)" : ""));
      } else if (verdict.refusal == RowVerdict::Refusal::ADDRESS_TWICE) {
        set(EXIT_USAGE, "ip " + Ipv4Text(row.twice_ip) + " is assigned to " + MacText(row.twin) + " too");
      } else {
        set(EXIT_USAGE, "no page to write");
      }
      break;
    case Kind::WRONG_PASSWORD:
    case Kind::FAILED:
      step_report();
      break;
    case Kind::INTERRUPTED:
      if (verdict.cut_short) {
        step_report();
      } else {
        set(EXIT_INTERRUPTED, std::string("interrupted before ") + StepWord(verdict.step));
      }
      break;
    case Kind::HELD:
      if (row.held == RolloutRow::Held::ADDRESS_STILL_HELD) {
        std::string held;
        StringFormat(held, _("not written: ip %s is still reported by %s, which was not seen to move away"),
                     Ipv4Text(row.after.device_ip).c_str(), MacText(row.holder).c_str());
        set(EXIT_USAGE, held);
      } else if (row.held == RolloutRow::Held::NOT_RECORDED) {
        std::string held;
        // TRANSLATORS: %s is the step (config, uri, new-password, write-files, reboot).
        StringFormat(held, _("%s not sent: the store could not record it"), StepWord(verdict.step));
        set(EXIT_STORE, held);
      } else if (row.held == RolloutRow::Held::REBOOTS_STOPPED) {
        set(EXIT_NO_REPLY, "reboot not sent: a device rebooted before did not come back (--force reboots anyway)");
      } else {
        set(EXIT_NO_REPLY, "reboot not sent: as many devices as --jobs are still down from their reboots");
      }
      break;
  }
  report.word = verdict.kind == Kind::NOT_STARTED ? "not-started" : StatusWord(report.status);
  return report;
}
