// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_steps.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/printable_text.h"
#include "config/page_file.h"
#include "fleet/page_image.h"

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

int StartSession(const CommandContext& context, DeviceSession& session) {
  std::string error;
  if (session.Start(context.global.interfaces, &error)) return EXIT_DONE;
  Complain(context, error);
  return context.global.interfaces.empty() ? EXIT_NO_REPLY : EXIT_USAGE;
}

int LocateDevice(const CommandContext& context, DeviceSession& session, const std::string& text, int* index) {
  DeviceName name;
  std::string error;
  if (!ParseDeviceName(text, &name, &error)) {
    Complain(context, error);
    return EXIT_USAGE;
  }
  const std::vector<int> matches = session.Locate(name, context.global.SearchMs());
  if (matches.empty()) {
    Complain(context, "no device " + (name.kind == DeviceName::MAC ? MacText(name.mac) : "reporting " + Ipv4Text(name.ip)) +
                          " answered the search within " + SecondsText(context.global.SearchMs() / 1000.0) + " s");
    return EXIT_NO_REPLY;
  }
  if (matches.size() > 1) {
    std::string macs;
    for (int match : matches) macs += (macs.empty() ? "" : ", ") + DeviceMacText(session.device(match));
    Complain(context, std::to_string(matches.size()) + " devices report " + Ipv4Text(name.ip) + " (" + macs +
                          "): name one by its MAC");
    return EXIT_USAGE;
  }
  if (const std::string shared = SharedMacText(session.device(matches[0])); !shared.empty()) {
    Complain(context, shared);
    return EXIT_USAGE;
  }
  *index = matches[0];
  return EXIT_DONE;
}

std::string SharedMacText(const DeviceRecord& record) {
  if (!record.shared_mac) return "";
  return DeviceMacText(record) + " answers from two devices, at " + record.other_ip + " and at " + record.ip +
         ": a command by MAC could reach either; give one of them another MAC";
}

Json DeviceHeader(const DeviceRecord& record) {
  return Json{{"mac", DeviceMacText(record)}, {"ip", record.ip}, {"alias", record.alias}};
}

int RunCommand(const Command& command, const CommandContext& context) {
  if (command.needs() == CommandNeeds::NOTHING) return command.Run(context);
  int status = command.Check(context);
  if (status != EXIT_DONE) return status;
  DeviceStart start;
  if (!ObtainDevicePassword(context, &start.password)) return EXIT_USAGE;
  status = command.BeforeSearch(context, start);
  if (status != EXIT_DONE) return status;
  status = StartSession(context, start.session);
  if (status != EXIT_DONE) return status;
  start.session.SetPassword(start.password.text.text());
  if (command.SearchWholeTime()) start.session.Search(context.global.SearchMs(), [] { return false; });
  status = LocateDevice(context, start.session, command.DeviceText(), &start.index);
  if (status != EXIT_DONE) return status;
  return command.RunOnDevice(context, start);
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
  start.session.OnDevice(start.index, [&](DeviceLink& link) { outcome = command(link, timeout); });
  const DeviceRecord& record = start.session.device(start.index);
  if (Succeeded(outcome) && !context.global.json) context.err << DeviceMacText(record) << ": " << done_text << "\n";
  return FinishOnDevice(context, DeviceHeader(record), OutcomeStatus(outcome),
                        OutcomeText(outcome, what, timeout, start.password.origin));
}

int LoadPage(const CommandContext& context, const std::string& page_path, std::string* page) {
  if (!page_path.empty()) {
    // A page named on the command line must be that page: no fallback, no copy written anywhere.
    std::ifstream in(page_path, std::ios::binary);
    if (!in) {
      Complain(context, "cannot read the page " + page_path + ": " + std::strerror(errno));
      return EXIT_USAGE;
    }
    page->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      Complain(context, "cannot read the page " + page_path);
      return EXIT_USAGE;
    }
  } else {
    std::uint32_t size = 0;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> data(LoadPageData("", size), &std::free);
    if (!data) {
      Complain(context, "the built-in page is missing");
      return EXIT_USAGE;
    }
    page->assign(reinterpret_cast<const char*>(data.get()), size);
  }
  if (page->size() >= PAGE_SIZE_LIMIT) {
    Complain(context, "the page (" + std::to_string(page->size()) + " bytes) is far too large for the device's flash: " +
                          "at most " + std::to_string(LongestPageThatFits()) + " bytes fit beside the message table");
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

int PlacePage(const CommandContext& context, const std::string& page, std::shared_ptr<const FlashImage>* image) {
  PageImageResult result = PAGE_IMAGE_READY;
  *image = BuildPageImage(reinterpret_cast<const std::uint8_t*>(page.data()), static_cast<std::uint32_t>(page.size()),
                          &result);
  if (result == PAGE_IMAGE_TOO_LARGE) {
    Complain(context, "the page (" + std::to_string(page.size()) +
                          " bytes) and the message table do not fit into the device's flash image: at most " +
                          std::to_string(LongestPageThatFits()) + " bytes of page fit (--force cannot help)");
    return EXIT_USAGE;
  }
  if (result != PAGE_IMAGE_READY) {
    Complain(context, "no page to write");
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

std::string ChangesText(const ConfigBlock& before, const ConfigBlock& after) {
  std::string text;
  for (ConfigField field : DifferingFields(before, after)) {
    const bool quoted = field == ConfigField::ALIAS;
    const std::string from = FieldText(before, field);
    const std::string to = FieldText(after, field);
    text += (text.empty() ? "" : "; ") + std::string(FieldColumn(field)) + " " +
            (quoted ? "\"" + PrintableText(from) + "\"" : from) + " -> " +
            (quoted ? "\"" + PrintableText(to) + "\"" : to);
  }
  return text;
}

Json ChangesJson(const ConfigBlock& before, const ConfigBlock& after) {
  Json changes = Json::object();
  for (ConfigField field : DifferingFields(before, after)) {
    changes[FieldKey(field)] = Json{{"from", FieldJson(before, field)}, {"to", FieldJson(after, field)}};
  }
  return changes;
}

Json DifferencesJson(const ConfigBlock& written, const ConfigBlock& readback, const std::vector<ConfigField>& fields) {
  Json differences = Json::object();
  for (ConfigField field : fields) {
    differences[FieldKey(field)] = Json{{"wrote", FieldJson(written, field)}, {"read", FieldJson(readback, field)}};
  }
  return differences;
}

std::vector<KnownDevice> KnownDevices(const DeviceSession& session) {
  std::vector<KnownDevice> known;
  for (int index : session.Devices()) {
    const DeviceRecord& record = session.device(index);
    KnownDevice device;
    device.mac = record.mac;
    if (ParseIpv4(record.ip, &device.ip)) known.push_back(device);
  }
  return known;
}

