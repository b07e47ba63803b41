// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_steps.h"

#include "cli/translation.h"

#include "base/printable_text.h"

void Complain(const CommandContext& context, const std::string& text) {
  // Messages quote device texts and cells of a user's file: nothing in them reaches the terminal raw.
  context.err << "torvexa-cli: " << PrintableText(text) << "\n";
}

bool ObtainDevicePassword(const CommandContext& context, DevicePassword* password) {
  std::string error;
  std::string warning;
  const bool obtained = ObtainPassword(context.global.password_file, context.environment_password,
                                       context.terminal, &password->text, &password->origin, &error, &warning);
  if (!warning.empty()) Complain(context, "warning: " + warning);
  if (!obtained) Complain(context, "password: " + error);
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
  if (matches.empty() && loop.interrupted()) {
    Complain(context, _("interrupted during the search: nothing was sent"));
    return EXIT_INTERRUPTED;
  }
  if (matches.empty()) {
    Complain(context, "no device " + (name.kind == DeviceName::MAC ? MacText(name.mac) : "reporting " + Ipv4Text(name.ip)) +
                          " answered the search within " + SecondsText(context.global.SearchMs() / 1000.0) + " s");
    return EXIT_NO_REPLY;
  }
  if (matches.size() > 1) {
    std::string macs;
    for (int match : matches) macs += (macs.empty() ? "" : ", ") + DeviceMacText(loop.device(match));
    Complain(context, std::to_string(matches.size()) + " devices report " + Ipv4Text(name.ip) + " (" + macs +
                          "): name one by its MAC");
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

int FinishOnDevice(const CommandContext& context, Json document, int status, const std::string& message) {
  if (!message.empty()) Complain(context, message);
  if (context.global.json) {
    document["result"] = StatusWord(status);
    if (!message.empty()) document["message"] = message;
    context.out << JsonText(document);
  }
  return status;
}

int RunOneReply(const CommandContext& context, DeviceStart& start, const std::string& what,
                const std::function<CommandOutcome(DeviceLink& link, int timeout_ms)>& command,
                const std::string& done_text) {
  const int timeout = context.global.CommandMs();
  CommandOutcome outcome = CommandOutcome::NOT_SENT;
  start.loop.OnDevice(start.index, [&](DeviceLink& link) { outcome = command(link, timeout); });
  const DeviceRecord& record = start.loop.device(start.index);
  if (Succeeded(outcome) && !context.global.json) context.err << DeviceMacText(record) << ": " << done_text << "\n";
  return FinishOnDevice(context, DeviceHeader(record), OutcomeStatus(outcome),
                        OutcomeText(outcome, what, timeout, start.password.origin));
}

