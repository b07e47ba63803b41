// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "base/printable_text.h"
#include "cli/cli_words.h"
#include "cli/command.h"
#include "cli/exit_status.h"
#include "cli/password_source.h"
#include "cli/text_table.h"
#include "cli/translation.h"

namespace {

const char PROGRAM[] = "torvexa-cli";

const char MAIN_FOOTER[] = N_(
    "A device is named by its MAC (02:77:00:00:00:01, 02-77-00-00-00-01 or 027700000001) or by the IPv4\n"
    "address it reports. The device password comes from --password-file FILE, else the environment\n"
    "variable TORVEXA_PASSWORD, else a prompt without echo when standard input is a terminal; it is\n"
    "never taken as an argument.\n"
    "\n"
    "Exit status: 0 done; 1 a device refused a command or the password is wrong; 2 usage error\n"
    "(nothing was sent); 3 no reply in time or device not found; 4 written, but the read-back differs;\n"
    "5 the store cannot record the change or cannot be read (nothing was sent).\n"
    "Run 'torvexa-cli help COMMAND' or 'torvexa-cli COMMAND --help' for a command's options.");

const char HELP_COMMAND[] = "help";

// Waits from a millisecond to a day: long enough for anyone, short enough for a millisecond count.
constexpr double WAIT_MIN_S = 0.001;
constexpr double WAIT_MAX_S = 86400;

// What a value is checked against, said in words a user can act on ("--timeout: a number of seconds
// ... is wanted, not 'soon'"). Finite numbers only: "nan" and "inf" are no time.
CLI::Validator SecondsValue(double low) {
  return CLI::Validator(
      [low](std::string& value) -> std::string {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        if (!value.empty() && *end == '\0' && std::isfinite(seconds) && seconds >= low && seconds <= WAIT_MAX_S) {
          return {};
        }
        return Formatted(_("a number of seconds from %g to %g (a day) is wanted, not '%s'"), low, WAIT_MAX_S,
                         PrintableText(value).c_str());
      },
      "");
}

CLI::Validator WholeNumberValue(int low, int high) {
  return CLI::Validator(
      [low, high](std::string& value) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long number = std::strtol(value.c_str(), &end, 10);
        if (!value.empty() && *end == '\0' && errno == 0 && number >= low && number <= high) return {};
        return Formatted(_("a whole number from %d to %d is wanted, not '%s'"), low, high,
                         PrintableText(value).c_str());
      },
      "");
}

const char GLOBAL_OPTIONS_NOTE[] = N_(
    "Global options (-i, --timeout, --json, --password-file, --store, --no-store) go before or after\n"
    "the command; see 'torvexa-cli --help'.");

// The help's own words (its headings and labels) in the user's language, and its two columns lined
// up by what a terminal shows rather than by bytes.
class HelpFormatter final : public CLI::Formatter {
 public:
  HelpFormatter() {
    // TRANSLATORS: the help's headings and labels: "Usage: torvexa-cli [OPTIONS] SUBCOMMAND".
    label("Usage", _("Usage"));
    label("OPTIONS", _("OPTIONS"));
    label("SUBCOMMAND", _("SUBCOMMAND"));
    label("Positionals", _("Positionals"));
    // TRANSLATORS: after an argument that must be given, in the help's left column.
    label("REQUIRED", _("REQUIRED"));
  }

  std::string make_option(const CLI::Option* option, bool is_positional) const override {
    return Line(make_option_name(option, is_positional) + make_option_opts(option), make_option_desc(option));
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    return Line(sub->get_display_name(true), sub->get_description());
  }

 private:
  // As the parser's own layout: the name indented by two, the description from the column on (on a
  // line of its own after a longer name), its further lines indented as far.
  std::string Line(const std::string& name, const std::string& description) const {
    const std::string left = "  " + name;
    const size_t columns = DisplayWidth(left);
    std::string line = left;
    if (!description.empty()) {
      if (columns >= column_width_) {
        line += "\n" + std::string(column_width_, ' ');
      } else {
        line += std::string(column_width_ - columns, ' ');
      }
      for (const char c : description) {
        line += c;
        if (c == '\n') line += std::string(column_width_, ' ');
      }
    } else if (columns < column_width_) {
      line += std::string(column_width_ - columns, ' ');
    }
    return line + "\n";
  }
};

