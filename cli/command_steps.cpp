// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_steps.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/printable_text.h"
#include "config/message_catalogue.h"
#include "config/page_file.h"
#include "cli/guard_rails.h"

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

int ReplyStatus(Reply reply) {
  switch (reply) {
    case Reply::ACCEPTED: return EXIT_DONE;
    case Reply::REFUSED:
    case Reply::BAD_REPLY: return EXIT_REFUSED;
    case Reply::NO_REPLY:
    case Reply::NOT_SENT: return EXIT_NO_REPLY;
  }
  return EXIT_NO_REPLY;
}

std::string ReplyText(Reply reply, const std::string& what, int timeout_ms, PasswordOrigin origin) {
  const std::string hint = origin == PasswordOrigin::NONE
                               ? std::string(" (no password was given: use ") + PASSWORD_SOURCES_TEXT + ")"
                               : std::string();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", timeout_ms / 1000.0);
  switch (reply) {
    case Reply::ACCEPTED: return "";
    case Reply::REFUSED: return what + ": the device refused; the password is probably wrong" + hint;
    case Reply::BAD_REPLY: return what + ": the device's reply does not open with the password; it is probably wrong" + hint;
    case Reply::NO_REPLY: return what + ": no reply within " + seconds + " s";
    case Reply::NOT_SENT: return what + ": could not send through the device's interface";
  }
  return what;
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
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", context.global.SearchMs() / 1000.0);
    Complain(context, "no device " + (name.kind == DeviceName::MAC ? MacText(name.mac) : "reporting " + Ipv4Text(name.ip)) +
                          " answered the search within " + seconds + " s");
    return EXIT_NO_REPLY;
  }
  if (matches.size() > 1) {
    std::string macs;
    for (int match : matches) macs += (macs.empty() ? "" : ", ") + DeviceMacText(session.device(match));
    Complain(context, std::to_string(matches.size()) + " devices report " + Ipv4Text(name.ip) + " (" + macs +
                          "): name one by its MAC");
    return EXIT_USAGE;
  }
  *index = matches[0];
  return EXIT_DONE;
}

Json DeviceHeader(const DeviceRecord& record) {
  return Json{{"mac", DeviceMacText(record)}, {"ip", record.ip}, {"alias", record.alias}};
}

