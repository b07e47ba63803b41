// SPDX-License-Identifier: GPL-3.0-or-later
// backup: the configurations of devices read and kept in the store, up to --jobs at once: the
// devices named, or every device that answers. A read identical to the device's last snapshot is
// kept once (its time of confirmation moves on). A line per device.
#include <algorithm>

#include "cli/command_steps.h"
#include "cli/output_record.h"
#include "cli/store_output.h"
#include "cli/translation.h"

namespace {

// One device backed up.
struct BackedUp {
  std::string name;  // as named (empty: found by the search)
  int index = -1;    // in the device table; -1 when it did not answer
  CommandOutcome read = CommandOutcome::NOT_SENT;
  ConfigBlock block{};
  SnapshotId snapshot = 0;
  bool added = false;
  int status = EXIT_DONE;
  Said message;  // for people, and in English for the JSON document
};

class Backup final : public Command {
 public:
  Backup() : Command("backup", "Read devices' configurations and keep them in the store") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Arguments("DEVICE", &devices_, _("MAC|ADDRESS"),
                     _("MACs or IPv4 addresses of the devices (none: every device that answers)"));
    syntax.Number("--jobs", &jobs_, 1, 256, Formatted(_("Read at most N devices at once (default %d)"), DEFAULT_JOBS));
    syntax.Footer(_("Each device's configuration becomes a snapshot in the store ('history', 'restore --at'); a\n"
                    "configuration read as it was read before is kept once. Exit status: the highest of the\n"
                    "devices'."));
  }
  std::string Misuse(const GlobalOptions& global) const override {
    return global.no_store ? _("backup keeps what it reads in the store: --no-store leaves it nowhere to keep") : "";
  }
  // What it reads is kept: a store that cannot be written stops it before anything is sent.
  StoreUse Store() const override { return StoreUse::CHANGES; }
  int Run(const CommandContext& context) const override;

 private:
  int Find(const CommandContext& context, SearchLoop& loop, std::vector<BackedUp>* devices) const;

  std::vector<std::string> devices_;
  int jobs_ = DEFAULT_JOBS;
};

// The devices named (each by its MAC or the one device that reports an address), or every one that answers.
int Backup::Find(const CommandContext& context, SearchLoop& loop, std::vector<BackedUp>* devices) const {
  std::vector<DeviceName> names;
  for (const std::string& text : devices_) {
    DeviceName name;
    std::string error;
    if (!ParseDeviceName(text, &name, &error)) {
      Complain(context, error);
      return EXIT_USAGE;
    }
    names.push_back(name);
  }
  const bool by_mac = !names.empty() && std::all_of(names.begin(), names.end(), [](const DeviceName& name) {
    return name.kind == DeviceName::MAC;
  });
  if (by_mac) {
    std::vector<MacAddress> macs;
    for (const DeviceName& name : names) macs.push_back(name.mac);
    loop.SearchFor(macs, context.global.SearchMs());
  } else {
    for (const DeviceName& name : names) {
      if (name.kind == DeviceName::MAC) loop.Keep(name.mac);
    }
    loop.Search(context.global.SearchMs(), [] { return false; });
  }
  if (names.empty()) {
    for (int index : loop.Devices()) {
      BackedUp device;
      device.index = index;
      devices->push_back(device);
    }
    return EXIT_DONE;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    BackedUp device;
    device.name = devices_[i];
    const std::vector<int> matches = loop.Matching(names[i]);
    if (matches.size() > 1) {
      Complain(context, Formatted(P_("%zu device reports %s: name one by its MAC; nothing read",
                                     "%zu devices report %s: name one by its MAC; nothing read", matches.size()),
                                  matches.size(), Ipv4Text(names[i].ip).c_str()));
      return EXIT_USAGE;
    }
    if (matches.empty()) {
      device.status = EXIT_NO_REPLY;
      const std::string seconds = SecondsText(context.global.SearchMs() / 1000.0);
      device.message = SaidInBoth([&] { return Formatted(_("did not answer the search within %s s"), seconds.c_str()); });
    } else if (loop.device(matches[0]).shared_mac) {
      device.status = EXIT_USAGE;
      device.message = SaidInBoth([&] { return SharedMacText(loop.device(matches[0])); });
    } else {
      device.index = matches[0];
    }
    devices->push_back(device);
  }
  return EXIT_DONE;
}

