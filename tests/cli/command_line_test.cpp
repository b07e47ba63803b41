// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cli/command_table.h"
#include "cli/exit_status.h"

namespace {

// A command that declares one of each kind of argument and option, to see where the parser puts them.
class Probe final : public Command {
 public:
  Probe() : Command("probe", "Declares one of each") {}
  void Define(CommandSyntax& syntax) override {
    // The parser writes its results through these pointers, straight into the fields below, so a
    // Probe has to outlive the parse. The device is declared before the repeated words: of
    // "027700000001 alias=a port=1" the first goes to device and the other two to words.
    syntax.Device(&device);
    syntax.Arguments("FIELD=VALUE", &words, "TEXT", "Words");
    syntax.Flag("--force", &force, "A flag");
    syntax.Option("--page", &page, "FILE", "A value");
    syntax.Seconds("--wait", &wait_s, "Seconds");
    syntax.Number("--expect", &expect, 1, 256, "A number");
    syntax.Footer("The probe's own footer.");
  }
  // An empty string means nothing is wrong. Any other text becomes the usage error, which reaches
  // the user with "torvexa-cli: " before it and a line end after it, so it is written here without
  // either. It looks at a field of the command and at a global option together, which neither
  // declaration could check alone.
  std::string Misuse(const GlobalOptions& global) const override {
    return force && global.json ? "--force and --json exclude each other here" : "";
  }
  // The tests in this file stop at the parsed command line and do not call this.
  int Run(const CommandContext&) const override { return EXIT_DONE; }

