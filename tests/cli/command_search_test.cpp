// SPDX-License-Identifier: GPL-3.0-or-later
// search: who answers, in each output form, and when the search ends.
#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"
#include "tests/cli/text_lines.h"

namespace clitest {
namespace {

using nlohmann::json;

class Search : public CliTest {};

TEST_F(Search, ListsEveryDeviceThatAnswers) {
  StartDevices({"--devices", "3", "--version", "2.3"});
  const CliRun run = RunCli({"--json", "search"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json list = run.Json();
  ASSERT_EQ(list.size(), 3u) << run.out;
  EXPECT_EQ(list[0], (json{{"mac", Mac(0)}, {"ip", "10.77.0.2"}, {"alias", "读卡器"}, {"version", "2.3"},
                           {"interface", "tvtool0"}, {"shared_ip", false}}));
  EXPECT_EQ(list[2]["mac"], Mac(2));
  EXPECT_EQ(list[2]["alias"], "读卡器-2");

  const auto csv = TextLines(RunCli({"search", "--csv"}).out);
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0], "mac,ip,alias,version,interface,shared_ip");
  EXPECT_EQ(csv[1], Mac(0) + ",10.77.0.2,读卡器,2.3,tvtool0,");

  const auto table = TextLines(RunCli({"search"}).out);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].find("ALIAS"), 0u);
}

TEST_F(Search, ExpectEndsTheSearchOnceEnoughHaveAnswered) {
  StartDevices({"--devices", "3"});
  const CliRun run = RunCli({"--json", "search", "--wait", "60", "--expect", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json().size(), 3u);
  // A search is sent once a second while it lasts: a few at most, not sixty.
  EXPECT_LT(CountOutcome("search"), 10);
}

TEST_F(Search, WaitKeepsSearchingOnceASecondWhateverTheTimeout) {
  StartDevices({});
  const CliRun run = RunCli({"--timeout", "0.2", "-i", "10.77.0.1", "--json", "search", "--wait", "1.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json().size(), 1u);
  // On the one interface, a search at the start and another a second later: the time-out alone
  // would have ended it after the first.
  EXPECT_GE(CountOutcome("search"), 2);
}

TEST_F(Search, FewerThanExpectedEndsWithThreeAndStillLists) {
  StartDevices({"--devices", "2"});
  const CliRun run = RunCli({"--json", "search", "--wait", "1.5", "--expect", "3"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.Json().size(), 2u);
  EXPECT_NE(run.err.find("only 2 of the 3 expected devices answered"), std::string::npos) << run.err;
}

TEST_F(Search, DevicesOnOneAddressAreMarked) {
  StartDevices({"--devices", "3", "--set", "2:ip=10.77.0.2"});
  const json list = RunCli({"--json", "search", "--expect", "3"}).Json();
  ASSERT_EQ(list.size(), 3u);
  int shared = 0;
  for (const json& device : list) shared += device["shared_ip"].get<bool>() ? 1 : 0;
  EXPECT_EQ(shared, 2);
  const CliRun table = RunCli({"search", "--expect", "3"});
  EXPECT_NE(table.out.find("10.77.0.2 !"), std::string::npos) << table.out;
}

TEST_F(Search, AnInterfaceCanBeNamedOrGivenByAddress) {
  StartDevices({});
  for (const char* interface : {"tvtool0", "10.77.0.1"}) {
    const CliRun run = RunCli({"--json", "-i", interface, "search", "--expect", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.Json().size(), 1u) << interface;
  }
}

TEST_F(Search, TheStateExportsAsAPlanWithoutTheDevicesThatCannotBeRead) {
  StartDevices({"--devices", "3", "--set", "1:password=other"});
  const CliRun run = RunCli({"search", "--csv", "--with-config", "--expect", "3"});
  EXPECT_EQ(run.status, 1) << run.err;  // one device refused the read
  EXPECT_NE(run.err.find(Mac(1)), std::string::npos) << run.err;
  const auto csv = TextLines(run.out);
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(csv[0], "mac,alias,ip,port,mask,gateway,mode,target-ip,target-port");
  EXPECT_EQ(csv[1], Mac(0) + ",读卡器,10.77.0.2,80,255.255.255.0,10.77.0.1,tcp-server,0.0.0.0,0");
  EXPECT_EQ(csv[2].substr(0, 17), Mac(2));

  const json list = RunCli({"--json", "search", "--with-config", "--expect", "3"}).Json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["config"]["port"], 80);
  EXPECT_FALSE(list[1].contains("config"));
}

TEST_F(Search, TwoOutputFormsAtOnceAreRefusedBeforeSending) {
  StartDevices({});
  ExpectRefusedBeforeSending({{{"search", "--csv", "--json"}, "--csv and --json exclude each other"}});
}

TEST_F(Search, NobodyAnsweringIsSaid) {
  StartDevices({"--product-id", "SOMETHING_ELSE"});
  const CliRun run = RunCli({"--timeout", "0.5", "search"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("no device answered"), std::string::npos);
}

}  // namespace
}  // namespace clitest
