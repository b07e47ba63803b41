// SPDX-License-Identifier: GPL-3.0-or-later
// Devices that call themselves anything a hostile host could send: every alias of
// tests/support/hostile_names.h, each on an emulated device of its own, through every output of the
// program (table, JSON, CSV, messages, the dry run, the erase prompt) and through an export that is
// applied unedited.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "base/csv_text.h"
#include "base/printable_text.h"
#include "base/text_encoding.h"
#include "fleet/csv_reader.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/hostile_names.h"

namespace clitest {
namespace {

using nlohmann::json;

const std::vector<hostile::Name>& Names() { return hostile::Names(); }
const std::string COUNT = std::to_string(Names().size());

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

std::string DeviceIp(size_t k) { return "10.77.0." + std::to_string(2 + k); }

// A byte a terminal acts on, or a hidden control in UTF-8, other than the line ends.
std::string FirstRawControl(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    std::uint32_t code_point = 0;
    const size_t length = Utf8CharAt(text, at, &code_point);
    if (length == 0) return "byte " + Hex(text.substr(at, 1)) + " at " + std::to_string(at);
    if (code_point != '\n' && IsHiddenControl(code_point)) return "U+" + Hex(text.substr(at, length));
    at += length;
  }
  return "";
}

// What the alias of a device comes back as where the output is text: exactly, or with its bytes
// that are not text written as \xHH.
std::string AsText(const hostile::Name& name) { return name.raw ? ValidUtf8Text(name.text) : name.text; }

class Untrusted : public CliTest {
 protected:
  // One device per hostile name, device k named by name k, all with the usual password.
  void SetUp() override {
    std::vector<std::string> args{"--devices", COUNT};
    for (size_t k = 0; k < Names().size(); ++k) {
      const hostile::Name& name = Names()[k];
      args.push_back("--set");
      args.push_back(std::to_string(k) + ":alias-hex=" + Hex(name.raw ? name.text : ToGb18030(name.text.c_str())));
    }
    StartDevices(args);
  }
};

TEST_F(Untrusted, TheTableShowsEveryAliasEscapedOneLineADevice) {
  const CliRun run = RunCli({"search", "--expect", COUNT});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FirstRawControl(run.out + run.err), "") << run.out;
  std::map<std::string, std::string> line_of_mac;
  size_t lines = 0;
  for (size_t start = 0; start < run.out.size(); ++lines) {
    const size_t end = run.out.find('\n', start);
    const std::string line = run.out.substr(start, end - start);
    for (size_t k = 0; k < Names().size(); ++k) {
      if (line.find(Mac(static_cast<int>(k))) != std::string::npos) line_of_mac[Mac(static_cast<int>(k))] = line;
    }
    start = end + 1;
  }
  EXPECT_EQ(lines, Names().size() + 1) << run.out;  // no alias made a line of its own
  for (size_t k = 0; k < Names().size(); ++k) {
    const std::string& line = line_of_mac[Mac(static_cast<int>(k))];
    EXPECT_EQ(line.find(Names()[k].printable + "  "), 0u) << Names()[k].label << ": " << line;
  }
}

TEST_F(Untrusted, JsonCarriesEveryAliasWithItsControlsEscaped) {
  const CliRun run = RunCli({"--json", "search", "--expect", COUNT});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FirstRawControl(run.out), "") << run.out;
  const json list = run.Json();
  ASSERT_EQ(list.size(), Names().size()) << run.out;
  for (const json& device : list) {
    const size_t k = std::stoul(device["ip"].get<std::string>().substr(8)) - 2;
    ASSERT_LT(k, Names().size());
    EXPECT_EQ(device["alias"], AsText(Names()[k])) << Names()[k].label;
  }
}

TEST_F(Untrusted, CsvGuardsFormulasKeepsEveryAliasAndShowsNoControlOnATerminal) {
  const CliRun run = RunCli({"search", "--csv", "--expect", COUNT});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<CsvRecord> records;
  CsvProblem problem;
  ASSERT_TRUE(ParseCsv(run.out, &records, &problem)) << problem.line;
  ASSERT_EQ(records.size(), Names().size() + 1);
  for (size_t r = 1; r < records.size(); ++r) {
    const size_t k = std::stoul(records[r].fields[1].substr(8)) - 2;
    ASSERT_LT(k, Names().size());
    EXPECT_EQ(records[r].fields[2], AsText(Names()[k])) << Names()[k].label;
  }
  // In the file itself, an alias a spreadsheet would run starts with the guard.
  for (size_t k = 0; k < Names().size(); ++k) {
    const char first = Names()[k].text[0];
    if (std::string("=+-@\t\r'").find(first) == std::string::npos) continue;
    const std::string before = DeviceIp(k) + ",";
    EXPECT_TRUE(run.out.find(before + "'") != std::string::npos || run.out.find(before + "\"'") != std::string::npos)
        << Names()[k].label << "\n" << run.out;
  }

  // On a terminal the same listing shows the controls written out.
  const TerminalSession screen = RunOnTerminal({"search", "--csv", "--expect", COUNT}, {});
  EXPECT_EQ(screen.status, 0) << screen.screen;
  // The terminal itself turns every line end into CR LF.
  std::string shown = screen.screen;
  for (size_t at = shown.find("\r\n"); at != std::string::npos; at = shown.find("\r\n", at)) shown.erase(at, 1);
  EXPECT_EQ(FirstRawControl(shown), "") << shown;
  EXPECT_NE(shown.find(Names()[0].printable), std::string::npos) << shown;
}