// A password as an argument is refused before anything else is looked at.
bool RefusePasswordArgument(int argc, const char* const* argv, std::ostream& err) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    for (const char* name : {"--password", "--new-password"}) {
      const size_t length = std::strlen(name);
      if (std::strncmp(argv[i], name, length) == 0 && (argv[i][length] == '\0' || argv[i][length] == '=')) {
        err << PROGRAM << ": "
            // TRANSLATORS: %s is the option, --password or --new-password.
            << Formatted(_("%s is not accepted: a password on the command line can be read by every user of this "
                           "machine."),
                         name)
            << "\n";
        if (std::strcmp(name, "--password") == 0) {
          // TRANSLATORS: %s names the ways: "--password-file FILE (first line) or the environment variable ...".
          err << Formatted(_("Give the device password through %s, or type it at the prompt."), PasswordSourcesText())
              << "\n";
        } else {
          err << _("Give the new password through --new-password-file FILE, or type it at the prompt.") << "\n";
        }
        return true;
      }
    }
  }
  return false;
}

// The option's name in a word: "--jobs=4" is --jobs, "-x5" is -x.
std::string OptionName(const std::string& word) {
  if (word.rfind("--", 0) == 0) return word.substr(0, word.find('='));
  return word.substr(0, 2);
}

// The first word that is neither an option nor the value of a global one: the command asked for.
// Only global options may stand before it: the first that is none goes to *stray (the word is then
// "").
std::string CommandWord(const CLI::App& app, int argc, const char* const* argv, std::string* stray) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return i + 1 < argc ? argv[i + 1] : "";
    if (word.size() < 2 || word[0] != '-') return word;
    const CLI::Option* option = app.get_option_no_throw(OptionName(word));
    if (option == nullptr) {
      *stray = OptionName(word);
      return "";
    }
    // "--timeout=5" and "-itvtool0" carry their value.
    if (word.find('=') != std::string::npos || (word[1] != '-' && word.size() > 2)) continue;
    if (option->get_items_expected_min() > 0) ++i;
  }
  return "";
}

// "Run 'torvexa-cli show --help' for more.": `program` is the program's name and the command's.
std::string RunHelpText(const std::string& program) {
  return Formatted(_("Run '%s --help' for more."), program.c_str());
}

void SayCommands(const std::vector<std::unique_ptr<Command>>& commands, std::ostream& err) {
  std::vector<std::string> names;
  for (const std::unique_ptr<Command>& command : commands) names.push_back(command->name());
  names.push_back(HELP_COMMAND);
  // TRANSLATORS: %s lists the commands: "search, show, ..., help".
  err << Formatted(_("The commands: %s."), ListText(names).c_str()) << "\n" << RunHelpText(PROGRAM) << "\n";
}

// Exact match only. "help" is not among these commands, so callers that accept it test for it
// separately.
bool IsCommand(const std::vector<std::unique_ptr<Command>>& commands, const std::string& word) {
  for (const std::unique_ptr<Command>& command : commands) {
    if (command->name() == word) return true;
  }
  return false;
}

int UnknownCommand(const std::vector<std::unique_ptr<Command>>& commands, const std::string& word, std::ostream& err) {
  err << PROGRAM << ": " << Formatted(_("unknown command '%s'"), PrintableText(word).c_str()) << "\n";
  SayCommands(commands, err);
  return EXIT_USAGE;
}

// The commands that declare an option of this name ("--jobs"), in the table's order.
std::vector<std::string> CommandsWithOption(const CLI::App& app, const std::vector<std::unique_ptr<Command>>& commands,
                                            const std::string& name) {
  std::vector<std::string> owners;
  for (const std::unique_ptr<Command>& command : commands) {
    if (app.get_subcommand(command->name())->get_option_no_throw(name) != nullptr) owners.push_back(command->name());
  }
  return owners;
}

