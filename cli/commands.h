// The commands of torvexa-cli. Only this layer turns engine outcomes into text.
#pragma once

#include <ostream>
#include <string>

#include "cli/cli_options.h"
#include "cli/password_source.h"

struct CommandContext {
  const Invocation& invocation;
  std::ostream& out;  // results: tables, JSON, CSV
  std::ostream& err;  // messages and progress
  Terminal& terminal;
  const char* environment_password;  // TORVEXA_PASSWORD, or null
  bool progress_to_terminal;         // standard error is a terminal: draw a progress bar
  bool out_to_terminal;              // standard output is a terminal: no device text raw, not even in CSV
};

// Runs the command of the invocation and returns the exit status.
int RunInvocation(const CommandContext& context);

int RunSearch(const CommandContext& context);
int RunShow(const CommandContext& context);
int RunSet(const CommandContext& context);
int RunPassword(const CommandContext& context);
int RunUri(const CommandContext& context);
int RunReboot(const CommandContext& context);
int RunErase(const CommandContext& context);
int RunWriteFiles(const CommandContext& context);
int RunApply(const CommandContext& context);
