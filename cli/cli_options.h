// The command line of torvexa-cli: global options, one command and its arguments.
#pragma once

#include <ostream>
#include <string>
#include <vector>

enum class Command { SEARCH, SHOW, SET, PASSWORD, URI, REBOOT, ERASE, WRITE_FILES, APPLY };

struct Invocation {
  Command command = Command::SEARCH;

  // Global.
  std::string interface;      // -i: name or address; empty for every usable interface
  double timeout_s = 0;       // --timeout; 0 when not given
  bool json = false;
  std::string password_file;  // empty when not given

  // search
  bool csv = false;
  bool with_config = false;
  double wait_s = 0;  // 0 when not given
  int expect = 0;     // 0 when not given

  // Device commands.
  std::string device;
  std::vector<std::string> assignments;  // set: FIELD=VALUE
  std::string from_file;                 // set --from
  bool force = false;
  bool dry_run = false;
  std::string new_password_file;
  std::string uri;
  bool yes = false;
  std::string page;  // write-files, apply: empty for the built-in page
  std::string plan;  // apply

  // How long a search and a command step wait, in milliseconds.
  int SearchMs() const;
  int CommandMs() const;
};

// Default waits, seconds.
constexpr double DEFAULT_SEARCH_TIMEOUT_S = 2;
constexpr double DEFAULT_COMMAND_TIMEOUT_S = 3;

// Parses argv. Returns -1 when the command should run; otherwise the exit status to end with
// (0 after --help, 2 after a usage error), the help on `out` and messages on `err`.
int ParseInvocation(int argc, const char* const* argv, Invocation* invocation, std::ostream& out, std::ostream& err);
