// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of torvexa-cli: the global options, then one command of the table with its own
// arguments and options.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

class Command;

// The options every command takes, before or after its name.
struct GlobalOptions {
  std::vector<std::string> interfaces;  // -i, each a name or an address; none for every usable interface
  double timeout_s = 0;       // --timeout; 0 when not given
  bool json = false;
  std::string password_file;  // empty when not given
  std::string store;          // --store FILE; empty when not given
  bool no_store = false;      // --no-store: nothing is recorded, nothing is read from a store

  // How long a search and a command step wait, in milliseconds.
  int SearchMs() const;
  int CommandMs() const;
};

// Default waits, seconds.
constexpr double DEFAULT_SEARCH_TIMEOUT_S = 2;
constexpr double DEFAULT_COMMAND_TIMEOUT_S = 3;

// Parses argv into *global and the options of the command it names, which *chosen then points to.
// Returns -1 when that command should run; otherwise the exit status to end with (0 after --help,
// 2 after a usage error), the help on `out` and messages on `err`.
int ParseCommandLine(int argc, const char* const* argv, const std::vector<std::unique_ptr<Command>>& commands,
                     GlobalOptions* global, Command** chosen, std::ostream& out, std::ostream& err);