  // Public, so that a test can read what the parser stored. The initial values differ from what
  // the tests pass, so a field the parser left alone is noticed.
  std::string device;
  std::vector<std::string> words;
  bool force = false;
  std::string page;
  double wait_s = 0;
  int expect = 0;
};

// What one parse left behind. The status is -1 when a command was parsed and is ready to run, 0
// when help or the version was printed instead, and EXIT_USAGE when the command line was wrong.
struct Parsed {
  int status;
  GlobalOptions global;
  // Not owned: it points into the table that was parsed against. The overload that takes just the
  // arguments builds its table for the one call, so after it this pointer must not be followed; a
  // test that needs the command keeps a table of its own.
  const Command* command = nullptr;  // the one chosen
  std::string out;
  std::string err;
};

// Puts the program's name in front, where main would have it as argv[0], so a test lists just what
// is typed after it. The arguments are taken by value, which leaves the caller's own list as it
// was for later messages. Both streams are caught as strings, so nothing reaches the terminal.
Parsed Parse(const std::vector<std::unique_ptr<Command>>& commands, std::vector<const char*> args) {
  args.insert(args.begin(), "torvexa-cli");
  Parsed parsed;
  std::ostringstream out, err;
  // A separate variable, because the parser wants the address of a pointer to a Command that may
  // be changed, and the address of the const pointer in Parsed does not convert to that.
  Command* chosen = nullptr;
  // The count is taken after the name was inserted, so it includes it. It is also the one mark of
  // where the arguments end: no null pointer follows the last, as one does in main's argv.
  parsed.status = ParseCommandLine(static_cast<int>(args.size()), args.data(), commands, &parsed.global, &chosen, out, err);
  parsed.command = chosen;
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// Against the program's own table.
Parsed Parse(std::vector<const char*> args) { return Parse(CommandTable(), std::move(args)); }

// A table of the probe alone; *probe is it.
std::vector<std::unique_ptr<Command>> ProbeTable(Probe** probe) {
  std::vector<std::unique_ptr<Command>> table;
  table.push_back(std::make_unique<Probe>());
  *probe = static_cast<Probe*>(table.back().get());
  // Returning the table moves the owning pointers, not the Probe on the heap, so *probe stays
  // valid for as long as the caller keeps the table.
  return table;
}

TEST(CommandLine, APasswordArgumentIsRefusedAndTheWaysAreNamed) {
  // The option with its value as the next word, joined to it by "=", and with no value at all,
  // before the command and after it. The first list spells out its type because the loop deduces
  // the element type from it; the plain braces after it are then converted.
  for (std::vector<const char*> args : {std::vector<const char*>{"--password", "x", "show", "027700000001"},
                                        {"show", "027700000001", "--password=x"},
                                        {"--json", "search", "--password"}}) {
    const Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.status, EXIT_USAGE);
    EXPECT_NE(parsed.err.find("--password-file"), std::string::npos) << parsed.err;
    EXPECT_NE(parsed.err.find("TORVEXA_PASSWORD"), std::string::npos) << parsed.err;
  }
  // The new password follows the same rule, but is pointed to a file option of its own.
  const Parsed fresh = Parse({"password", "027700000001", "--new-password", "x"});
  EXPECT_EQ(fresh.status, EXIT_USAGE);
  EXPECT_NE(fresh.err.find("--new-password-file"), std::string::npos) << fresh.err;
  // The file option itself is the way.
  EXPECT_EQ(Parse({"--password-file", "pw.txt", "show", "027700000001"}).status, -1);
}

TEST(CommandLine, GlobalOptionsGoBeforeOrAfterTheCommand) {
  for (std::vector<const char*> args : {std::vector<const char*>{"--json", "-i", "tvtool0", "--timeout", "0.5", "probe", "10.77.0.2"},
                                        {"probe", "10.77.0.2", "--json", "-i", "tvtool0", "--timeout", "0.5"}}) {
    // A new probe for each order of the words: its fields keep what a parse wrote, so with a
    // shared one the second round could pass on the values of the first.
    Probe* probe = nullptr;
    const auto table = ProbeTable(&probe);
    const Parsed parsed = Parse(table, args);
    ASSERT_EQ(parsed.status, -1) << parsed.err;
    // The same object, not merely one of the same name: the fields read below are those the parser
    // filled.
    EXPECT_EQ(parsed.command, probe);
    EXPECT_TRUE(parsed.global.json);
    EXPECT_EQ(parsed.global.interfaces, std::vector<std::string>{"tvtool0"});
    EXPECT_EQ(probe->device, "10.77.0.2");
    // 0.5 seconds are 500 milliseconds. One --timeout sets both waits, which differ when it is not
    // given.
    EXPECT_EQ(parsed.global.SearchMs(), 500);
    EXPECT_EQ(parsed.global.CommandMs(), 500);
  }
}

TEST(CommandLine, InterfacesMayBeRepeatedAndAnEmptyOneNamesNone) {
  // Both spellings, with the value apart or joined, add to one list in the order given. An empty
  // value adds nothing and takes nothing away: "-i '' -i eth1" leaves eth1 alone, not an empty
  // name followed by eth1.
  const struct {
    std::vector<const char*> args;
    std::vector<std::string> interfaces;
  } cases[] = {
      {{"-i", "eth1", "-i", "10.0.0.1", "reboot", "027700000001"}, {"eth1", "10.0.0.1"}},
      {{"reboot", "027700000001", "--interface=eth1", "-i", "eth2"}, {"eth1", "eth2"}},
      {{"--interface", "", "reboot", "027700000001"}, {}},
      {{"-i", "", "-i", "eth1", "reboot", "027700000001"}, {"eth1"}},
      {{"reboot", "027700000001"}, {}},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.args);
    // Each argument is quoted in the failure message, as an empty one could not be seen otherwise.
    std::string words;
    for (const char* arg : c.args) words += std::string(" '") + arg + "'";
    ASSERT_EQ(parsed.status, -1) << words << ": " << parsed.err;
    EXPECT_EQ(parsed.global.interfaces, c.interfaces) << words;
  }
}

TEST(CommandLine, TheDefaultWaitsDifferForSearchAndCommands) {
  const Parsed parsed = Parse({"reboot", "027700000001"});
  ASSERT_EQ(parsed.status, -1);
  EXPECT_EQ(parsed.global.SearchMs(), 2000);
  EXPECT_EQ(parsed.global.CommandMs(), 3000);
}

TEST(CommandLine, WhatACommandDeclaresReachesItsFields) {
  Probe* probe = nullptr;
  const auto table = ProbeTable(&probe);
  // One argument or option of every kind the probe declares, each with a value that is not its
  // field's initial one.
  const Parsed parsed = Parse(table, {"probe", "027700000001", "alias=a", "port=1", "--force", "--page", "p.html",
                                      "--wait", "5", "--expect", "40"});
  ASSERT_EQ(parsed.status, -1) << parsed.err;
  EXPECT_EQ(probe->device, "027700000001");
  EXPECT_EQ(probe->words, (std::vector<std::string>{"alias=a", "port=1"}));
  EXPECT_TRUE(probe->force);
  EXPECT_EQ(probe->page, "p.html");
  // Comparing a double exactly is sound here, since 5 has an exact binary form; a value such as
  // 0.1 would need more care.
  EXPECT_EQ(probe->wait_s, 5);
  EXPECT_EQ(probe->expect, 40);

  // What a command finds wrong once parsed is a usage error.
  const Parsed misused = Parse(table, {"probe", "027700000001", "--force", "--json"});
  // The table is used a second time, so the probe still holds the first parse's values. That does
  // no harm here, as both options the check looks at are given again.
  EXPECT_EQ(misused.status, EXIT_USAGE);
  // Compared whole: unlike an unknown option, a misuse is not followed by a line that points to
  // --help.
  EXPECT_EQ(misused.err, "torvexa-cli: --force and --json exclude each other here\n");
}

