/*
 * Tests the command-line parser alone, with no device and no child process: an argument list goes
 * into ParseInvocation, and the status, the filled Invocation and both output texts come back in
 * one value. The tests rest on one convention: -1 means the line was understood and the command
 * should go on, while 0 after help and EXIT_USAGE after an error mean the program is finished.
 * Each parse starts from a new Invocation, so no test depends on another.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/exit_status.h"

namespace {

// Everything one parse yields. The tests read the invocation only where status is -1.
struct Parsed {
  int status;
  Invocation invocation;
  std::string out;
  std::string err;
};

// Takes the list by value because the program name has to go in front as argv[0]. The array has no
// closing null pointer, unlike the argv of main, so the parser has only the count to go by.
Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "torvexa-cli");
  Parsed parsed;
  std::ostringstream out, err;
  parsed.status = ParseInvocation(static_cast<int>(args.size()), args.data(), &parsed.invocation, out, err);
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

TEST(Options, APasswordArgumentIsRefusedAndTheWaysAreNamed) {
  // Three shapes: a separate value before the command, an attached value after it, and no value at
  // all. The first entry spells out its type because a range-for over braces must deduce the
  // element type, and bare inner braces give it none.
  for (std::vector<const char*> args : {std::vector<const char*>{"--password", "x", "show", "027700000001"},
                                        {"show", "027700000001", "--password=x"},
                                        {"--json", "search", "--password"}}) {
    const Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.status, EXIT_USAGE);
    EXPECT_NE(parsed.err.find("--password-file"), std::string::npos) << parsed.err;
    EXPECT_NE(parsed.err.find("TORVEXA_PASSWORD"), std::string::npos) << parsed.err;
  }
  // The new password has its own file option, and the message must point to that one.
  const Parsed fresh = Parse({"password", "027700000001", "--new-password", "x"});
  EXPECT_EQ(fresh.status, EXIT_USAGE);
  EXPECT_NE(fresh.err.find("--new-password-file"), std::string::npos) << fresh.err;
  // The file option itself is the way.
  EXPECT_EQ(Parse({"--password-file", "pw.txt", "show", "027700000001"}).status, -1);
}

TEST(Options, GlobalOptionsGoBeforeOrAfterTheCommand) {
  // The same options on either side of the command must give the same invocation. One --timeout
  // replaces both default waits: 0.5 seconds becomes 500 ms for searches and for commands.
  for (std::vector<const char*> args : {std::vector<const char*>{"--json", "-i", "tvtool0", "--timeout", "0.5", "show", "10.77.0.2"},
                                        {"show", "10.77.0.2", "--json", "-i", "tvtool0", "--timeout", "0.5"}}) {
    const Parsed parsed = Parse(args);
    ASSERT_EQ(parsed.status, -1) << parsed.err;
    EXPECT_EQ(parsed.invocation.command, Command::SHOW);
    EXPECT_TRUE(parsed.invocation.json);
    EXPECT_EQ(parsed.invocation.interface, "tvtool0");
    EXPECT_EQ(parsed.invocation.device, "10.77.0.2");
    EXPECT_EQ(parsed.invocation.SearchMs(), 500);
    EXPECT_EQ(parsed.invocation.CommandMs(), 500);
  }
}

// Both waits are read from one reboot invocation, so neither getter depends on which command was
// parsed.
TEST(Options, TheDefaultWaitsDifferForSearchAndCommands) {
  const Parsed parsed = Parse({"reboot", "027700000001"});
  ASSERT_EQ(parsed.status, -1);
  EXPECT_EQ(parsed.invocation.SearchMs(), 2000);
  EXPECT_EQ(parsed.invocation.CommandMs(), 3000);
}

TEST(Options, EachCommandTakesItsArguments) {
  // The variable is reused below, but each assignment replaces it whole, so flags such as force
  // cannot leak into the next case.
  Parsed parsed = Parse({"set", "027700000001", "alias=a", "port=1", "--force", "--dry-run"});
  ASSERT_EQ(parsed.status, -1) << parsed.err;
  EXPECT_EQ(parsed.invocation.command, Command::SET);
  // Assignments stay as unparsed text in the order given; field names and values are not judged at
  // this stage.
  EXPECT_EQ(parsed.invocation.assignments, (std::vector<std::string>{"alias=a", "port=1"}));
  EXPECT_TRUE(parsed.invocation.force);
  EXPECT_TRUE(parsed.invocation.dry_run);

  parsed = Parse({"search", "--csv", "--with-config", "--wait", "5", "--expect", "40"});
  ASSERT_EQ(parsed.status, -1) << parsed.err;
  EXPECT_TRUE(parsed.invocation.csv && parsed.invocation.with_config);
  EXPECT_EQ(parsed.invocation.wait_s, 5);
  EXPECT_EQ(parsed.invocation.expect, 40);

  parsed = Parse({"apply", "plan.csv", "--page", "p.html", "--dry-run"});
  ASSERT_EQ(parsed.status, -1) << parsed.err;
  EXPECT_EQ(parsed.invocation.plan, "plan.csv");
  EXPECT_EQ(parsed.invocation.page, "p.html");

  parsed = Parse({"uri", "10.77.0.2", "http://a/b"});
  ASSERT_EQ(parsed.status, -1) << parsed.err;
  EXPECT_EQ(parsed.invocation.uri, "http://a/b");

  parsed = Parse({"erase", "10.77.0.2", "--yes"});
  ASSERT_EQ(parsed.status, -1) << parsed.err;
  EXPECT_TRUE(parsed.invocation.yes);
}

TEST(Options, UsageErrorsEndWithStatusTwo) {
  // Each entry has one fault. "soon" is not a number, while 1e10 is a valid number refused for its
  // size, a day being 86400 seconds.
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
  };
  for (const auto& args : wrong) {
    const Parsed parsed = Parse(args);
    // The first entry is empty, so args[0] may not be read without this test.
    EXPECT_EQ(parsed.status, EXIT_USAGE) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(parsed.err.empty());
  }
}

// Help wins over missing arguments: "show" alone is a usage error, yet "show --help" ends with 0.
TEST(Options, EveryCommandHasHelp) {
  const Parsed top = Parse({"--help"});
  EXPECT_EQ(top.status, 0);
  // This list is written by hand, so a new command is covered only once it is added here.
  for (const char* command : {"search", "show", "set", "password", "uri", "reboot", "erase", "write-files", "apply"}) {
    EXPECT_NE(top.out.find(command), std::string::npos) << command;
    const Parsed help = Parse({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find(std::string("torvexa-cli ") + command), std::string::npos) << help.out;
  }
}

}  // namespace
