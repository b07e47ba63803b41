// SPDX-License-Identifier: GPL-3.0-or-later
// A command of torvexa-cli: its arguments, options and help, and what it does. Each command lives in
// a file of its own, command_NAME.cpp, and command_table.cpp names them all. Only the commands turn
// engine outcomes into text.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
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
  void Seconds(const std::string& name, double* value, const std::string& help);
  // A whole number from `low` to `high`.
  void Number(const std::string& name, int* value, int low, int high, const std::string& help);
  // An argument that must be given.
  void Argument(const std::string& name, std::string* value, const std::string& type, const std::string& help);
  // An argument of any number of words, none included.
  void Arguments(const std::string& name, std::vector<std::string>* values, const std::string& help);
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
};

class Command {
 public:
  // `summary`: one line, in the list of commands and atop the command's help.
  Command(std::string name, std::string summary) : name_(std::move(name)), summary_(std::move(summary)) {}
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const { return name_; }
  const std::string& summary() const { return summary_; }

  // Its arguments and options, bound to its own fields, and its help.
  virtual void Define(CommandSyntax& syntax) = 0;
  // Once parsed: why its options do not go together (with the global ones), or empty. Said before
  // anything is sent.
  virtual std::string Misuse(const GlobalOptions& /*global*/) const { return {}; }
  // Returns the exit status.
  virtual int Run(const CommandContext& context) const = 0;

 private:
  std::string name_;
  std::string summary_;
};