TEST(CommandLine, EachCommandOfTheTableIsChosenByItsName) {
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases{
      {{"set", "027700000001", "alias=a", "port=1", "--force", "--dry-run"}, "set"},
      {{"search", "--csv", "--with-config", "--wait", "5", "--expect", "40"}, "search"},
      {{"apply", "plan.csv", "--page", "p.html", "--dry-run"}, "apply"},
      {{"uri", "10.77.0.2", "http://a/b"}, "uri"},
      {{"erase", "10.77.0.2", "--yes"}, "erase"},
      {{"show", "10.77.0.2"}, "show"},
      {{"password", "10.77.0.2", "--new-password-file", "new"}, "password"},
      {{"reboot", "10.77.0.2"}, "reboot"},
      {{"write-files", "10.77.0.2", "--page", "p.html"}, "write-files"},
  };
  // Kept in a variable for the whole test, because the chosen command is followed below to read
  // its name. The one table serves every case, so a parse must also not be disturbed by those
  // before it.
  const auto table = CommandTable();
  for (const auto& [args, name] : cases) {
    const Parsed parsed = Parse(table, args);
    ASSERT_EQ(parsed.status, -1) << name << ": " << parsed.err;
    // Ends the test here rather than let the next line follow a null pointer.
    ASSERT_NE(parsed.command, nullptr) << name;
    EXPECT_EQ(parsed.command->name(), name);
  }
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  // Each line is wrong in one way, so that a refusal can have no other cause. The bounds are tried
  // from both sides: a wait of 0 is too short, and 1e10 seconds are far over the 86400 of a day.
  const std::vector<std::vector<const char*>> wrong{
      {},                                          // no command
      {"frobnicate"},                              // unknown command
      {"show"},                                    // no device
      {"set", "027700000001"},                     // nothing to set
      {"uri", "027700000001"},                     // no URI
      {"apply"},                                   // no plan
      {"search", "--csv", "--json"},               // two output forms
      {"--timeout", "0", "search"},                // no time at all
      {"--timeout", "soon", "search"},
      {"search", "--wait", "1e10"},              // more than a day
      {"search", "--expect", "0"},
      {"reboot", "027700000001", "--yes"},         // an option of another command
      {"--foo", "search"},                         // an option of no command
      {"search", "--foo"},
      {"show", "027700000001", "10.77.0.2"},       // one device too many
      {"search", "--wait"},                        // no value
      {"--jobs", "4", "search"},                   // a command's option before it
  };
  for (const auto& args : wrong) {
    std::string words;
    for (const char* arg : args) words += std::string(" ") + arg;
    const Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.status, EXIT_USAGE) << words;
    // Every message starts with the program's name, as every other message of it does.
    EXPECT_EQ(parsed.err.rfind("torvexa-cli: ", 0), 0u) << words << ": " << parsed.err;
    // The complaint goes to the error stream alone, so a script that reads the output finds
    // nothing in it.
    EXPECT_EQ(parsed.out, "") << words;
  }
}