// What is said of an option that `command` (empty: none, the option stands before the command) does
// not take: the commands it belongs to and where it goes, or that no command has it.
std::string StrayOption(const CLI::App& app, const std::vector<std::unique_ptr<Command>>& commands,
                        const std::string& name, const std::string& command) {
  const std::vector<std::string> owners = CommandsWithOption(app, commands, name);
  if (owners.empty()) return Formatted(_("unknown option %s"), PrintableText(name).c_str());
  const std::string list = ListText(owners);
  if (!command.empty()) {
    // TRANSLATORS: an option, the commands that take it ("write-files, apply") and the command given.
    return Formatted(_("%s is an option of %s, not of %s"), name.c_str(), list.c_str(), command.c_str());
  }
  return Formatted(_("%s is an option of %s: put it after the command"), name.c_str(), list.c_str());
}

// What the parser found wrong, in our words: its own texts are English only. Returns its text as
// it is for one of a shape not met here.
std::string ParseErrorText(const CLI::ParseError& error) {
  const std::string said = error.what();
  std::smatch parts;
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
      std::regex_match(said, parts, std::regex("(.+) is required"))) {
    // TRANSLATORS: %s is an argument's name: "DEVICE is required".
    return Formatted(_("%s is required"), parts[1].str().c_str());
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr &&
      std::regex_match(said, parts, std::regex("The following arguments? (?:was|were) not expected: (.*)"))) {
    const std::string extras = parts[1].str();
    const unsigned long count = static_cast<unsigned long>(std::count(extras.begin(), extras.end(), ' ') + 1);
    return Formatted(P_("The following argument was not expected: %s", "The following arguments were not expected: %s",
                        count),
                     PrintableText(extras).c_str());
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (std::regex_match(said, parts, std::regex("(.+): ([0-9]+) required (.+) missing"))) {
      // TRANSLATORS: an option, how many values it takes and the kind of value: "--timeout: 1 required
      // SECONDS missing".
      return Formatted(_("%s: %d required %s missing"), parts[1].str().c_str(), std::stoi(parts[2].str()),
                       parts[3].str().c_str());
    }
    if (std::regex_match(said, parts, std::regex("(.+): At Most ([0-9]+) required but received ([0-9]+)"))) {
      // TRANSLATORS: an option given more often than it may be: "--timeout: At Most 1 required but received 2".
      return Formatted(_("%s: At Most %d required but received %d"), parts[1].str().c_str(),
                       std::stoi(parts[2].str()), std::stoi(parts[3].str()));
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr &&
      std::regex_match(said, parts, std::regex("Could not convert: (.+) = (.*)"))) {
    // TRANSLATORS: an option that takes no value, and the value given to it: "--json = maybe".
    return Formatted(_("Could not convert: %s = %s"), parts[1].str().c_str(), PrintableText(parts[2].str()).c_str());
  }
  // A value's own check says its words, after the option's name.
  return PrintableText(said);
}

// A usage error as every message of the program starts, with its name, and where to read more.
void SayUsageError(const std::string& message, const std::string& command, std::ostream& err) {
  err << PROGRAM << ": " << message << "\n"
      << RunHelpText(std::string(PROGRAM) + (command.empty() ? "" : " " + command)) << "\n";
}

}  // namespace

int GlobalOptions::SearchMs() const {
  // Zero or less stands for "not given" and selects the default for a search; CommandMs does the
  // same with its own default.
  const double seconds = timeout_s > 0 ? timeout_s : DEFAULT_SEARCH_TIMEOUT_S;
  return static_cast<int>(std::lround(seconds * 1000));
}

int GlobalOptions::CommandMs() const {
  const double seconds = timeout_s > 0 ? timeout_s : DEFAULT_COMMAND_TIMEOUT_S;
  // Rounded, not cut off: 0.0016 s becomes 2 ms. The longest wait accepted, 86400 s, gives
  // 86,400,000 ms, which fits an int.
  return static_cast<int>(std::lround(seconds * 1000));
}

