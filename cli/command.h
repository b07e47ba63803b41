// SPDX-License-Identifier: GPL-3.0-or-later
// A command of torvexa-cli: its arguments, options and help, what it needs before it starts, and what
// it does. Each command lives in a file of its own, command_NAME.cpp, and command_table.cpp names them
// all. Only the command line turns engine and fleet outcomes into text.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_store.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/search_loop.h"
#include "cli/password_source.h"

namespace CLI {
class App;
}

// What a command declares on the command line, in the order its help lists it. Only the command
// line knows the parser behind this (its header costs half a minute to compile under the
// sanitizers, so one file includes it).
class CommandSyntax {
 public:
  explicit CommandSyntax(CLI::App& app) : app_(app) {}

  // An option without a value.
  void Flag(const std::string& name, bool* value, const std::string& help);
  // An option with a value; `type` names the value in the help.
  void Option(const std::string& name, std::string* value, const std::string& type, const std::string& help);
  // Seconds to wait, from a millisecond to a day.
  // low: the least that can work (default a millisecond).
  void Seconds(const std::string& name, double* value, const std::string& help, double low = 0);
  // A whole number from `low` to `high`.
  void Number(const std::string& name, int* value, int low, int high, const std::string& help);
  // An option that may be given more than once, each time with one or more values.
  void Repeated(const std::string& name, std::vector<std::string>* values, const std::string& type,
                const std::string& help);
  // An argument that must be given.
  void Argument(const std::string& name, std::string* value, const std::string& type, const std::string& help);
  // An argument of any number of words, none included, each of the kind `type` ("MAC|ADDRESS").
  void Arguments(const std::string& name, std::vector<std::string>* values, const std::string& type,
                 const std::string& help);
  // The device a command acts on, by its MAC or its address.
  void Device(std::string* device);
  // One or more devices, each by its MAC or its address.
  void Devices(std::vector<std::string>* devices);
  // Text under the options in the help; the note on the global options follows it.
  void Footer(const std::string& text);

 private:
  CLI::App& app_;
};

struct CommandContext {
  const GlobalOptions& global;
  std::ostream& out;  // results: tables, JSON, CSV
  std::ostream& err;  // messages and progress
  Terminal& terminal;
  const char* environment_password;  // TORVEXA_PASSWORD, or null
  bool progress_to_terminal;         // standard error is a terminal: draw a progress bar
  bool out_to_terminal;              // standard output is a terminal: no device text raw, not even in CSV
  CliStore* store = nullptr;         // the process's store; null: none (as --no-store)
};

// The device password, as the global options and the environment give it (a prompt at most once).
struct DevicePassword {
  SecretText text;
  PasswordOrigin origin = PasswordOrigin::NONE;
};

// What a command on one device starts from: the password, the search loop, the device found, and a new
// password when the command asked for one before the search.
struct DeviceStart {
  DevicePassword password;
  SecretText new_password;
  SearchLoop loop;
  int index = -1;
  // A command that says what a Ctrl-C interrupted sets one in BeforeSearch; it lasts to the end.
  std::unique_ptr<InterruptWatch> interrupt_watch;
};

// What a command needs before its work, which the program provides in this order: the checks of its
// own arguments (Check), the device password, what it asks for next (BeforeSearch), the search loop and
// the one device it names (found with a search, for the whole search time when SearchWholeTime).
enum class CommandNeeds {
  NOTHING,           // Run does everything itself
  PASSWORD_AND_DEVICE,  // RunOnDevice, once the device is found
};

class Command {
 public:
  // `summary`: one line, in the list of commands and atop the command's help.
  Command(std::string name, std::string summary, CommandNeeds needs = CommandNeeds::NOTHING)
      : name_(std::move(name)), summary_(std::move(summary)), needs_(needs) {}
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const { return name_; }
  const std::string& summary() const { return summary_; }
  CommandNeeds needs() const { return needs_; }

  // Its arguments and options, bound to its own fields, and its help.
  virtual void Define(CommandSyntax& syntax) = 0;
  // Once parsed: why its options do not go together (with the global ones), or empty. Said before
  // anything is sent.
  virtual std::string Misuse(const GlobalOptions& /*global*/) const { return {}; }
  // What it wants of the store, which is opened before anything is asked or sent (after Check).
  virtual StoreUse Store() const { return StoreUse::NONE; }
  // CommandNeeds::NOTHING: the whole command. Returns the exit status.
  virtual int Run(const CommandContext& /*context*/) const { return 0; }

  // CommandNeeds::PASSWORD_AND_DEVICE.
  // The device named on the command line.
  virtual const std::string& DeviceText() const { return name_; }
  // Before anything is asked or sent: what the arguments alone can tell. Returns the exit status.
  virtual int Check(const CommandContext& /*context*/) const { return 0; }
  // After the device password, before the search: what the person is asked next.
  virtual int BeforeSearch(const CommandContext& /*context*/, DeviceStart& /*start*/) const { return 0; }
  // The search runs its whole time first (for guard rails that compare with every device that
  // answers, not only the first ones).
  virtual bool SearchWholeTime() const { return false; }
  // The work, once the device is found. Returns the exit status.
  virtual int RunOnDevice(const CommandContext& /*context*/, DeviceStart& /*start*/) const { return 0; }

 private:
  std::string name_;
  std::string summary_;
  CommandNeeds needs_;
};

// Runs a command with what it needs before it. Returns the exit status.
int RunCommand(const Command& command, const CommandContext& context);
