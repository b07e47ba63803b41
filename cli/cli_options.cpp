/*
 * Turns argv into a filled Invocation or an exit status. ParseInvocation first scans the raw
 * arguments for password options, then builds a CLI11 app whose options are bound straight to the
 * fields of the caller's Invocation, so parsing itself writes them. Afterwards it records which
 * subcommand was met and checks the combinations that the option declarations do not express.
 * Commands that act on one device get their shared DEVICE argument and footer from
 * AddDeviceCommand. SearchMs and CommandMs later turn the one --timeout value, or its absence,
 * into milliseconds.
 */
#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstring>

#include "cli/exit_status.h"
#include "cli/password_source.h"

namespace {

const char PROGRAM[] = "torvexa-cli";

// The exit statuses here are plain prose, not built from the EXIT_ constants, so a change to
// either has to be carried over by hand.
const char MAIN_FOOTER[] =
    "A device is named by its MAC (02:77:00:00:00:01, 02-77-00-00-00-01 or 027700000001) or by the IPv4\n"
    "address it reports. The device password comes from --password-file FILE, else the environment\n"
    "variable TORVEXA_PASSWORD, else a prompt without echo when standard input is a terminal; it is\n"
    "never taken as an argument.\n"
    "\n"
    "Exit status: 0 done; 1 a device refused a command or the password is wrong; 2 usage error\n"
    "(nothing was sent); 3 no reply in time or device not found; 4 written, but the read-back differs.\n"
    "Run 'torvexa-cli COMMAND --help' for a command's options.";

const char FIELDS_FOOTER[] =
    "Fields: alias (at most 20 bytes in GB18030), ip, mask, gateway, target-ip (IPv4), port,\n"
    "target-port (0..65535), mode (tcp-server, tcp-client, http-server, http-client, or 0..255).\n"
    "Refused unless --force: an ip another device reports, the network or broadcast address of the\n"
    "mask, a gateway outside the device's subnet, a mask that is not contiguous.";

// The column names are repeated in COLUMN_LIST of cli_words.cpp, which the message about an
// unknown column prints; a new column belongs in both.
const char PLAN_FOOTER[] =
    "The plan is CSV with a header row: mac, and any of password (that device's current password,\n"
    "when it differs from the global one), alias, ip, port, mask, gateway, mode, target-ip,\n"
    "target-port, uri, new-password, write-files, reboot (the last two yes or empty). An empty cell\n"
    "changes nothing; a column named twice, in any spelling, is refused. 'search --csv --with-config'\n"
    "exports the current state as a plan; a cell that would start with = + - @ TAB CR or ' is written\n"
    "with an apostrophe before it, which the plan reader takes away again.\n"
    "The search ends once every planned device has answered (it runs its whole time when the plan\n"
    "assigns addresses, to know every device that could clash). Every planned device is read and\n"
    "the whole plan checked before anything is written. Then each row: the configuration is written\n"
    "and read back, then uri, new-password, write-files and reboot in that order. A missing or\n"
    "failing device does not stop the other rows. Exit status: the highest of the rows'.";

// Waits from a millisecond to a day: long enough for anyone, short enough for a millisecond count.
const CLI::Validator WAIT_RANGE = CLI::Range(0.001, 86400.0).description("");

const char GLOBAL_OPTIONS_NOTE[] =
    "Global options (-i, --timeout, --json, --password-file) go before or after the command;\n"
    "see 'torvexa-cli --help'.";

// A password as an argument is refused before anything else is looked at.
bool RefusePasswordArgument(int argc, const char* const* argv, std::ostream& err) {
  // Works on the raw argv, so the position of the option and the command it follows make no
  // difference.
  for (int i = 1; i < argc; ++i) {
    // What follows a bare -- is positional, so a text such as --password can still be passed
    // there, for instance as a URI.
    if (std::strcmp(argv[i], "--") == 0) break;
    for (const char* name : {"--password", "--new-password"}) {
      const size_t length = std::strlen(name);
      // The character after the name decides: --password and --password=abc match, while
      // --password-file has '-' at index 10 and passes. Reading that index stays inside the
      // string, because the first `length` characters were just found equal to the name and so
      // hold no terminator.
      if (std::strncmp(argv[i], name, length) == 0 && (argv[i][length] == '\0' || argv[i][length] == '=')) {
        // Prints the option's name and not argv[i], which may carry the password after the equals
        // sign.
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

// The returned pointer belongs to `app` and is valid as long as it lives. Every command made here
// binds DEVICE to the same field, which works because one run accepts a single command.
CLI::App* AddDeviceCommand(CLI::App& app, const char* name, const char* description, Invocation* invocation) {
  CLI::App* command = app.add_subcommand(name, description);
  // Lets options the subcommand does not know go up to the main app, so 'show DEVICE --json' works
  // like '--json show DEVICE'.
  command->fallthrough();
  command->add_option("DEVICE", invocation->device, "MAC or IPv4 address of the device")
      ->required()
      ->type_name("MAC|ADDRESS");
  command->footer(GLOBAL_OPTIONS_NOTE);
  return command;
}

}  // namespace

// A timeout_s of 0 means that --timeout was not given, and the default of 2 s yields 2000.
// WAIT_RANGE keeps a given value between 0.001 and 86400, so the result lies between 1 and
// 86400000 and fits an int.
int Invocation::SearchMs() const {
  const double seconds = timeout_s > 0 ? timeout_s : DEFAULT_SEARCH_TIMEOUT_S;
  return static_cast<int>(std::lround(seconds * 1000));
}

// The same --timeout serves here, but the default differs: with --timeout 5 both methods return
// 5000, without it this one returns 3000.
int Invocation::CommandMs() const {
  const double seconds = timeout_s > 0 ? timeout_s : DEFAULT_COMMAND_TIMEOUT_S;
  return static_cast<int>(std::lround(seconds * 1000));
}

// Options that are not given leave their fields alone, so start from a fresh Invocation. After a
// return other than -1 the fields may be partly filled.
int ParseInvocation(int argc, const char* const* argv, Invocation* invocation, std::ostream& out, std::ostream& err) {
  // Has to come before CLI11 sees the arguments; otherwise its general complaint about an
  // unexpected argument would replace the advice given here.
  if (RefusePasswordArgument(argc, argv, err)) return EXIT_USAGE;

  CLI::App app("Finds the network bridges of identity-card readers and configures them.", PROGRAM);
  app.footer(MAIN_FOOTER);
  // Exactly one command is required, so an empty command line is a usage error and not a search by
  // default.
  app.require_subcommand(1);
  app.add_option("-i,--interface", invocation->interface,
                 "Use only this interface (name or address); default: every usable IPv4 interface")
      ->type_name("NAME|ADDRESS");
  app.add_option("--timeout", invocation->timeout_s,
                 "Seconds to wait for replies (default 2 for a search, 3 per command step)")
      ->type_name("SECONDS")
      ->check(WAIT_RANGE);
  app.add_flag("--json", invocation->json, "Machine output: one JSON document on standard output");
  app.add_option("--password-file", invocation->password_file, "Read the device password from the first line")
      ->type_name("FILE");

  CLI::App* search = app.add_subcommand("search", "List the devices that answer");
  search->fallthrough();
  CLI::Option* csv = search->add_flag("--csv", invocation->csv, "A header row and one row per device");
  search->add_flag("--with-config", invocation->with_config,
                   "Also read each device's configuration; with --csv the output is a plan for 'apply'");
  search->add_option("--wait", invocation->wait_s, "Keep searching (once a second) for this many seconds")
      ->type_name("SECONDS")
      ->check(WAIT_RANGE);
  // The range begins at 1, which leaves 0 free to mean that the option was not given.
  search->add_option("--expect", invocation->expect, "Stop as soon as this many devices have answered")
      ->type_name("N")
      ->check(CLI::Range(1, 256));
  search->footer(std::string("Devices that report the same IP are marked. Without --wait the search lasts --timeout.\n") +
                 GLOBAL_OPTIONS_NOTE);

  AddDeviceCommand(app, "show", "Read a device's configuration", invocation);

  CLI::App* set = AddDeviceCommand(app, "set", "Change configuration fields, write them and read them back", invocation);
  set->add_option("FIELD=VALUE", invocation->assignments, "Fields to change");
  set->add_option("--from", invocation->from_file, "Take the fields from a 'show --json' document")->type_name("FILE");
  set->add_flag("--force", invocation->force, "Write even when a guard rail objects");
  set->add_flag("--dry-run", invocation->dry_run, "Show the differences and the guard rails' objections; write nothing");
  set->footer(std::string(FIELDS_FOOTER) + "\n" + GLOBAL_OPTIONS_NOTE);

  CLI::App* password = AddDeviceCommand(app, "password", "Set a new device password and prove it with a read", invocation);
  password->add_option("--new-password-file", invocation->new_password_file,
                       "Read the new password from the first line (else it is typed twice)")
      ->type_name("FILE");

  CLI::App* uri = AddDeviceCommand(app, "uri", "Write the URI of the device's HTTP interface", invocation);
  uri->add_option("URI", invocation->uri, "At most 255 bytes")->required()->type_name("TEXT");

  AddDeviceCommand(app, "reboot", "Reboot a device", invocation);

  CLI::App* erase = AddDeviceCommand(app, "erase", "Erase a device's firmware", invocation);
  erase->add_flag("--yes", invocation->yes, "Do not ask (without it a terminal is asked, and anything else refused)");

  CLI::App* files = AddDeviceCommand(app, "write-files", "Write the web page and the message table into the flash", invocation);
  files->add_option("--page", invocation->page, "The page to write (default: the built-in page)")->type_name("FILE");

  CLI::App* apply = app.add_subcommand("apply", "Roll out a plan (CSV) to many devices");
  apply->fallthrough();
  apply->add_option("PLAN", invocation->plan, "The plan, a CSV file")->required()->type_name("FILE");
  // Shares its field with the option of the same name under set, as --force does; --page shares
  // one with write-files.
  apply->add_flag("--dry-run", invocation->dry_run, "Show each row's differences and objections; write nothing");
  apply->add_flag("--force", invocation->force, "Write even when a guard rail objects");
  apply->add_option("--page", invocation->page, "The page for rows with write-files (default: the built-in page)")
      ->type_name("FILE");
  apply->footer(std::string(PLAN_FOOTER) + "\n" + GLOBAL_OPTIONS_NOTE);

  try {
    // CLI11 reports help as well as errors by throwing. The help exceptions derive from
    // ParseError, so their handlers must stand first, or --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    // Called for the message it prints; its return value is dropped because CLI11 has its own
    // error codes, while this program promises 2.
    app.exit(error, out, err);
    return EXIT_USAGE;
  }

  // Ties each subcommand to its enum value. One left out of this table would still parse, but run
  // as SEARCH, the default of the field. The names passed to get_subcommand must match those
  // registered above, as an unknown name throws outside the try block.
  const struct {
    CLI::App* app;
    Command command;
  } commands[] = {
      {search, Command::SEARCH}, {app.get_subcommand("show"), Command::SHOW}, {set, Command::SET},
      {password, Command::PASSWORD}, {uri, Command::URI}, {app.get_subcommand("reboot"), Command::REBOOT},
      {erase, Command::ERASE}, {files, Command::WRITE_FILES}, {apply, Command::APPLY},
  };
  for (const auto& entry : commands) {
    if (entry.app->parsed()) invocation->command = entry.command;
  }

  // Checked by hand because --csv belongs to search and --json to the main app.
  if (invocation->command == Command::SEARCH && csv->count() > 0 && invocation->json) {
    err << PROGRAM << ": --csv and --json exclude each other\n";
    return EXIT_USAGE;
  }
  if (invocation->command == Command::SET && invocation->assignments.empty() && invocation->from_file.empty()) {
    err << PROGRAM << ": set needs FIELD=VALUE arguments or --from FILE\n";
    return EXIT_USAGE;
  }
  return -1;
}
