// SPDX-License-Identifier: GPL-3.0-or-later
// The store as the command line uses it: the file --store, TORVEXA_STORE or the default names,
// opened once in the process when the command first needs it, on a thread of its own
// (StoreWorker), as the command needs it; and what the command says when it cannot be used.
//
// Threads: the program's main thread; the worker it hands out takes calls from any thread.
#pragma once

#include <memory>
#include <string>

#include "cli/command_line.h"
#include "store/journal.h"
#include "store/store_path.h"
#include "store/store_worker.h"

struct CommandContext;

// What a command wants of the store.
enum class StoreUse {
  NONE,     // nothing
  RECORDS,  // it only reads devices: what it finds is recorded, and a store that cannot be written
            // is said once and the command goes on without
  CHANGES,  // it changes devices (or keeps what it reads, as backup): a store that cannot be written
            // stops it before anything is sent, unless --no-store
  QUERIES,  // it reads the store: opened for reading; a store that does not exist yet is empty
};

// Where the program was started from: TORVEXA_FRONT_END=ansible (the collection's modules set it),
// else the command line.
FrontEnd FrontEndOf(const char* variable);

class CliStore {
 public:
  CliStore(const GlobalOptions& global, FrontEnd front_end, StoreEnvironment environment = ProcessStoreEnvironment());
  // The writes handed over are done first.
  ~CliStore();
  CliStore(const CliStore&) = delete;
  CliStore& operator=(const CliStore&) = delete;

  // Opens the store as `use` needs it (once; a later call with another use finds it open). Returns
  // EXIT_DONE, or EXIT_STORE after saying why it cannot be used.
  int Open(const CommandContext& context, StoreUse use);
  // The store's thread; null when nothing is kept (--no-store, or a store a command that only reads
  // devices could not open) or nothing can be read (QUERIES of a store that does not exist).
  StoreWorker* worker() const { return worker_.get(); }
  // Opened for writing (else only for queries).
  bool writable() const { return worker_ != nullptr && writable_; }
  const std::string& path() const { return path_; }
  // Who runs this program, from where: every run it starts says so.
  const RunOrigin& origin() const { return origin_; }

  // After the command: writes handed over that failed meanwhile are said, once. Returns `status`,
  // made EXIT_STORE when it was EXIT_DONE and the journal misses part of what was done.
  int Finish(const CommandContext& context, int status);

 private:
  const GlobalOptions& global_;
  RunOrigin origin_;
  StoreEnvironment environment_;
  std::string path_;
  bool tried_ = false;
  bool changes_ = false;  // a command that changes devices uses it: a lost write is an error
  bool writable_ = false;
  std::unique_ptr<StoreWorker> worker_;
};

// The sentence that says why the store at `path` cannot be used ("the store F is not a database").
std::string StoreProblemText(const StoreStatus& status, const std::string& path);
