// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_steps.h"

#include "base/printable_text.h"
#include "cli/translation.h"

void Complain(const CommandContext& context, const std::string& text) {
  // Messages quote device texts and cells of a user's file: nothing in them reaches the terminal raw.
  context.err << "torvexa-cli: " << PrintableText(text) << "\n";
}

bool ObtainDevicePassword(const CommandContext& context, DevicePassword* password) {
  std::string error;
  std::string warning;
  const bool obtained = ObtainPassword(context.global.password_file, context.environment_password,
                                       context.terminal, &password->text, &password->origin, &error, &warning);
  if (!warning.empty()) Complain(context, WarningText(warning));
  // TRANSLATORS: why the device password cannot be had.
  if (!obtained) Complain(context, Formatted(_("password: %s"), error.c_str()));
  return obtained;
}

int StartSearchLoop(const CommandContext& context, SearchLoop& loop) {
  std::string error;
  if (loop.Start(context.global.interfaces, &error)) return EXIT_DONE;
  Complain(context, error);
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
  if (matches.empty()) {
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

int RunOneReply(const CommandContext& context, DeviceStart& start, const std::function<std::string()>& what,
                const std::function<CommandOutcome(DeviceLink& link, int timeout_ms)>& command,
                const std::string& done_text) {
  const int timeout = context.global.CommandMs();
  CommandOutcome outcome = CommandOutcome::NOT_SENT;
  start.loop.OnDevice(start.index, [&](DeviceLink& link) { outcome = command(link, timeout); });
  const DeviceRecord& record = start.loop.device(start.index);
  if (Succeeded(outcome) && !context.global.json) context.err << DeviceSaysText(record, done_text) << "\n";
  return FinishOnDevice(context, DeviceHeader(record), OutcomeStatus(outcome), SaidInBoth([&] {
                          return OutcomeText(outcome, what(), timeout, start.password.origin);
                        }));
}

