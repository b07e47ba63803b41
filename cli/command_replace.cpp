// SPDX-License-Identifier: GPL-3.0-or-later
// replace: a new unit given the configuration the store last read from the unit it replaces (alias,
// ip, port, mask, gateway, mode, target-ip, target-port) and the URI last written to it, written as
// apply writes a row; optionally a new password, the page and the message table, and a reboot.
// Refused while the old unit still answers (the two would share an address) unless --force, and when
// the store has no configuration of it. Journaled on both MACs.
#include "cli/command_steps.h"
#include "cli/page_source.h"
#include "cli/store_output.h"
#include "cli/translation.h"

namespace {

// Gives one unit the stored settings of another by building a single rollout row from them. The
// command line and the page are checked first, then the new password and the old unit's
// configuration and URI are fetched, and only then is the network searched. The results of these
// steps wait in the mutable members until RunOnDevice, which refuses or fills the row, runs it as
// a rollout with its own journal steps and reports the outcome.
class Replace final : public Command {
 public:
  Replace()
      : Command("replace", "Give a new unit the stored configuration of the unit it replaces",
                CommandNeeds::PASSWORD_AND_DEVICE) {}

  void Define(CommandSyntax& syntax) override {
    // The parser fills arguments in the order they are declared: the first word is the old unit,
    // the second the new one. Swapping these two calls would turn the replacement around.
    syntax.Argument("OLD-MAC", &old_text_, _("MAC"), _("The unit replaced, by its MAC"));
    syntax.Argument("NEW-DEVICE", &new_device_, _("MAC|ADDRESS"),
                    _("The new unit, by its MAC or the address it reports"));
    syntax.Flag("--dry-run", &dry_run_, _("Show what the new unit would be given; write nothing"));
    // One flag for several objections: it is passed to the loading of the page, lifts the refusal
    // while the old unit answers, and goes into the row for the rollout.
    syntax.Flag("--force", &force_, _("Write even while the old unit answers, or a guard rail objects"));
    syntax.Option("--new-password-file", &new_password_file_, _("FILE"),
                  _("Also set this device password (first line of FILE) and prove it with a read"));
    syntax.Flag("--write-files", &write_files_, _("Also write the web page and the message table"));
    syntax.Option("--page", &page_, _("FILE"), _("The page for --write-files (default: the built-in page)"));
    syntax.Flag("--reboot", &reboot_, _("Reboot the new unit at the end and wait until it answers again"));
    syntax.Footer(_("The new unit gets the old unit's last configuration in the store and the URI last written to\n"
                    "it that it acknowledged, then the new password, the files and the reboot, in that order. The\n"
                    "device password (--password-file, TORVEXA_PASSWORD, the prompt) is the new unit's current\n"
                    "one. Refused while the old unit answers the search, unless --force."));
  }
  // Asked at the end of parsing, when all options have their values. An empty text lets the
  // command go on; any other is printed and ends it with the usage status.
  std::string Misuse(const GlobalOptions& global) const override {
    if (global.no_store) return _("replace takes the old unit's configuration from the store: --no-store leaves none");
    if (!page_.empty() && !write_files_) return _("--page goes with --write-files");
    return "";
  }
  // The device to be found is the new unit; the old one is only looked up by its MAC among the
  // devices the search found.
  const std::string& DeviceText() const override { return new_device_; }
  StoreUse Store() const override { return dry_run_ ? StoreUse::QUERIES : StoreUse::CHANGES; }
  int Check(const CommandContext& context) const override;
  int BeforeSearch(const CommandContext& context, DeviceStart& start) const override;
  // The old unit must be seen not to answer, and the address it gives checked against every device.
  bool SearchWholeTime() const override { return true; }
  int RunOnDevice(const CommandContext& context, DeviceStart& start) const override;