void CommandSyntax::Flag(const std::string& name, bool* value, const std::string& help) {
  // The parser keeps a reference to the variable and fills it during the parse, so what the
  // pointer names must live until then. The same holds for every method below that takes a
  // pointer.
  app_.add_flag(name, *value, help);
}

void CommandSyntax::Option(const std::string& name, std::string* value, const std::string& type,
                           const std::string& help) {
  app_.add_option(name, *value, help)->type_name(type);
}

void CommandSyntax::Seconds(const std::string& name, double* value, const std::string& help, double low) {
  // TRANSLATORS: the help's names of the kinds of values an option takes, in capitals as a
  // placeholder: "--timeout SECONDS".
  app_.add_option(name, *value, help)->type_name(_("SECONDS"))->check(SecondsValue(low > 0 ? low : WAIT_MIN_S));
}

void CommandSyntax::Number(const std::string& name, int* value, int low, int high, const std::string& help) {
  app_.add_option(name, *value, help)->type_name(_("N"))->check(WholeNumberValue(low, high));
}

void CommandSyntax::Repeated(const std::string& name, std::vector<std::string>* values, const std::string& type,
                             const std::string& help) {
  // The parser tells an option from an argument by its dashes.
  Arguments(name, values, type, help);
}

void CommandSyntax::Argument(const std::string& name, std::string* value, const std::string& type,
                             const std::string& help) {
  // A name without dashes makes this a positional argument. Leaving it out raises the
  // RequiredError that ParseCommandLine handles.
  app_.add_option(name, *value, help)->required()->type_name(type);
}

void CommandSyntax::Arguments(const std::string& name, std::vector<std::string>* values, const std::string& type,
                              const std::string& help) {
  app_.add_option(name, *values, help)->type_name(type);
}

void CommandSyntax::Device(std::string* device) {
  Argument("DEVICE", device, _("MAC|ADDRESS"), _("MAC or IPv4 address of the device"));
}

void CommandSyntax::Devices(std::vector<std::string>* devices) {
  app_.add_option("DEVICE", *devices, _("MACs or IPv4 addresses of the devices"))
      ->required()
      ->type_name(_("MAC|ADDRESS"));
}

void CommandSyntax::Footer(const std::string& text) { app_.footer(text); }