int Backup::Run(const CommandContext& context) const {
  DevicePassword password;
  if (!ObtainDevicePassword(context, &password)) return EXIT_USAGE;
  SearchLoop loop;
  if (const int started = StartSearchLoop(context, loop); started != EXIT_DONE) return started;
  loop.SetPassword(password.text.text());
  loop.PrepareWorkers(jobs_);
  std::vector<BackedUp> devices;
  if (const int found = Find(context, loop, &devices); found != EXIT_DONE) return found;

  std::vector<int> indexes;
  std::vector<std::size_t> job_devices;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].index < 0) continue;
    indexes.push_back(devices[i].index);
    job_devices.push_back(i);
  }
  const int timeout = context.global.CommandMs();
  loop.RunJobs(indexes, jobs_, [&](DeviceLink& link, std::size_t job) {
    BackedUp& device = devices[job_devices[job]];
    link.Step(FleetStep::READ);
    device.read = link.ReadConfig(&device.block, timeout);
  });

  StoreWorker* store = StoreForWriting(context);
  int status = EXIT_DONE;
  std::vector<OutputRecord> records;
  for (BackedUp& device : devices) {
    const DeviceRecord* record = device.index >= 0 ? &loop.device(device.index) : nullptr;
    if (record != nullptr && !Succeeded(device.read)) {
      device.status = OutcomeStatus(device.read);
      device.message = SaidInBoth([&] { return OutcomeText(device.read, "read", timeout, password.origin); });
    } else if (record != nullptr && store != nullptr) {
      const StoreStatus kept = store->Call([&](FleetStore& s) {
        return s.AddSnapshot(record->mac, record->ip, device.block, &device.snapshot, &device.added);
      });
      if (!kept.ok()) {
        device.status = EXIT_STORE;
        device.message = SaidInBoth([&] { return StoreProblemText(kept, context.store->path()); });
      }
    }
    status = WorseStatus(status, device.status);
    OutputRecord line;
    line.Add("mac", record != nullptr ? DeviceMacText(*record) : device.name);
    line.Add("ip", record != nullptr ? record->ip : std::string());
    line.ForScripts("alias", record != nullptr ? record->alias : std::string());
    line.Add("result", StatusWord(device.status), ResultName(StatusWord(device.status)));
    line.ForScripts("status", device.status);
    if (device.snapshot != 0) {
      line.ForScripts("snapshot", device.snapshot);
      line.ForScripts("added", device.added);
      if (device.message.empty()) {
        const long long snapshot = static_cast<long long>(device.snapshot);
        device.message = SaidInBoth([&] {
          return device.added ? Formatted(_("kept as snapshot %lld"), snapshot)
                              : Formatted(_("as read before: snapshot %lld confirmed"), snapshot);
        });
      }
    }
    line.Add("message", device.message.scripts, device.message.people);
    if (device.snapshot != 0) line.ForScripts("config", ConfigJson(device.block));
    records.push_back(std::move(line));
  }
  if (context.global.json) {
    Json document = {{"devices", RecordsJson(records)}};
    document["summary"] = {{"devices", records.size()}, {"status", status}};
    context.out << JsonText(document);
  } else if (!records.empty()) {
    context.out << RecordsTable(records,
                                {{_("MAC"), "mac"}, {_("IP"), "ip"}, {_("RESULT"), "result"}, {_("MESSAGE"), "message"}});
  }
  if (devices.empty()) Complain(context, _("no device answered"));
  return status;
}

}  // namespace

std::unique_ptr<Command> BackupCommand() { return std::make_unique<Backup>(); }