 private:
  std::string old_text_;
  std::string new_device_;
  bool dry_run_ = false;
  bool force_ = false;
  std::string new_password_file_;
  bool write_files_ = false;
  std::string page_;
  bool reboot_ = false;
  // Once checked.
  mutable MacAddress old_{};
  // Mutable because the steps that fill these members are const: Check sets old_, page_text_ and
  // image_, BeforeSearch sets old_config_, has_uri_ and uri_.
  mutable std::string page_text_;
  mutable std::shared_ptr<const FlashImage> image_;
  mutable Snapshot old_config_;
  mutable bool has_uri_ = false;
  mutable std::string uri_;
};

// Must run before BeforeSearch, which asks the store by the MAC parsed here.
int Replace::Check(const CommandContext& context) const {
  if (!ParseMac(old_text_, &old_)) {
    Complain(context, Formatted(_("OLD-MAC: \"%s\" is no MAC (02:77:00:00:00:01, 02-77-00-00-00-01 or "
                                  "027700000001)"),
                                old_text_.c_str()));
    return EXIT_USAGE;
  }
  // Without --write-files the page text stays empty and the image null, and both are handed on
  // like that.
  if (!write_files_) return EXIT_DONE;
  int status = LoadPage(context, page_, force_, &page_text_);
  if (status == EXIT_DONE) status = PlacePage(context, page_text_, &image_);
  return status;
}

// What the store has of the old unit, before anything is sent.
int Replace::BeforeSearch(const CommandContext& context, DeviceStart& start) const {
  // No prompt stands in for a missing option here: without --new-password-file the row is marked
  // as having no new password.
  if (!new_password_file_.empty()) {
    std::string error;
    std::string warning;
    const bool obtained =
        ObtainNewPassword(new_password_file_, context.terminal, &start.new_password, &error, &warning);
    if (!warning.empty()) Complain(context, WarningText(warning));
    if (!obtained) {
      Complain(context, Formatted(_("new password: %s"), error.c_str()));
      return EXIT_USAGE;
    }
  }
  bool found = false;
  StoreWorker* store = StoreForReading(context);
  const StoreStatus status = store == nullptr ? StoreStatus() : store->Call([&](FleetStore& s) {
    // The largest possible time as the limit makes the newest snapshot the one found. The URI is
    // asked for only after this read succeeded, so the status returned is that of the first
    // failure.
    StoreStatus read = s.SnapshotAt(old_, std::numeric_limits<std::int64_t>::max(), &old_config_, &found);
    if (read.ok()) read = s.LastUri(old_, &uri_, &has_uri_);
    return read;
  });
  if (!status.ok()) {
    Complain(context, StoreProblemText(status, context.store->path()));
    return EXIT_STORE;
  }
  // A missing configuration ends the command, while a missing URI does not: has_uri_ then tells
  // the row and the document to leave it out.
  if (!found) {
    Complain(context, Formatted(_("the store has no configuration of %s: nothing to give the new unit (nothing "
                                  "sent)"),
                                MacText(old_).c_str()));
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

int Replace::RunOnDevice(const CommandContext& context, DeviceStart& start) const {
  const DeviceRecord& record = start.loop.device(start.index);
  Json document = DeviceHeader(record);
  document["replaces"] = MacText(old_);
  // The document is filled before the refusals below, so that they too show which configuration
  // was meant.
  document["snapshot"] = SnapshotRecord(old_config_).ToJson();
  if (has_uri_) document["uri"] = uri_;
  // Compared by MAC because the new unit may have been named by its address: with OLD-MAC
  // 02:77:00:00:00:01 and the address that same unit reports, both arguments mean one device.
  // --force does not lift this.
  if (record.mac == old_) {
    return FinishOnDevice(context, document, EXIT_USAGE,
                          SaidInBoth([] { return std::string(_("the new unit is the old one: nothing to replace")); }));
  }
  const int old_index = start.loop.FindMac(old_);
  // Index 0 is a device like the others; only a negative index means that the old unit was not
  // found.
  if (old_index >= 0) {
    const std::string old_mac = MacText(old_);
    const char* at = start.loop.device(old_index).ip.c_str();
    // TRANSLATORS: the old unit's MAC and the address it answers at.
    Complain(context, force_ ? Formatted(_("%s still answers the search (at %s): the two would share an address "
                                           "(forced)"),
                                         old_mac.c_str(), at)
                             : Formatted(_("%s still answers the search (at %s): the two would share an address"),
                                         old_mac.c_str(), at));
    // A dry run is refused here as well. With --force the message above was only a warning and the
    // work goes on.
    if (!force_) {
      return FinishOnDevice(context, document, EXIT_USAGE,
                            SaidInBoth([] { return std::string(_("nothing written (--force writes anyway)")); }));
    }
  }

  OneRow one;
  one.row.line = 1;
  one.row.mac = record.mac;
  one.row.changes = FieldsOf(old_config_.block);
  one.row.has_uri = has_uri_;
  one.row.uri = uri_;
  one.row.has_new_password = !new_password_file_.empty();
  // The passwords are moved, not copied, into the row and the rollout: start must not be asked for
  // them afterwards. The origin of the device password stays behind in start and is still read for
  // the final message.
  one.row.new_password = std::move(start.new_password);
  one.row.write_files = write_files_;
  one.row.reboot = reboot_;
  one.password = std::move(start.password.text);
  one.goal = dry_run_ ? RolloutGoal::DRY_RUN : RolloutGoal::WRITE;
  one.force = force_;
  one.image = image_;
  // A dry run gets a journal without a command run, in keeping with Store(), which asks only for
  // queries then.
  RunJournal journal = dry_run_ ? RunJournal(StoreForWriting(context))
                                : RunJournal(StoreForWriting(context), CommandRun(context, "replace"));
  // The reboot wait is read from the row's settings here, before they are moved into RunOneRow.
  // The old unit and the page must also be set on the steps before that call.
  RolloutJournal steps(journal, 1, one.reboot_timeout_ms);
  steps.ReplaceOn(0, old_, old_config_.answered_from);
  steps.SetPage(page_text_);
  const std::unique_ptr<Rollout> rollout = RunOneRow(context, start.loop, std::move(one), steps);
  // The plan is dereferenced only for a row that was read. If no steps are planned, the document
  // has no "then" at all.
  if (dry_run_ && rollout->rows()[0].was_read()) {
    const std::vector<std::string> then = StepWords(PlannedSteps(*rollout->rows()[0].plan));
    if (!then.empty()) document["then"] = then;
  }
  const std::string old_mac = MacText(old_);
  return FinishOneRow(
      context, *rollout, document,
      [&](const std::string& mac, const std::string& changes) {
        // TRANSLATORS: the new unit's MAC, the old unit's, then what the new one would get ("port 80 -> 8080").
        return Formatted(_("%s: the configuration of %s would give it: %s"), mac.c_str(), old_mac.c_str(),
                         changes.c_str());
      },
      [&](const std::string& mac, const std::string& changes) {
        // TRANSLATORS: the new unit's MAC, the fields changed, then the old unit's MAC.
        return Formatted(_("%s: %s; given the configuration of %s, written and read back"), mac.c_str(),
                         changes.c_str(), old_mac.c_str());
      },
      start.password.origin);
}

}  // namespace

// The parser keeps the addresses of the command's members from Define on, so the object has to
// stay in place until the command has run; owning it by pointer allows the table to move the
// pointer without moving the object.
std::unique_ptr<Command> ReplaceCommand() { return std::make_unique<Replace>(); }