int StartOnDevice(const CommandContext& context, const std::string& device, DeviceStart* start,
                  bool needs_full_search) {
  if (!ObtainDevicePassword(context, &start->password)) return EXIT_USAGE;
  if (const int started = StartSession(context, start->session); started != EXIT_DONE) return started;
  start->session.SetPassword(start->password.text.text());
  if (needs_full_search) start->session.Search(context.global.SearchMs(), [] { return false; });
  return LocateDevice(context, start->session, device, &start->index);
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
                const std::function<Reply(DeviceLink& link, int timeout_ms)>& command, const std::string& done_text) {
  const int timeout = context.global.CommandMs();
  Reply reply = Reply::NOT_SENT;
  start.session.OnDevice(start.index, [&](DeviceLink& link) { reply = command(link, timeout); });
  const DeviceRecord& record = start.session.device(start.index);
  if (reply == Reply::ACCEPTED && !context.global.json) context.err << DeviceMacText(record) << ": " << done_text << "\n";
  return FinishOnDevice(context, DeviceHeader(record), ReplyStatus(reply),
                        ReplyText(reply, what, timeout, start.password.origin));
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
    Complain(context, "the page is far too large for the device's flash");
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

int PlacePage(const CommandContext& context, FlashImage& image, const std::string& page) {
  image.ClearImage();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  std::vector<std::uint8_t> catalogue(CATALOGUE_BLOB_LIMIT + 1);
  const PageImageResult result = PlacePageFiles(
      [&image](int file, std::uint32_t& at, const std::uint8_t* bytes, std::uint32_t length, bool terminator) {
        return image.PlaceFile(file, at, bytes, length, terminator);
      },
      cursor, reinterpret_cast<const std::uint8_t*>(page.data()), static_cast<std::uint32_t>(page.size()),
      catalogue.data(), static_cast<std::uint32_t>(catalogue.size()));
  if (result == PAGE_IMAGE_TOO_LARGE) {
    Complain(context, "the page (" + std::to_string(page.size()) +
                          " bytes) and the message table do not fit into the device's flash image; "
                          "a shorter page is needed (--force cannot help)");
    return EXIT_USAGE;
  }
  if (result != PAGE_IMAGE_READY) {
    Complain(context, "no page to write");
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

int TransferStatus(const TransferReport& report, PasswordOrigin origin, std::string* message) {
  if (report.finished) return EXIT_DONE;
  const std::string blocks = std::to_string(report.done) + " of " + std::to_string(report.total) + " blocks";
  if (report.interrupted) {
    *message = "write-files: interrupted after " + blocks;
    return EXIT_INTERRUPTED;
  }
  if (report.refused) {
    *message = ReplyText(Reply::REFUSED, "write-files", 0, origin);
    return EXIT_REFUSED;
  }
  *message = "write-files: the device stopped answering after " + blocks;
  return EXIT_NO_REPLY;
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

std::string DifferencesText(const ConfigBlock& written, const ConfigBlock& readback,
                            const std::vector<ConfigField>& fields) {
  std::string text;
  for (ConfigField field : fields) {
    text += (text.empty() ? "" : "; ") + std::string(FieldColumn(field)) + ": wrote " + FieldText(written, field) +
            ", reads " + FieldText(readback, field);
  }
  return text;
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
    std::memcpy(device.mac.data(), record.mac, 6);
    std::string ignored;
    if (ParseIpv4(record.ip, &device.ip, &ignored)) known.push_back(device);
  }
  return known;
}

WriteOutcome WriteAndVerify(DeviceLink& link, const ConfigBlock& before, const ConfigBlock& after,
                            const GlobalOptions& global, PasswordOrigin origin) {
  WriteOutcome outcome;
  const int timeout = global.CommandMs();
  const Reply written = link.WriteConfig(after, timeout);
  if (written != Reply::ACCEPTED) {
    outcome.status = ReplyStatus(written);
    outcome.message = ReplyText(written, "write", timeout, origin);
    return outcome;
  }
  if (std::memcmp(before.device_ip, after.device_ip, 4) != 0) {
    const std::string ip = Ipv4Text(after.device_ip);
    // Commands go by MAC, so the read-back works either way; the search shows where the device is now.
    const auto now = DeviceLink::Clock::now();
    const AwaitResult moved = link.AwaitAnswer(ip, now, now + std::chrono::milliseconds(global.SearchMs()));
    if (moved.end == AwaitEnd::TIMED_OUT) {
      outcome.message = "the device does not report " + ip + " in its search replies yet";
    }
  }
  const Reply read = link.ReadConfig(&outcome.readback, timeout);
  if (read != Reply::ACCEPTED) {
    outcome.status = ReplyStatus(read);
    outcome.message = ReplyText(read, "read-back", timeout, origin);
    return outcome;
  }
  outcome.read_back = true;
  outcome.differing = DifferingFields(after, outcome.readback);
  if (!outcome.differing.empty()) {
    outcome.status = EXIT_DIFFERS;
    outcome.message = "read-back differs: " + DifferencesText(after, outcome.readback, outcome.differing);
  }
  return outcome;
}

int ChangePassword(DeviceLink& link, const std::string& new_password, int timeout_ms, PasswordOrigin origin,
                   std::string* message) {
  const Reply written = link.WritePassword(new_password, timeout_ms);
  if (written != Reply::ACCEPTED) {
    *message = ReplyText(written, "password", timeout_ms, origin);
    return ReplyStatus(written);
  }
  link.SetPassword(new_password);
  ConfigBlock proof;
  const Reply read = link.ReadConfig(&proof, timeout_ms);
  if (read == Reply::ACCEPTED) return EXIT_DONE;
  if (read == Reply::NO_REPLY || read == Reply::NOT_SENT) {
    *message = ReplyText(read, "read with the new password", timeout_ms, origin);
    return ReplyStatus(read);
  }
  *message = "the device acknowledged, but does not take the new password for a read";
  return EXIT_REFUSED;
}

RebootOutcome RebootAndReturn(DeviceLink& link, const std::string& ip, int command_ms, int reboot_timeout_ms,
                              PasswordOrigin origin) {
  RebootOutcome outcome;
  link.Step("reboot");
  const Reply reply = link.Reboot(command_ms);
  if (reply != Reply::ACCEPTED) {
    outcome.status = ReplyStatus(reply);
    outcome.message = ReplyText(reply, "reboot", command_ms, origin);
    return outcome;
  }
  const std::int64_t acknowledged_us = MonotonicMicroseconds();
  const auto acknowledged = DeviceLink::Clock::now();
  link.Step("rebooting");
  const AwaitResult back = link.AwaitAnswer(ip, acknowledged + std::chrono::milliseconds(REBOOT_SETTLE_MS),
                                            acknowledged + std::chrono::milliseconds(reboot_timeout_ms));
  switch (back.end) {
    case AwaitEnd::ANSWERED:
      outcome.gone_seconds = static_cast<double>(back.answer.at_us - acknowledged_us) / 1e6;
      outcome.ip = back.answer.ip;
      break;
    case AwaitEnd::TIMED_OUT: {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", reboot_timeout_ms / 1000.0);
      outcome.status = EXIT_NO_REPLY;
      outcome.message = "reboot: the device did not answer a search again within " + std::string(seconds) + " s";
      if (back.seen) outcome.message += " at " + ip + " (it answers at " + back.answer.ip + ")";
      break;
    }
    case AwaitEnd::STOPPED:
      outcome.status = EXIT_INTERRUPTED;
      outcome.message = "reboot: interrupted while waiting for the device to answer again";
      break;
  }
  return outcome;
}

ProgressBar::ProgressBar(const CommandContext& context, bool enabled)
    : context_(context), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::Show(int done, int total) {
  if (!enabled_ || total <= 0) return;
  constexpr int WIDTH = 30;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? done / elapsed : 0;
  const int filled = done * WIDTH / total;
  const long left = rate > 0 ? std::lround((total - done) / rate) : 0;
  char line[160];
  std::snprintf(line, sizeof line, "\r[%s%s] %3d%%  %6.0f blocks/s  %d:%02d left ",
                std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(WIDTH - filled), '-').c_str(), done * 100 / total, rate,
                static_cast<int>(left / 60), static_cast<int>(left % 60));
  context_.err << line << std::flush;
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (drawn_) context_.err << "\n";
  drawn_ = false;
}

const char* StatusWord(int status) {
  switch (status) {
    case EXIT_DONE: return "ok";
    case EXIT_REFUSED: return "refused";
    case EXIT_USAGE: return "invalid";
    case EXIT_NO_REPLY: return "no-reply";
    case EXIT_DIFFERS: return "differs";
    case EXIT_INTERRUPTED: return "interrupted";
  }
  return "failed";
}
