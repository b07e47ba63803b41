// search: the devices that answer, optionally with their configurations (an exportable plan).
#include <cstring>

#include "cli/command_steps.h"
#include "cli/commands.h"

int RunSearch(const CommandContext& context) {
  const Invocation& invocation = context.invocation;
  DevicePassword password;
  if (invocation.with_config && !ObtainDevicePassword(context, &password)) return EXIT_USAGE;
  DeviceSession session;
  if (const int started = StartSession(context, session); started != EXIT_DONE) return started;
  session.SetPassword(password.text.text());

  const int wait_ms = invocation.wait_s > 0 ? static_cast<int>(invocation.wait_s * 1000) : invocation.SearchMs();
  const size_t expected = static_cast<size_t>(invocation.expect);
  session.Search(wait_ms, [&] { return expected > 0 && session.Devices().size() >= expected; });

  int status = EXIT_DONE;
  std::vector<DeviceView> views;
  for (int index : session.Devices()) {
    const DeviceRecord& record = session.device(index);
    DeviceView view;
    view.mac = DeviceMacText(record);
    view.ip = record.ip;
    view.alias = record.alias;
    view.version = DeviceVersionText(record);
    view.interface = session.InterfaceName(record.interface);
    if (invocation.with_config) {
      const Reply reply = session.ReadConfig(index, &view.config, invocation.CommandMs());
      view.has_config = reply == Reply::ACCEPTED;
      if (!view.has_config) {
        Complain(context, view.mac + ": " + ReplyText(reply, "read", invocation.CommandMs(), password.origin));
        status = WorseStatus(status, ReplyStatus(reply));
      }
    }
    views.push_back(view);
  }
  MarkSharedAddresses(views);
  SortDevices(views);

  if (invocation.json) {
    context.out << JsonText(DevicesJson(views));
  } else if (invocation.csv) {
    // A file gets the aliases exactly; a terminal must not get their controls.
    std::vector<std::string> notes;
    context.out << (invocation.with_config ? DevicesPlanCsv(views, &notes, context.out_to_terminal)
                                           : DevicesCsv(views, context.out_to_terminal));
    for (const std::string& note : notes) Complain(context, note);
  } else if (!views.empty()) {
    context.out << DevicesTable(views);
    if (invocation.with_config) {
      for (const DeviceView& view : views) {
        if (view.has_config) context.out << "\n" << view.mac << "\n" << ConfigText(view.config);
      }
    }
  }
  if (views.empty()) Complain(context, "no device answered");
  if (expected > 0 && views.size() < expected) {
    Complain(context, "only " + std::to_string(views.size()) + " of the " + std::to_string(expected) +
                          " expected devices answered");
    status = WorseStatus(status, EXIT_NO_REPLY);
  }
  return status;
}

int RunInvocation(const CommandContext& context) {
  switch (context.invocation.command) {
    case Command::SEARCH: return RunSearch(context);
    case Command::SHOW: return RunShow(context);
    case Command::SET: return RunSet(context);
    case Command::PASSWORD: return RunPassword(context);
    case Command::URI: return RunUri(context);
    case Command::REBOOT: return RunReboot(context);
    case Command::ERASE: return RunErase(context);
    case Command::WRITE_FILES: return RunWriteFiles(context);
    case Command::APPLY: return RunApply(context);
  }
  return EXIT_USAGE;
}