// An option where it does not belong is named with the commands it belongs to; before the command,
// where only the global options stand, with where it goes.
TEST(CommandLine, AnOptionOfACommandElsewhereSaysWhoseItIs) {
  struct Case {
    std::vector<const char*> args;
    std::string err;
  };
  // The commands are named in the order of the program's table, so declaring --jobs or --dry-run
  // for another command, or moving one in the table, changes these texts. The last line points to
  // the program's help when the option stands before the command, and to the command's own help
  // when it stands after. An escape byte in an option is written out as the four characters \x1b.
  const Case cases[] = {
      {{"--jobs", "4", "search"},
       "torvexa-cli: --jobs is an option of search, write-files, apply, backup: put it after the command\n"
       "Run 'torvexa-cli --help' for more.\n"},
      {{"--json", "-i", "tvtool0", "--jobs=4", "apply", "plan.csv"},
       "torvexa-cli: --jobs is an option of search, write-files, apply, backup: put it after the command\n"
       "Run 'torvexa-cli --help' for more.\n"},
      {{"--timeout", "2", "--dry-run", "set", "027700000001", "port=1"},
       "torvexa-cli: --dry-run is an option of set, apply, restore, replace: put it after the command\n"
       "Run 'torvexa-cli --help' for more.\n"},
      {{"--foo", "search"}, "torvexa-cli: unknown option --foo\nRun 'torvexa-cli --help' for more.\n"},
      {{"-x", "search"}, "torvexa-cli: unknown option -x\nRun 'torvexa-cli --help' for more.\n"},
      {{"show", "027700000001", "--jobs", "3"},
       "torvexa-cli: --jobs is an option of search, write-files, apply, backup, not of show\n"
       "Run 'torvexa-cli show --help' for more.\n"},
      {{"--json", "reboot", "027700000001", "--yes"},
       "torvexa-cli: --yes is an option of erase, not of reboot\nRun 'torvexa-cli reboot --help' for more.\n"},
      {{"search", "--foo"}, "torvexa-cli: unknown option --foo\nRun 'torvexa-cli search --help' for more.\n"},
      {{"search", "--\x1b[2J"},
       "torvexa-cli: unknown option --\\x1b[2J\nRun 'torvexa-cli search --help' for more.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.status, EXIT_USAGE);
    EXPECT_EQ(parsed.err, c.err);
  }
  // The global options and the values they take pass before the command as ever.
  EXPECT_EQ(Parse({"--timeout", "5", "--password-file", "pw", "-itvtool0", "--interface=eth1", "search"}).status, -1);
}

TEST(CommandLine, EveryCommandHasHelp) {
  const Parsed top = Parse({"--help"});
  EXPECT_EQ(top.status, 0);
  // Written out by hand: a command added to the table is not covered here until it is named. The
  // test of "help COMMAND" walks the table itself.
  for (const char* command : {"search", "show", "set", "password", "uri", "reboot", "erase", "write-files", "apply", "watch",
                              "inventory", "history", "backup", "restore", "replace"}) {
    EXPECT_NE(top.out.find(command), std::string::npos) << command;
    const Parsed help = Parse({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find(std::string("torvexa-cli ") + command), std::string::npos) << help.out;
  }
}

TEST(CommandLine, VersionIsPrintedWhereverItStands) {
  // The version counts as an answer by itself: without any command the status is still 0, where an
  // empty command line would be an error.
  for (std::vector<const char*> args : {std::vector<const char*>{"--version"}, {"--json", "--version"},
                                        {"search", "--version"}}) {
    const Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    // regex_match has to match the whole output, so one more line or a suffix after the third
    // number fails; a text of the form "torvexa-cli 1.2.3" and its line end passes.
    EXPECT_TRUE(std::regex_match(parsed.out, std::regex("torvexa-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << parsed.out;
    EXPECT_EQ(parsed.err, "");
  }
}

// "help" and "help COMMAND" show exactly what --help shows.
TEST(CommandLine, HelpAsACommandShowsTheSameHelp) {
  const auto table = CommandTable();
  const Parsed top = Parse(table, {"help"});
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_EQ(top.out, Parse(table, {"--help"}).out);
  EXPECT_NE(top.out.find("help"), std::string::npos) << "help is listed among the commands";
  // --json does not change the form of the help.
  EXPECT_EQ(Parse(table, {"--json", "help"}).out, top.out);
  for (const auto& command : table) {
    SCOPED_TRACE(command->name());
    // The pointer from c_str() has to last just until this call returns, since the parse keeps its
    // results as strings.
    const Parsed help = Parse(table, {"help", command->name().c_str()});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out, Parse(table, {command->name().c_str(), "--help"}).out);
    EXPECT_NE(help.out.find("torvexa-cli " + command->name()), std::string::npos) << help.out;
  }
}

// A word that names no command is said to be one, wherever the global options put it, with the list
// of those there are; nothing else is said about it (no "A subcommand is required").
TEST(CommandLine, AnUnknownCommandIsNamedAndTheCommandsListed) {
  // The full text after the first line, in the table's order. A command added, renamed or moved
  // has to be changed here too.
  const std::string list =
      "The commands: search, show, set, password, uri, reboot, erase, write-files, apply, watch, inventory, history, "
      "backup, restore, replace, report, help.\n"
      "Run 'torvexa-cli --help' for more.\n";
  struct Case {
    std::vector<const char*> args;
    std::string first_line;
  };
  // The command is the first word that is neither a global option nor the value of one: in "--json
  // -i tvtool0 --timeout 5 frobnicate x" both tvtool0 and 5 are passed over, and x is not
  // mentioned. A missing command differs from an unknown one in the first line alone.
  const Case cases[] = {
      {{"frobnicate"}, "torvexa-cli: unknown command 'frobnicate'\n"},
      {{"--json", "-i", "tvtool0", "--timeout", "5", "frobnicate", "x"}, "torvexa-cli: unknown command 'frobnicate'\n"},
      {{"--timeout=5", "-itvtool0", "frobnicate"}, "torvexa-cli: unknown command 'frobnicate'\n"},
      {{"help", "frobnicate"}, "torvexa-cli: unknown command 'frobnicate'\n"},
      {{"\x1b[2J"}, "torvexa-cli: unknown command '\\x1b[2J'\n"},  // written out, never sent to the terminal
      {{}, "torvexa-cli: a command is required\n"},
      {{"--json"}, "torvexa-cli: a command is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.status, EXIT_USAGE);
    EXPECT_EQ(parsed.err, c.first_line + list);
    EXPECT_EQ(parsed.out, "");
  }
}

// A value of the wrong kind says what kind is wanted.
TEST(CommandLine, AWrongValueSaysWhatIsWanted) {
  struct Case {
    std::vector<const char*> args;
    const char* said;
  };
  // The limits belong to the option: 0.05 seconds is within the range of --wait but below the 0.5
  // that --interval starts at. "nan" has a case because it can be read as a floating-point number,
  // yet compares false with both limits, so a check for "too small or too large" would let it
  // pass.
  const Case cases[] = {
      {{"--timeout", "abc", "search"},
       "torvexa-cli: --timeout: a number of seconds from 0.001 to 86400 (a day) is wanted, not 'abc'\n"},
      {{"search", "--timeout", "0"},
       "torvexa-cli: --timeout: a number of seconds from 0.001 to 86400 (a day) is wanted, not '0'\n"},
      {{"search", "--wait", "nan"},
       "torvexa-cli: --wait: a number of seconds from 0.001 to 86400 (a day) is wanted, not 'nan'\n"},
      {{"search", "--expect", "many"}, "torvexa-cli: --expect: a whole number from 1 to 4096 is wanted, not 'many'\n"},
      {{"write-files", "027700000001", "--jobs", "1.5"}, "torvexa-cli: --jobs: a whole number from 1 to"},
      // Twice the window's pace at the most: every device answers every search.
      {{"watch", "--interval", "0.05"},
       "torvexa-cli: --interval: a number of seconds from 0.5 to 86400 (a day) is wanted, not '0.05'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.status, EXIT_USAGE);
    // Searching backwards from position 0 can match at the very start and nowhere else. It is a
    // comparison of the beginning, which lets the --jobs case leave out its upper limit.
    EXPECT_EQ(parsed.err.rfind(c.said, 0), 0u) << parsed.err;
  }
}

TEST(CommandLine, ACommandsHelpEndsWithItsOwnFooterThenTheNoteOnGlobalOptions) {
  // Both the wording and the line break are compared, so a new global option has to be added here
  // as well.
  const std::string note =
      "Global options (-i, --timeout, --json, --password-file, --store, --no-store) go before or after\n"
      "the command; see 'torvexa-cli --help'.\n";
  Probe* probe = nullptr;
  const auto table = ProbeTable(&probe);
  const Parsed own = Parse(table, {"probe", "--help"});
  EXPECT_EQ(own.status, 0);
  // The two line ends ask for an empty line before the footer, and the note must follow the footer
  // directly.
  EXPECT_NE(own.out.find("\n\nThe probe's own footer.\n" + note), std::string::npos) << own.out;
  // Without a footer of its own only the note; never the program's footer.
  const Parsed plain = Parse({"show", "--help"});
  // Here the note itself comes right after the empty line, which leaves no room for a footer
  // between them.
  EXPECT_NE(plain.out.find("\n\n" + note), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("Exit status"), std::string::npos) << plain.out;
  // Shows that the program's own help does contain these words; without this, their absence above
  // would prove nothing once the footer is reworded.
  EXPECT_NE(Parse({"--help"}).out.find("Exit status"), std::string::npos);
}

}  // namespace
