// SPDX-License-Identifier: GPL-3.0-or-later
// The program as installed: no toolkit linked, and its manual page and completion know every
// command and option that its --help names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

// Runs the built program and sets its own help against its manual page and its bash completion,
// with ldd, groff and bash doing the reading. OptionsByCommand asks for the help of each entry in
// COMMANDS, and LongOptions takes the options out of it, so a new option is checked without a
// change here, while a new command has to be added to this list. Pages and the completion script
// are found through TORVEXA_SOURCE_DIR, generated pages through TORVEXA_BINARY_DIR.
const std::vector<std::string> COMMANDS{"search", "show", "set", "password", "uri", "reboot", "erase",
                                        "write-files", "apply", "watch", "inventory", "history", "backup",
                                        "restore", "replace", "help"};

std::string SourceFile(const std::string& path) {
  const char* source = std::getenv("TORVEXA_SOURCE_DIR");
  // A file that cannot be opened reads as an empty string, not as an error. Without the variable
  // the path is taken from the working directory.
  std::ifstream in(std::string(source != nullptr ? source : ".") + "/" + path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Long options that a help text lists: on the lines that start with an option, "--" and a
// lower-case word with hyphens inside.
std::set<std::string> LongOptions(const std::string& help) {
  std::set<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] != '-') continue;
    // Two spaces end the names and begin the description, so an option only mentioned in a
    // description is not counted. Without two spaces the length is larger than the rest of the
    // line, and substr takes all of it.
    const std::string names = line.substr(first, line.find("  ", first) - first);
    for (size_t at = names.find("--"); at != std::string::npos; at = names.find("--", at + 2)) {
      size_t end = at + 2;
      while (end < names.size() && ((names[end] >= 'a' && names[end] <= 'z') || names[end] == '-')) ++end;
      // A bare "--" has no letters after it and is skipped. "--store=FILE" would stop at the
      // equals sign and give "--store".
      if (end > at + 2) options.insert(names.substr(at, end - at));
    }
  }
  return options;
}