int ParseCommandLine(int argc, const char* const* argv, const std::vector<std::unique_ptr<Command>>& commands,
                     GlobalOptions* global, Command** chosen, std::ostream& out, std::ostream& err) {
  if (RefusePasswordArgument(argc, argv, err)) return EXIT_USAGE;

  CLI::App app(_("Finds the network bridges of identity-card readers and configures them."), PROGRAM);
  app.formatter(std::make_shared<HelpFormatter>());
  // TRANSLATORS: the help's headings of the options and of the commands.
  app.option_defaults()->group(_("Options"));
  app.group(_("Subcommands"));
  // Made again, in the group just named.
  app.set_help_flag("-h,--help", _("Print this help message and exit"));
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(PROGRAM) + " " + TORVEXA_VERSION, _("Print the program's version"));
  CommandSyntax globals(app);
  app.add_option("-i,--interface", global->interfaces,
                 _("Use only this interface (name or address), again for more; default (or empty): every usable IPv4 "
                   "interface"))
      ->type_name(_("NAME|ADDRESS"))
      // One value each time, so that the command after it is not taken for a second.
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  globals.Seconds("--timeout", &global->timeout_s,
                  _("Seconds to wait for replies (default 2 for a search, 3 per command step)"));
  globals.Flag("--json", &global->json, _("Machine output: one JSON document on standard output"));
  globals.Option("--password-file", &global->password_file, _("FILE"),
                 _("Read the device password from the first line"));
  globals.Option("--store", &global->store, _("FILE"),
                 _("The store of devices, configurations and changes (default: TORVEXA_STORE, else "
                   "$XDG_STATE_HOME/torvexa/fleet.db, else ~/.local/state/torvexa/fleet.db)"));
  globals.Flag("--no-store", &global->no_store, _("Record nothing and read no store"));

  for (const std::unique_ptr<Command>& command : commands) {
    // The summaries are marked for the catalogue where each command is made (the keyword Command:2).
    CLI::App* sub = app.add_subcommand(command->name(), _(command->summary().c_str()));
    // The command's own help flag was made before it took the options' group from the program.
    sub->get_help_ptr()->group(_("Options"));
    // Global options may follow the command.
    sub->fallthrough();
    CommandSyntax syntax(*sub);
    command->Define(syntax);
    const std::string own = sub->get_footer();
    sub->footer(own.empty() ? std::string(_(GLOBAL_OPTIONS_NOTE)) : own + "\n" + _(GLOBAL_OPTIONS_NOTE));
  }
  // "help" and "help COMMAND" show what --help shows.
  std::string help_topic;
  CLI::App* help = app.add_subcommand(HELP_COMMAND, _("Show this help, or a command's"));
  help->get_help_ptr()->group(_("Options"));
  help->fallthrough();
  help->add_option("COMMAND", help_topic, _("The command to show the help of"))->type_name(_("COMMAND"));
  // Only now: a subcommand starts with the footer its parent has when it is added.
  app.footer(_(MAIN_FOOTER));

  std::string stray;
  const std::string word = CommandWord(app, argc, argv, &stray);
  if (!stray.empty()) {
    SayUsageError(StrayOption(app, commands, stray, ""), "", err);
    return EXIT_USAGE;
  }
  if (!word.empty() && word != HELP_COMMAND && !IsCommand(commands, word)) return UnknownCommand(commands, word, err);
  const std::string named = IsCommand(commands, word) ? word : "";

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& shown) {
    return app.exit(shown, out, err);
  } catch (const CLI::CallForAllHelp& shown) {
    return app.exit(shown, out, err);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version, out, err);
  } catch (const CLI::RequiredError& error) {
    if (app.get_subcommands().empty()) {
      err << PROGRAM << ": " << _("a command is required") << "\n";
      SayCommands(commands, err);
    } else {
      SayUsageError(ParseErrorText(error), named, err);
    }
    return EXIT_USAGE;
  } catch (const CLI::ExtrasError& error) {
    // An option the command does not take is named with the commands that do.
    std::string message = ParseErrorText(error);
    for (int i = 1; i < argc; ++i) {
      const std::string extra = argv[i];
      if (extra == "--") break;
      if (extra.size() > 1 && extra[0] == '-' && app.get_option_no_throw(OptionName(extra)) == nullptr &&
          (named.empty() || app.get_subcommand(named)->get_option_no_throw(OptionName(extra)) == nullptr)) {
        message = StrayOption(app, commands, OptionName(extra), named);
        break;
      }
    }
    SayUsageError(message, named, err);
    return EXIT_USAGE;
  } catch (const CLI::ParseError& error) {
    SayUsageError(ParseErrorText(error), named, err);
    return EXIT_USAGE;
  }

  // An empty -i (as a service's settings file leaves it) names no interface: every one is used.
  global->interfaces.erase(std::remove(global->interfaces.begin(), global->interfaces.end(), std::string()),
                           global->interfaces.end());

  if (help->parsed()) {
    if (help_topic.empty()) {
      out << app.get_formatter()->make_help(&app, PROGRAM, CLI::AppFormatMode::Normal);
    } else if (IsCommand(commands, help_topic)) {
      out << app.get_subcommand(help_topic)->help(PROGRAM);
    } else {
      return UnknownCommand(commands, help_topic, err);
    }
    return EXIT_DONE;
  }

  for (const std::unique_ptr<Command>& command : commands) {
    if (app.get_subcommand(command->name())->parsed()) *chosen = command.get();
  }
  if (global->no_store && !global->store.empty()) {
    err << PROGRAM << ": " << _("--store and --no-store exclude each other") << "\n";
    return EXIT_USAGE;
  }
  const std::string misuse = (*chosen)->Misuse(*global);
  if (!misuse.empty()) {
    err << PROGRAM << ": " << misuse << "\n";
    return EXIT_USAGE;
  }
  return -1;
}
