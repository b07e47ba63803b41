// SPDX-License-Identifier: GPL-3.0-or-later
// history: the journal of what the program did to emulated devices, as a script and a person read it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "tests/cli/cli_runner.h"
#include "tests/support/hostile_names.h"

namespace clitest {
namespace {

using nlohmann::json;

// A local date a number of days from today, as --since and --until take it.
std::string LocalDate(int days_from_today) {
  const std::time_t at = std::time(nullptr) + days_from_today * 86400;
  struct tm local {};
  localtime_r(&at, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string Login() {
  const passwd* account = getpwuid(getuid());
  return account != nullptr ? account->pw_name : std::to_string(getuid());
}

std::string Host() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

class History : public CliTest {
 protected:
  json Entries(std::vector<std::string> args, const CliOptions& options = {}) {
    args.insert(args.begin(), {"--json", "history"});
    const CliRun run = RunCli(args, options);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.Json();
  }
};

// One apply of three rows: each request has its entry, with what it asked and how it ended, in the
// run of the apply, newest first; a row whose device did not answer has one too, never sent.
TEST_F(History, ApplyIsJournaledRowByRowWithWhatCameOfEachStep) {
  StartDevices({"--devices", "2", "--reboot-ms", "300"});
  const std::string plan = WriteFile("plan.csv", "mac,alias,port,reboot\n" + Mac(0) + ",门厅,8080,\n" + Mac(1) +
                                                     ",,,yes\n02:77:00:00:00:99,ghost,,\n");
  const CliRun apply = RunCli({"apply", plan});
  EXPECT_EQ(apply.status, 3) << apply.err;

  const json entries = Entries({});
  ASSERT_EQ(entries.size(), 3u) << entries.dump(1);
  std::map<std::string, json> by_mac;
  for (const json& entry : entries) by_mac[entry["mac"]] = entry;
  const json& config = by_mac[Mac(0)];
  EXPECT_EQ(config["action"], "config");
  EXPECT_EQ(config["ip"], "10.77.0.2");
  EXPECT_EQ(config["changes"], (json{{{"field", "alias"}, {"from", "读卡器"}, {"to", "门厅"}},
                                     {{"field", "port"}, {"from", 80}, {"to", 8080}}}));
  EXPECT_EQ(config["outcome"], "ok");
  EXPECT_EQ(config["result"], "verified");
  const json& reboot = by_mac[Mac(1)];
  EXPECT_EQ(reboot["action"], "reboot");
  EXPECT_EQ(reboot["result"], "back");
  EXPECT_GE(reboot["back_seconds"].get<double>(), 0.3);
  const json& ghost = by_mac["02:77:00:00:00:99"];
  EXPECT_EQ(ghost["action"], "config");
  EXPECT_EQ(ghost["outcome"], "failed");
  EXPECT_EQ(ghost["result"], "not-sent");
  EXPECT_EQ(ghost["message"], "did not answer the search");
  for (const json& entry : entries) {
    EXPECT_EQ(entry["run"], entries[0]["run"]);
    EXPECT_EQ(entry["operator"], Login());
    EXPECT_EQ(entry["host"], Host());
    EXPECT_EQ(entry["front_end"], "cli");
    EXPECT_FALSE(entry["completed"].is_null()) << entry.dump();
  }
  // Newest first.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_GE(entries[i - 1]["time"].get<std::string>(), entries[i]["time"].get<std::string>());
  }

  // One device, by its MAC or by the address the store last saw it at; a period; a run.
  EXPECT_EQ(Entries({Mac(0)}), json::array({config}));
  EXPECT_EQ(Entries({"10.77.0.3"}), json::array({reboot}));
  EXPECT_EQ(Entries({"--since", LocalDate(1)}), json::array());
  EXPECT_EQ(Entries({"--until", LocalDate(-1)}), json::array());
  EXPECT_EQ(Entries({"--since", LocalDate(0), "--until", LocalDate(0)}).size(), 3u);
  EXPECT_EQ(Entries({"--run", std::to_string(entries[0]["run"].get<long>())}).size(), 3u);
  EXPECT_EQ(Entries({"--run", std::to_string(entries[0]["run"].get<long>() + 1)}), json::array());

  // Run by the Ansible collection, the runs are the collection's.
  CliOptions ansible;
  ansible.env["TORVEXA_FRONT_END"] = "ansible";
  ASSERT_EQ(RunCli({"set", Mac(0), "port=8081"}, ansible).status, 0);
  EXPECT_EQ(Entries({Mac(0)})[0]["front_end"], "ansible");
}

// What a person reads: a table with the device's own text made printable, the JSON escaped, and the
// options refused before anything is read.
TEST_F(History, DeviceTextsAreEscapedAndBadTimesRefused) {
  const hostile::Name& name = hostile::Names()[1];  // a terminal escape that clears the screen
  StartDevices({"--alias", name.text});
  ASSERT_EQ(RunCli({"set", Mac(0), "alias=门"}).status, 0);
  const CliRun table = RunCli({"history"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("alias \"" + name.printable + "\" -> \"门\""), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("verified"), std::string::npos) << table.out;
  const CliRun document = RunCli({"--json", "history"});
  EXPECT_EQ(document.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(document.Json()[0]["changes"][0]["from"], name.text);

  struct Bad {
    std::vector<std::string> args;
    std::string said;
  };
  for (const Bad& bad : {Bad{{"history", "--since", "yesterday"}, "--since: \"yesterday\" is no time"},
                         Bad{{"history", "--until", "2025-02-30"}, "--until: \"2025-02-30\" is no such date"},
                         Bad{{"history", "--run", "x"}, "--run: \"x\" is no run number"},
                         Bad{{"history", "10.77.0.99"}, "no device last seen at 10.77.0.99"},
                         Bad{{"history", Mac(0), Mac(1)}, "one DEVICE at most"},
                         Bad{{"--no-store", "history"}, "--no-store leaves nothing to show"}}) {
    const CliRun run = RunCli(bad.args);
    EXPECT_EQ(run.status, 2) << bad.said;
    EXPECT_NE(run.err.find(bad.said), std::string::npos) << run.err;
  }
}

// No store yet: nothing is recorded, which is said, and the answer is empty.
TEST_F(History, AStoreThatDoesNotExistYetIsAnEmptyHistory) {
  const CliRun run = RunCli({"--json", "history"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json(), json::array());
  EXPECT_NE(run.err.find("does not exist yet: nothing is recorded"), std::string::npos) << run.err;
  EXPECT_EQ(access(StorePath().c_str(), F_OK), -1) << "reading makes no store";
}

}  // namespace
}  // namespace clitest
