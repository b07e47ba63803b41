// torvexa-cli: finds and configures the devices from the command line, on the same engine as the
// window.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/cli_options.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  Invocation invocation;
  const int parsed = ParseInvocation(argc, argv, &invocation, std::cout, std::cerr);
  if (parsed >= 0) return parsed;
  ProcessTerminal terminal;
  const CommandContext context{invocation, std::cout, std::cerr, terminal, std::getenv("TORVEXA_PASSWORD"),
                               isatty(STDERR_FILENO) == 1, isatty(STDOUT_FILENO) == 1};
  const int status = RunInvocation(context);
  std::cout.flush();
  return status;
}