TEST_F(Untrusted, AnExportAppliedUneditedChangesNoDevice) {
  const std::string password = WriteFile("pw", std::string(PASSWORD) + "\n");
  const CliRun exported = RunCli({"--password-file", password, "search", "--csv", "--with-config", "--expect", COUNT});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The aliases that are not text cannot be written back; their cells stay empty, and that is said.
  for (const hostile::Name& name : Names()) {
    EXPECT_EQ(exported.err.find(name.printable) != std::string::npos, name.raw) << name.label << "\n" << exported.err;
  }
  const std::string plan = WriteFile("plan.csv", exported.out);

  const CliRun dry = RunCli({"--json", "apply", plan, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const json document = dry.Json();
  ASSERT_EQ(document["rows"].size(), Names().size()) << dry.out;
  for (const json& row : document["rows"]) {
    EXPECT_EQ(row["changes"], json::object()) << row.dump();
    EXPECT_EQ(row["result"], "ok") << row.dump();
  }
  const CliRun text = RunCli({"apply", plan, "--dry-run"});
  EXPECT_EQ(text.status, 0) << text.err;
  size_t unchanged = 0;
  for (size_t at = text.out.find("  no change\n"); at != std::string::npos; at = text.out.find("  no change\n", at + 1)) {
    ++unchanged;
  }
  EXPECT_EQ(unchanged, Names().size()) << text.out;
  for (const auto& entry : LogUpToNow()) EXPECT_NE(entry.outcome, "config-written") << entry.line;
}

TEST_F(Untrusted, MessagesAndTheDryRunShowEveryAliasEscaped) {
  std::string plan = "mac,alias\n";
  for (size_t k = 0; k < Names().size(); ++k) plan += Mac(static_cast<int>(k)) + ",plain\n";
  const CliRun dry = RunCli({"apply", WriteFile("rename.csv", plan), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(FirstRawControl(dry.out + dry.err), "") << dry.out;
  for (const hostile::Name& name : Names()) {
    EXPECT_NE(dry.out.find("alias  \"" + name.printable + "\" -> \"plain\"\n"), std::string::npos)
        << name.label << "\n" << dry.out;
  }

  // set's own lines, the configuration as show and search --with-config print it.
  const CliRun set = RunCli({"set", Mac(0), "alias=plain", "--dry-run"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, Mac(0) + ": alias \"" + Names()[0].printable + "\" -> \"plain\"\n");
  const CliRun show = RunCli({"show", Mac(1)});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out.find("alias        " + Names()[1].printable + "\n"), 0u) << show.out;
  const CliRun listed = RunCli({"search", "--with-config", "--expect", COUNT});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(FirstRawControl(listed.out + listed.err), "") << listed.out;

  // A plan whose cells are hostile: the messages that quote them escape them too.
  const CliRun bad = RunCli({"apply", WriteFile("bad.csv", "mac,\x1b]0;x\x07\n\x1b[2J\xe2\x80\xae,1\n")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(FirstRawControl(bad.err), "") << bad.err;
  EXPECT_NE(bad.err.find("unknown column \"\\x1b]0;x\\x07\""), std::string::npos) << bad.err;
}

TEST_F(Untrusted, TheErasePromptShowsTheAliasEscaped) {
  // Device 1 clears the screen when its name is printed raw.
  const TerminalSession declined = RunOnTerminal(
      {"erase", Mac(1)}, {{"Device password: ", std::string(PASSWORD) + "\n"}, {"erase: ", "no\n"}});
  EXPECT_EQ(declined.status, 2) << declined.screen;
  EXPECT_NE(declined.screen.find("\"" + Names()[1].printable + "\")?"), std::string::npos) << declined.screen;
  EXPECT_EQ(declined.screen.find('\x1b'), std::string::npos) << declined.screen;
  EXPECT_EQ(emulator().ReadState(1).Counter("erases"), 0);
}

}  // namespace
}  // namespace clitest
