// SPDX-License-Identifier: GPL-3.0-or-later
// torvexa-cli: finds and configures the devices from the command line, on the same engine as the
// window.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/command_table.h"
#include "cli/translation.h"

int main(int argc, char** argv) {
  UseTheUsersLanguage();
  const std::vector<std::unique_ptr<Command>> commands = CommandTable();
  GlobalOptions global;
  Command* command = nullptr;
  const int parsed = ParseCommandLine(argc, argv, commands, &global, &command, std::cout, std::cerr);
  if (parsed >= 0) return parsed;
  ProcessTerminal terminal;
  // Opened when the command first needs it; its writes are done before the program ends.
  CliStore store(global, FrontEndOf(std::getenv("TORVEXA_FRONT_END")));
  const CommandContext context{global, std::cout, std::cerr, terminal, std::getenv("TORVEXA_PASSWORD"),
                               isatty(STDERR_FILENO) == 1, isatty(STDOUT_FILENO) == 1, &store};
  const int status = RunCommand(*command, context);
  std::cout.flush();
  return status;
}
