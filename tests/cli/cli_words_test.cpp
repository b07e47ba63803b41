// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's words for the plan's, the fields' and the guard rails' problems.
#include "cli/cli_words.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fleet/plan.h"

namespace {

// Checks the wording of problems in two ways. Broken plan texts go through ParsePlan, which fills
// a list of problems, and PlanProblemText then words an entry. A plan that parses can still hold a
// conflict between rows, so one case passes its rows on to PlanAddressClashes and words the
// finding with the same function. The configuration cases set the fields of a ConfigProblem by
// hand, so they pin down the text alone and not the checks that would raise it.
struct BadPlan {
  const char* name;
  // A plain C string, so a case here ends at its first NUL; texts that must contain one are in the
  // password test below.
  const char* text;
  const char* error;  // a piece of the first message
};

class BadPlans : public ::testing::TestWithParam<BadPlan> {};

TEST_P(BadPlans, AreToldWithTheirLine) {
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  EXPECT_FALSE(ParsePlan(GetParam().text, &rows, &problems));
  // Stops the test here, because problems[0] below would read past the end of an empty list. Only
  // that first entry is compared, so a text with several faults depends on the order in which they
  // are reported.
  ASSERT_FALSE(problems.empty());
  const std::string text = PlanProblemText(problems[0]);
  EXPECT_NE(text.find(GetParam().error), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, BadPlans,
    ::testing::Values(
        BadPlan{"UnknownColumn", "mac,speed\n027700000001,1\n", "line 1: unknown column \"speed\""},
        BadPlan{"NoMacColumn", "alias\nx\n", "no mac column"},
        BadPlan{"ColumnTwice", "mac,port,port\n027700000001,1,2\n", "column \"port\" appears twice"},
        BadPlan{"SpellingsOfOneColumn", "mac,target-ip,target_ip\n027700000001,,\n",
                "line 1: columns \"target-ip\" and \"target_ip\" are the same column"},
        // An empty cell under the second spelling would cancel the step the first asks for.
        BadPlan{"SpellingsOfNewPassword", "mac,new-password,new_password\n027700000001,n3w,\n",
                "columns \"new-password\" and \"new_password\" are the same column"},
        BadPlan{"SpellingsOfWriteFiles", "mac,write-files,write_files\n027700000001,yes,\n",
                "columns \"write-files\" and \"write_files\" are the same column"},
        BadPlan{"MacInTwoCases", "mac,MAC\n027700000001,027700000002\n", "columns \"mac\" and \"MAC\""},
        BadPlan{"TooFewCells", "mac,alias,port\n027700000001,x\n", "line 2: 2 cells, the header has 3"},
        BadPlan{"TooManyCells", "mac,alias\n\n027700000001,x,y\n", "line 3: 3 cells, the header has 2"},
        BadPlan{"BadMac", "mac\n02:77:00:00:00\n", "line 2: \"02:77:00:00:00\" is not a MAC"},
        BadPlan{"BadOctet", "mac,ip\n027700000001,10.77.0.300\n", "line 2: ip: \"10.77.0.300\": octet 4 (300)"},
        BadPlan{"BadPort", "mac,port\n027700000001,65536\n", "line 2: port"},
        BadPlan{"LongAlias", "mac,alias\n027700000001,一二三四五六七八九十一\n", "takes 22 bytes"},
        BadPlan{"UriNotUtf8", "mac,uri\n027700000001,http://x/\xff\n", "line 2: the URI is not UTF-8 text"},
        BadPlan{"NotYes", "mac,reboot\n027700000001,sure\n", "line 2: reboot \"sure\""},
        BadPlan{"LongNewPassword", "mac,new-password\n027700000001,0123456789abcdef\n", "at most 15 bytes"},
        BadPlan{"SameMacTwice", "mac\n027700000001\n02:77:00:00:00:01\n", "line 3: 02:77:00:00:00:01 is planned already on line 2"},
        BadPlan{"HeaderOnly", "mac,alias\n", "no rows"},
        BadPlan{"Empty", "", "empty"},
        BadPlan{"UnclosedQuote", "mac,alias\n027700000001,\"x\n", "line 2"}),
    [](const ::testing::TestParamInfo<BadPlan>& param) { return std::string(param.param.name); });

TEST(Plan, APasswordCellMustBeTextWithoutNul) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal, so the bytes after \0 stay in the cell; built
  // from a plain literal, the text would end at "ab". In UTF-8, E9 needs continuation bytes after
  // it, and B6 cannot begin a character.
  const std::vector<std::pair<std::string, std::string>> plans{
      {"mac,password\n027700000001,ab\0cdefg\n"s, "line 2: password holds a NUL byte"},
      {"mac,new-password\n027700000001,ab\0cd\n"s, "line 2: new-password holds a NUL byte"},
      {"mac,password\n027700000001,caf\xE9\n", "line 2: password is not UTF-8 text"},
      {"mac,new-password\n027700000001,\xB6\xC1\n", "line 2: new-password is not UTF-8 text"},
      {"mac,password\n027700000001," + std::string(300, 'p') + "\n", "line 2: password: 300 bytes; a device takes at most 255"},
  };
  for (const auto& [text, message] : plans) {
    std::vector<PlanRow> rows;
    std::vector<PlanProblem> problems;
    EXPECT_FALSE(ParsePlan(text, &rows, &problems));
    // One bad cell gives exactly one problem, with no follow-on message for the same row.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(PlanProblemText(problems[0]).find(message), std::string::npos) << PlanProblemText(problems[0]);
  }
}

TEST(PlanWords, AClashNamesBothLines) {
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  // Two rows with the same ip still parse; the clash shows only when the rows are compared with
  // each other.
  ASSERT_TRUE(ParsePlan("mac,ip\n027700000001,10.77.0.9\n027700000002,10.77.0.8\n027700000003,10.77.0.9\n", &rows,
                        &problems));
  const std::vector<PlanProblem> clashes = PlanAddressClashes(rows);
  ASSERT_EQ(clashes.size(), 1u);
  EXPECT_EQ(PlanProblemText(clashes[0]), "line 4: ip 10.77.0.9 is assigned on line 2 too");
}

TEST(ConfigWords, EachObjectionNamesWhatIsWrong) {
  ConfigProblem problem;
  problem.ip = {10, 77, 0, 0};
  problem.mask = {255, 0, 255, 0};
  problem.gateway = {10, 78, 0, 1};
  problem.network = {10, 77, 0, 0};
  problem.prefix = 24;
  // MAC octets are printed in hex, so 0x77 is what appears as 77; a decimal 77 would appear as 4d.
  problem.other = {2, 0x77, 0, 0, 0, 2};
  const std::pair<ConfigProblem::Kind, const char*> cases[] = {
      {ConfigProblem::MASK_NOT_CONTIGUOUS, "mask 255.0.255.0 is not contiguous (ones must all come before the zeros)"},
      {ConfigProblem::NETWORK_ADDRESS, "ip 10.77.0.0 is the network address of 10.77.0.0/24"},
      {ConfigProblem::BROADCAST_ADDRESS, "ip 10.77.0.0 is the broadcast address of 10.77.0.0/24"},
      {ConfigProblem::GATEWAY_OUTSIDE, "gateway 10.78.0.1 is outside the device's subnet 10.77.0.0/24"},
      {ConfigProblem::ADDRESS_TAKEN, "ip 10.77.0.0 is already reported by 02:77:00:00:00:02"},
      {ConfigProblem::MASK_EMPTY, "mask 0.0.0.0 would put every address on the device's own network"},
      {ConfigProblem::GATEWAY_NETWORK, "gateway 10.78.0.1 is the network address of 10.77.0.0/24"},
      {ConfigProblem::GATEWAY_BROADCAST, "gateway 10.78.0.1 is the broadcast address of 10.77.0.0/24"},
      {ConfigProblem::GATEWAY_IS_DEVICE, "gateway 10.78.0.1 is the device's own address"},
  };
  for (const auto& [kind, text] : cases) {
    problem.kind = kind;
    EXPECT_EQ(ConfigProblemText(problem), text);
  }
  // Each range by its name, for the device, the gateway and the target.
  problem.target = {255, 255, 255, 255};
  const struct {
    ConfigProblem::Kind kind;
    AddressRange range;
    const char* text;
  } ranges[] = {
      {ConfigProblem::IP_UNUSABLE, AddressRange::LOOPBACK, "ip 10.77.0.0 is a loopback address (127.0.0.0/8): no device can have it"},
      {ConfigProblem::GATEWAY_UNUSABLE, AddressRange::MULTICAST, "gateway 10.78.0.1 is a multicast address (224.0.0.0/4)"},
      {ConfigProblem::GATEWAY_UNUSABLE, AddressRange::RESERVED, "gateway 10.78.0.1 is a reserved address (240.0.0.0/4)"},
      {ConfigProblem::IP_UNUSABLE, AddressRange::THIS_NETWORK, "ip 10.77.0.0 is a \"this network\" address (0.0.0.0/8): no device can have it"},
      {ConfigProblem::TARGET_UNUSABLE, AddressRange::BROADCAST,
       "target-ip 255.255.255.255 is the broadcast address (0.0.0.0 stands for no target)"},
  };
  for (const auto& r : ranges) {
    problem.kind = r.kind;
    // Set together with the kind for each case, or the range of the case before would choose the
    // words.
    problem.range = r.range;
    EXPECT_EQ(ConfigProblemText(problem), r.text);
  }
}

}  // namespace
