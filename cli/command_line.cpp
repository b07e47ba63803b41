// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cli/command.h"
#include "cli/exit_status.h"
#include "cli/password_source.h"

namespace {

const char PROGRAM[] = "torvexa-cli";

const char MAIN_FOOTER[] =
    "A device is named by its MAC (02:77:00:00:00:01, 02-77-00-00-00-01 or 027700000001) or by the IPv4\n"
    "address it reports. The device password comes from --password-file FILE, else the environment\n"
    "variable TORVEXA_PASSWORD, else a prompt without echo when standard input is a terminal; it is\n"
    "never taken as an argument.\n"
    "\n"
    "Exit status: 0 done; 1 a device refused a command or the password is wrong; 2 usage error\n"
    "(nothing was sent); 3 no reply in time or device not found; 4 written, but the read-back differs.\n"
    "Run 'torvexa-cli COMMAND --help' for a command's options.";

// Waits from a millisecond to a day: long enough for anyone, short enough for a millisecond count.
const CLI::Validator WAIT_RANGE = CLI::Range(0.001, 86400.0).description("");

const char GLOBAL_OPTIONS_NOTE[] =
    "Global options (-i, --timeout, --json, --password-file) go before or after the command;\n"
    "see 'torvexa-cli --help'.";

// A password as an argument is refused before anything else is looked at.
bool RefusePasswordArgument(int argc, const char* const* argv, std::ostream& err) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    for (const char* name : {"--password", "--new-password"}) {
      const size_t length = std::strlen(name);
      if (std::strncmp(argv[i], name, length) == 0 && (argv[i][length] == '\0' || argv[i][length] == '=')) {
        err << PROGRAM << ": " << name
            << " is not accepted: a password on the command line can be read by every user of this machine.\n";
        if (std::strcmp(name, "--password") == 0) {
          err << "Give the device password through " << PASSWORD_SOURCES_TEXT
              << ", or type it at the prompt.\n";
        } else {
          err << "Give the new password through --new-password-file FILE, or type it at the prompt.\n";
        }
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int GlobalOptions::SearchMs() const {
  const double seconds = timeout_s > 0 ? timeout_s : DEFAULT_SEARCH_TIMEOUT_S;
  return static_cast<int>(std::lround(seconds * 1000));
}

int GlobalOptions::CommandMs() const {
  const double seconds = timeout_s > 0 ? timeout_s : DEFAULT_COMMAND_TIMEOUT_S;
  return static_cast<int>(std::lround(seconds * 1000));
}

void CommandSyntax::Flag(const std::string& name, bool* value, const std::string& help) {
  app_.add_flag(name, *value, help);
}

void CommandSyntax::Option(const std::string& name, std::string* value, const std::string& type,
                           const std::string& help) {
  app_.add_option(name, *value, help)->type_name(type);
}

void CommandSyntax::Seconds(const std::string& name, double* value, const std::string& help) {
  app_.add_option(name, *value, help)->type_name("SECONDS")->check(WAIT_RANGE);
}

void CommandSyntax::Number(const std::string& name, int* value, int low, int high, const std::string& help) {
  app_.add_option(name, *value, help)->type_name("N")->check(CLI::Range(low, high));
}

void CommandSyntax::Argument(const std::string& name, std::string* value, const std::string& type,
                             const std::string& help) {
  app_.add_option(name, *value, help)->required()->type_name(type);
}

void CommandSyntax::Arguments(const std::string& name, std::vector<std::string>* values, const std::string& help) {
  app_.add_option(name, *values, help);
}

void CommandSyntax::Device(std::string* device) {
  Argument("DEVICE", device, "MAC|ADDRESS", "MAC or IPv4 address of the device");
}

void CommandSyntax::Devices(std::vector<std::string>* devices) {
  app_.add_option("DEVICE", *devices, "MACs or IPv4 addresses of the devices")->required()->type_name("MAC|ADDRESS");
}

void CommandSyntax::Footer(const std::string& text) { app_.footer(text); }

int ParseCommandLine(int argc, const char* const* argv, const std::vector<std::unique_ptr<Command>>& commands,
                     GlobalOptions* global, Command** chosen, std::ostream& out, std::ostream& err) {
  if (RefusePasswordArgument(argc, argv, err)) return EXIT_USAGE;

  CLI::App app("Finds the network bridges of identity-card readers and configures them.", PROGRAM);
  app.require_subcommand(1);
  CommandSyntax globals(app);
  app.add_option("-i,--interface", global->interfaces,
                 "Use only this interface (name or address), again for more; default (or empty): every usable IPv4 interface")
      ->type_name("NAME|ADDRESS")
      // One value each time, so that the command after it is not taken for a second.
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  globals.Seconds("--timeout", &global->timeout_s, "Seconds to wait for replies (default 2 for a search, 3 per command step)");
  globals.Flag("--json", &global->json, "Machine output: one JSON document on standard output");
  globals.Option("--password-file", &global->password_file, "FILE", "Read the device password from the first line");

  for (const std::unique_ptr<Command>& command : commands) {
    CLI::App* sub = app.add_subcommand(command->name(), command->summary());
    // Global options may follow the command.
    sub->fallthrough();
    CommandSyntax syntax(*sub);
    command->Define(syntax);
    const std::string own = sub->get_footer();
    sub->footer(own.empty() ? std::string(GLOBAL_OPTIONS_NOTE) : own + "\n" + GLOBAL_OPTIONS_NOTE);
  }
  // Only now: a subcommand starts with the footer its parent has when it is added.
  app.footer(MAIN_FOOTER);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    app.exit(error, out, err);
    return EXIT_USAGE;
  }

  // An empty -i (as a service's settings file leaves it) names no interface: every one is used.
  global->interfaces.erase(std::remove(global->interfaces.begin(), global->interfaces.end(), std::string()),
                           global->interfaces.end());
  for (const std::unique_ptr<Command>& command : commands) {
    if (app.get_subcommand(command->name())->parsed()) *chosen = command.get();
  }
  const std::string misuse = (*chosen)->Misuse(*global);
  if (!misuse.empty()) {
    err << PROGRAM << ": " << misuse << "\n";
    return EXIT_USAGE;
  }
  return -1;
}
