// SPDX-License-Identifier: GPL-3.0-or-later
// inventory: every device the store knows, from the searches of every front end, with when its
// configuration was last read and when it was last changed. No device is contacted.
#include "cli/command_steps.h"
#include "cli/store_output.h"
#include "cli/translation.h"

namespace {

class Inventory final : public Command {
 public:
  Inventory() : Command("inventory", "List every device the store knows (no device is contacted)") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Flag("--csv", &csv_, _("A header row and one row per device"));
    syntax.Footer(_("Times are local for people; --json and --csv give them in UTC (ISO 8601), empty or null\n"
                    "when never. 'last change' is the last request that may have changed the device (not one\n"
                    "that failed or was never sent)."));
  }
  std::string Misuse(const GlobalOptions& global) const override {
    if (csv_ && global.json) return _("--csv and --json exclude each other");
    if (global.no_store) return _("inventory lists what the store holds: --no-store leaves nothing to list");
    return "";
  }
  StoreUse Store() const override { return StoreUse::QUERIES; }
  int Run(const CommandContext& context) const override;

 private:
  bool csv_ = false;
};

int Inventory::Run(const CommandContext& context) const {
  std::vector<StoredDevice> devices;
  if (StoreWorker* store = StoreForReading(context)) {
    const StoreStatus status = store->Call([&](FleetStore& s) { return s.Inventory(&devices); });
    if (!status.ok()) {
      Complain(context, StoreProblemText(status, context.store->path()));
      return EXIT_STORE;
    }
  } else if (context.store != nullptr) {
    Complain(context,
             Formatted(_("the store %s does not exist yet: nothing is recorded"), context.store->path().c_str()));
  }
  std::vector<OutputRecord> records;
  for (const StoredDevice& device : devices) records.push_back(InventoryRecord(device));
  if (context.global.json) {
    context.out << JsonText(RecordsJson(records));
  } else if (csv_) {
    context.out << RecordsCsv(records,
                              {"mac", "alias", "ip", "version", "interface", "first_seen", "last_seen", "last_snapshot",
                               "last_change"},
                              context.out_to_terminal);
  } else if (!records.empty()) {
    // TRANSLATORS: the headers of the inventory's table, in capitals.
    context.out << RecordsTable(records, {{_("MAC"), "mac"},
                                          {_("ALIAS"), "alias"},
                                          {_("IP"), "ip"},
                                          {_("VERSION"), "version"},
                                          {_("FIRST SEEN"), "first_seen"},
                                          {_("LAST SEEN"), "last_seen"},
                                          {_("LAST SNAPSHOT"), "last_snapshot"},
                                          {_("LAST CHANGE"), "last_change"}});
  }
  return EXIT_DONE;
}

}  // namespace

std::unique_ptr<Command> InventoryCommand() { return std::make_unique<Inventory>(); }
