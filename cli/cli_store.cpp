// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_store.h"

#include <cstring>
#include <utility>

#include "cli/command.h"
#include "cli/command_steps.h"
#include "cli/translation.h"

// Decides which store a command gets and what a store failure means for its exit status. Open
// resolves the path, starts a worker and waits until its open has ended; the same failure is a
// warning for a command that records and a stop for one that changes devices or queries. Finish
// flushes that worker and reads its failure count, so it belongs after the last write is handed
// over. The two share changes_, which turns lost writes from a warning into an error. FrontEndOf
// takes an exact "ansible"; a null variable or other text means the command line.
FrontEnd FrontEndOf(const char* variable) {
  return variable != nullptr && std::strcmp(variable, "ansible") == 0 ? FrontEnd::ANSIBLE : FrontEnd::CLI;
}

std::string StoreProblemText(const StoreStatus& status, const std::string& path) {
  const char* file = path.c_str();
  switch (status.error) {
    case StoreError::NONE:
      break;
    case StoreError::ABSENT:
      return Formatted(_("the store %s does not exist yet"), file);
    // A system error number, when there is one, gives the reason through strerror; at zero the
    // status's own detail stands in.
    case StoreError::CANNOT_OPEN:
      // TRANSLATORS: the last %s is the system's reason ("No such file or directory").
      return Formatted(_("the store %s cannot be opened: %s"), file,
                       status.system_errno != 0 ? std::strerror(status.system_errno) : status.detail.c_str());
    case StoreError::NOT_A_DATABASE:
      return Formatted(_("the store %s is not a database"), file);
    case StoreError::NOT_A_STORE:
      return Formatted(_("%s is another program's database, not a store of this one: left as it is"), file);
    case StoreError::READ_ONLY:
      return Formatted(_("the store %s cannot be written (read-only)"), file);
    case StoreError::FULL:
      return Formatted(_("the store %s cannot grow: its disk is full"), file);
    case StoreError::NEWER_SCHEMA:
      return Formatted(_("the store %s was written by a newer version of this program (schema %d; this one knows "
                         "%d): left as it is"),
                       file, status.schema_version, STORE_SCHEMA_VERSION);
    case StoreError::OLDER_SCHEMA:
      return Formatted(_("the store %s has an older schema (%d)"), file, status.schema_version);
    case StoreError::BUSY:
      return Formatted(_("the store %s stayed locked by other programs for too long"), file);
    case StoreError::CORRUPT:
      return Formatted(_("the store %s is damaged"), file);
    case StoreError::INVALID:
    case StoreError::FAILED:
      // TRANSLATORS: the last %s is SQLite's own message, in English.
      return Formatted(_("the store %s failed: %s"), file, status.detail.c_str());
  }
  // Reached for NONE, so a status without an error gives an empty sentence.
  return std::string();
}

// global_ is a reference, so the options must outlive this object. Nothing is opened here: a
// command that does not call Open touches no file.
CliStore::CliStore(const GlobalOptions& global, FrontEnd front_end, StoreEnvironment environment)
    : global_(global), origin_(ThisProcessOrigin(front_end)), environment_(std::move(environment)) {}

CliStore::~CliStore() = default;

int CliStore::Open(const CommandContext& context, StoreUse use) {
  // Returns before tried_ is set and leaves worker_ null, which Finish takes as nothing to flush
  // or report.
  if (use == StoreUse::NONE || global_.no_store) return EXIT_DONE;
  // Set ahead of the tried_ check and kept once true, so a later CHANGES call counts even when an
  // earlier RECORDS call opened the store.
  changes_ = changes_ || use == StoreUse::CHANGES;
  if (tried_) {
    // The store is not tried again. After a failed RECORDS open, another RECORDS call goes on
    // quietly, because the warning was said already, while a CHANGES call stops here before it
    // sends.
    if (worker_ != nullptr || use == StoreUse::RECORDS || use == StoreUse::QUERIES) return EXIT_DONE;
    Complain(context, _("nothing sent (--no-store changes devices without recording them)"));
    return EXIT_STORE;
  }
  tried_ = true;
  if (!ResolveStorePath(global_.store, environment_, &path_)) {
    if (use == StoreUse::RECORDS) {
      Complain(context, _("warning: no store: there is no home folder to keep it in (--store FILE names one); "
                          "nothing is recorded"));
      return EXIT_DONE;
    }
    Complain(context, _("no store: there is no home folder to keep it in (--store FILE names one)"));
    if (use == StoreUse::CHANGES) {
      Complain(context, _("nothing sent (--no-store changes devices without recording them)"));
    }
    return EXIT_STORE;
  }
  const StoreAccess access = use == StoreUse::QUERIES ? StoreAccess::READ : StoreAccess::WRITE;
  worker_ = std::make_unique<StoreWorker>(path_, access);
  StoreStatus status = worker_->WaitOpened();
  writable_ = access == StoreAccess::WRITE;
  if (status.error == StoreError::OLDER_SCHEMA) {
    // Read once it is this program's: opened for writing, it is migrated.
    worker_ = std::make_unique<StoreWorker>(path_, StoreAccess::WRITE);
    status = worker_->WaitOpened();
    writable_ = true;
  }
  if (status.ok()) return EXIT_DONE;
  // With the worker gone, worker() is null and Finish hands its status back unchanged. A query of
  // an absent store then ends as EXIT_DONE without a word, since that store counts as empty.
  worker_.reset();
  if (use == StoreUse::QUERIES && status.error == StoreError::ABSENT) return EXIT_DONE;
  const std::string text = StoreProblemText(status, path_);
  switch (use) {
    case StoreUse::RECORDS:
      // TRANSLATORS: %s says why the store cannot be used ("the store F is not a database").
      Complain(context, Formatted(_("warning: %s; nothing is recorded"), text.c_str()));
      return EXIT_DONE;
    case StoreUse::CHANGES:
      Complain(context, text);
      Complain(context, _("nothing sent (--no-store changes devices without recording them)"));
      return EXIT_STORE;
    default:
      Complain(context, text);
      return EXIT_STORE;
  }
}

int CliStore::Finish(const CommandContext& context, int status) {
  if (worker_ == nullptr) return status;
  worker_->Flush();
  // Read after Flush, so that writes still queued when the command ended are counted too.
  const std::size_t failures = worker_->failures();
  if (failures == 0) return status;
  const std::string why = StoreProblemText(worker_->first_failure(), path_);
  if (changes_) {
    // TRANSLATORS: %zu is how many writes failed; %s says why the first failed ("the store F is damaged").
    Complain(context, Formatted(P_("%zu write to the store failed, so the journal misses part of this run: %s",
                                   "%zu writes to the store failed, so the journal misses part of this run: %s",
                                   failures),
                                failures, why.c_str()));
  } else {
    Complain(context, Formatted(P_("warning: %zu write to the store failed: %s",
                                   "warning: %zu writes to the store failed: %s", failures),
                                failures, why.c_str()));
  }
  // Only a success is replaced: with two lost writes, a changing command's EXIT_DONE becomes
  // EXIT_STORE, but its EXIT_NO_REPLY stays, as the device's failure matters more. A command that
  // only records keeps its status after the warning.
  return changes_ && status == EXIT_DONE ? EXIT_STORE : status;
}