// The options of every command, from the program's own help.
std::map<std::string, std::set<std::string>> OptionsByCommand() {
  std::map<std::string, std::set<std::string>> options;
  for (const std::string& command : COMMANDS) {
    const CliRun help = RunCli({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    options[command] = LongOptions(help.out);
  }
  // The empty key holds the options of the program itself; the tests below check for it where a
  // command name is needed.
  options[""] = LongOptions(RunCli({"--help"}).out);
  return options;
}

TEST(Program, LinksNoToolkit) {
  std::string output;
  // ldd also lists what the libraries themselves pull in, so a toolkit that comes in indirectly is
  // found too.
  ASSERT_EQ(testsupport::RunProgram({"ldd", CliPath()}, &output), 0) << output;
  EXPECT_NE(output.find("libglib"), std::string::npos) << output;  // ldd did list the libraries
  EXPECT_EQ(output.find("libgtk"), std::string::npos) << output;
  EXPECT_EQ(output.find("libgdk"), std::string::npos) << output;
}

TEST(Program, TheManualPageNamesEveryCommandAndOption) {
  std::string page = SourceFile("docs/man/torvexa-cli.1");
  ASSERT_FALSE(page.empty());
  // roff writes a hyphen as a backslash and a hyphen. Only the backslash is erased, so
  // "\-\-dry\-run" becomes "--dry-run" and can be compared with the help.
  for (size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at)) page.erase(at, 1);
  const auto options_by_command = OptionsByCommand();
  EXPECT_EQ(options_by_command.at("set").count("--dry-run"), 1u);  // the help was read
  for (const auto& [command, options] : options_by_command) {
    if (!command.empty()) {
      // The bold macro is part of the search because words such as "set" or "show" could turn up
      // in ordinary sentences.
      EXPECT_NE(page.find(".B " + command), std::string::npos) << command;
    }
    for (const std::string& option : options) {
      EXPECT_NE(page.find(option), std::string::npos) << command << " " << option;
    }
  }
}

// The version the program prints is the one its manual page is of.
TEST(Program, TheManualPageIsOfTheVersionTheProgramPrints) {
  const CliRun version = RunCli({"--version"});
  ASSERT_EQ(version.status, 0) << version.err;
  ASSERT_EQ(version.out.rfind("torvexa-cli ", 0), 0u) << version.out;
  // "torvexa-cli " is 12 characters long. With a line end at 15, the 15 - 12 = 3 characters
  // between them are the number.
  const std::string number = version.out.substr(12, version.out.find('\n') - 12);
  const std::string page = SourceFile("docs/man/torvexa-cli.1");
  const std::string title = page.substr(0, page.find('\n'));
  // The closing quote keeps a number from matching the beginning of a longer one.
  EXPECT_NE(title.find(" \"torvexa-id_reader " + number + "\" "), std::string::npos) << title;
}

TEST(Program, ManualPagesFormatWithoutWarnings) {
  const char* binary = std::getenv("TORVEXA_BINARY_DIR");
  // A std::string cannot be made from a null pointer, so the test stops here when the variable is
  // missing.
  ASSERT_NE(binary, nullptr);
  const char* source = std::getenv("TORVEXA_SOURCE_DIR");
  for (const std::string& page : {std::string(source) + "/docs/man/torvexa-cli.1",
                                  std::string(source) + "/docs/man/torvexa-id_reader.1",
                                  std::string(binary) + "/cli/man/torvexa-device-emulator.1",
                                  std::string(binary) + "/po/man/zh_CN/torvexa-cli.1"}) {
    std::string output;
    // -k: the pages are UTF-8, as man(1) reads them.
    EXPECT_EQ(testsupport::RunProgram({"groff", "-k", "-man", "-ww", "-z", "-Tutf8", page}, &output), 0) << page;
    // With -z no formatted page is printed, so whatever is left is a complaint. The exit status
    // alone does not tell of warnings.
    EXPECT_EQ(output, "") << page;
  }
}

// What the completion offers after the words typed (the last one being completed).
std::set<std::string> Complete(const std::vector<std::string>& words) {
  // Sets by hand what bash sets when Tab is pressed. compopt is replaced by an empty function
  // because the builtin fails outside a running completion.
  std::string script =
      "source /usr/share/bash-completion/bash_completion\n"
      "source '" + std::string(std::getenv("TORVEXA_SOURCE_DIR")) + "/cli/completion/torvexa-cli'\n"
      "compopt() { :; }\n"
      "COMP_WORDS=(";
  // The quotes keep an empty word as an element of its own, which stands for a new word not yet
  // begun. A word given here must not contain a single quote.
  for (const std::string& word : words) script += "'" + word + "' ";
  // The index counts from zero: for two words COMP_CWORD is 1, the last one.
  script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
            "\nCOMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
            "_torvexa_cli\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::string output;
  EXPECT_EQ(testsupport::RunProgram({"bash", "-c", script}, &output), 0) << output;
  std::set<std::string> offered;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // printf prints one empty line even for an empty array, so dropping it turns no offers into an
    // empty set.
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

TEST(Program, CompletionOffersEveryCommandAndOption) {
  const std::set<std::string> commands = Complete({"torvexa-cli", ""});
  for (const std::string& command : COMMANDS) EXPECT_EQ(commands.count(command), 1u) << command;
  // The completion has to step over an option and its value: "tvtool0" belongs to -i and is not
  // the command.
  EXPECT_EQ(Complete({"torvexa-cli", "--json", "-i", "tvtool0", "wr"}), std::set<std::string>{"write-files"});
  for (const auto& [command, options] : OptionsByCommand()) {
    std::vector<std::string> words{"torvexa-cli"};
    // A command gets a device's MAC after it, so the options are asked for where a user would type
    // them.
    if (!command.empty()) words.insert(words.end(), {command, "02:77:00:00:00:01"});
    words.push_back("--");
    const std::set<std::string> offered = Complete(words);
    for (const std::string& option : options) EXPECT_EQ(offered.count(option), 1u) << command << " " << option;
  }
  // The values come without "mode=", since bash breaks words at the equals sign and replaces only
  // what follows it.
  EXPECT_EQ(Complete({"torvexa-cli", "set", "02:77:00:00:00:01", "mode=http"}),
            (std::set<std::string>{"http-server", "http-client"}));
  EXPECT_EQ(Complete({"torvexa-cli", "set", "02:77:00:00:00:01", "target"}),
            (std::set<std::string>{"target-ip=", "target-port="}));
  EXPECT_EQ(Complete({"torvexa-cli", "help", "wr"}), std::set<std::string>{"write-files"});
  // help takes a single command, so nothing is offered after "apply".
  EXPECT_EQ(Complete({"torvexa-cli", "help", "apply", ""}), std::set<std::string>{});
}

}  // namespace
}  // namespace clitest
