// SPDX-License-Identifier: GPL-3.0-or-later
// search: the devices that answer, optionally with their configurations (an exportable plan).
#include <unistd.h>

#include "cli/command_steps.h"
#include "cli/translation.h"
#include "fleet/device_presence.h"

namespace {

// Searches for devices, reads their configurations if asked, and prints one list as JSON, CSV or a
// table. The device indices are copied once after the search, and views and replies run parallel
// to that copy, so a position means the same device in each until the views are sorted for
// printing. A device whose configuration cannot be read does not stop the listing: it is
// complained about and its status is folded into the final one.
class Search final : public Command {
 public:
  Search() : Command("search", "List the devices that answer") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Flag("--csv", &csv_, _("A header row and one row per device"));
    syntax.Flag("--with-config", &with_config_,
                _("Also read each device's configuration; with --csv the output is a plan for 'apply'"));
    syntax.Seconds("--wait", &wait_s_, _("Keep searching (once a second) for this many seconds"));
    syntax.Number("--expect", &expect_, 1, CLI_TABLE_CAPACITY, _("Stop as soon as this many devices have answered"));
    syntax.Number("--jobs", &jobs_, 1, 256,
                  Formatted(_("With --with-config, read up to N devices at once (default %d)"), DEFAULT_JOBS));
    syntax.Footer(_("Devices that report the same IP are marked. Without --wait the search lasts --timeout."));
  }

  std::string Misuse(const GlobalOptions& global) const override {
    return csv_ && global.json ? _("--csv and --json exclude each other") : "";
  }
  StoreUse Store() const override { return StoreUse::RECORDS; }

  int Run(const CommandContext& context) const override;

 private:
  bool csv_ = false;
  bool with_config_ = false;
  double wait_s_ = 0;  // 0 when not given
  int expect_ = 0;     // 0 when not given
  int jobs_ = DEFAULT_JOBS;
};

int Search::Run(const CommandContext& context) const {
  const GlobalOptions& global = context.global;
  DevicePassword password;
  // Asked for before the loop is started, so a password that cannot be had ends the command
  // without a search.
  if (with_config_ && !ObtainDevicePassword(context, &password)) return EXIT_USAGE;
  SearchLoop loop;
  if (const int started = StartSearchLoop(context, loop); started != EXIT_DONE) return started;
  loop.SetPassword(password.text.text());

  // Seconds become whole milliseconds, with the rest cut off: --wait 2.5 gives 2500. At 0, meaning
  // not given, SearchMs decides.
  const int wait_ms = wait_s_ > 0 ? static_cast<int>(wait_s_ * 1000) : global.SearchMs();
  const size_t expected = static_cast<size_t>(expect_);
  // Without --expect, expected is 0 and the predicate never ends the search early; with --expect 3
  // it does so once the loop lists three devices.
  loop.Search(wait_ms, [&] { return expected > 0 && loop.Devices().size() >= expected; });

  int status = EXIT_DONE;
  const std::vector<int> devices = loop.Devices();
  std::vector<DeviceView> views(devices.size());
  std::vector<CommandOutcome> replies(devices.size(), CommandOutcome::NOT_SENT);
  if (with_config_) {
    // Read at once, as many as --jobs, with the reads' progress on a terminal.
    std::vector<std::string> labels;
    for (int index : devices) labels.push_back(DeviceMacText(loop.device(index)));
    RunDisplay shown(std::move(labels), 0, context.err, STDERR_FILENO, context.progress_to_terminal);
    // Several reads may run at once, but each job writes only its own slots of replies and views.
    // Both vectors already have their final size, so no slot moves under a running job.
    loop.RunJobs(
        devices, jobs_,
        [&](DeviceLink& link, std::size_t job) {
          link.Step(FleetStep::READ);
          replies[job] = link.ReadConfig(&views[job].config, global.CommandMs());
        },
        &shown);
  }
  for (std::size_t job = 0; job < devices.size(); ++job) {
    const DeviceRecord& record = loop.device(devices[job]);
    DeviceView& view = views[job];
    view.mac = DeviceMacText(record);
    view.ip = record.ip;
    view.alias = record.alias;
    view.version = DeviceVersionText(record);
    view.interface = loop.InterfaceName(record.interface);
    view.shared_mac = record.shared_mac;
    view.other_ip = record.other_ip;
    if (with_config_) {
      const CommandOutcome reply = replies[job];
      view.has_config = Succeeded(reply);
      // Kept only after a successful read, since otherwise view.config holds nothing the device
      // said. The device stays in the list either way, with has_config telling the two cases
      // apart.
      if (view.has_config) KeepSnapshot(StoreForWriting(context), record.mac, record.ip, view.config);
      if (!view.has_config) {
        const std::string why = OutcomeText(reply, "read", global.CommandMs(), password.origin);
        Complain(context, Formatted(_("%s: %s"), view.mac.c_str(), why.c_str()));
        status = WorseStatus(status, OutcomeStatus(reply));
      }
    }
  }
  // Every device listed answered this search: those that report one address clash.
  std::vector<DeviceRecord> listed;
  // Copied into one array because DevicePresences takes a pointer and a count. The copies keep the
  // order of devices, so presence can be matched to views by position.
  for (int index : devices) listed.push_back(loop.device(index));
  const std::vector<DevicePresence> presence = DevicePresences(listed.data(), static_cast<int>(listed.size()), 0);
  for (std::size_t job = 0; job < views.size(); ++job) views[job].shared_ip = presence[job].presence == Presence::CLASH;
  // Must come after all matching by position: from here on views no longer line up with devices,
  // replies or presence.
  SortDevices(views);

  if (global.json) {
    context.out << JsonText(DevicesJson(views));
  } else if (csv_) {
    // A file gets the aliases exactly; a terminal must not get their controls.
    std::vector<std::string> notes;
    // Only the plan form fills notes; they go to Complain below and so stay out of the CSV rows.
    context.out << (with_config_ ? DevicesPlanCsv(views, &notes, context.out_to_terminal)
                                 : DevicesCsv(views, context.out_to_terminal));
    for (const std::string& note : notes) Complain(context, note);
  } else if (!views.empty()) {
    context.out << DevicesTable(views);
    if (with_config_) {
      for (const DeviceView& view : views) {
        if (view.has_config) context.out << "\n" << view.mac << "\n" << ConfigText(view.config);
      }
    }
  }
  // An empty list is reported but does not change the status by itself; the two checks below can.
  if (views.empty()) Complain(context, _("no device answered"));
  // A device left out is a device not listed: never a silent success.
  if (const std::size_t left_out = loop.devices_left_out(); left_out > 0) {
    // TRANSLATORS: the table's size, then how many more devices answered ("more" standing for "more
    // devices", also after 1).
    Complain(context, Formatted(P_("the device table is full (%d devices): %zu more that answered are not listed",
                                   "the device table is full (%d devices): %zu more that answered are not listed",
                                   left_out),
                                CLI_TABLE_CAPACITY, left_out));
    status = WorseStatus(status, EXIT_NO_REPLY);
  }
  // Too few answers count as a failure although the list was printed: 3 devices with --expect 5
  // bring in EXIT_NO_REPLY. More devices than expected are accepted.
  if (expected > 0 && views.size() < expected) {
    Complain(context, Formatted(P_("only %zu of the %zu expected device answered",
                                   "only %zu of the %zu expected devices answered", expected),
                                views.size(), expected));
    status = WorseStatus(status, EXIT_NO_REPLY);
  }
  return status;
}

}  // namespace

std::unique_ptr<Command> SearchCommand() { return std::make_unique<Search>(); }
