// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/plan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/text_encoding.h"
#include "cli/cli_output.h"
#include "tests/support/hostile_names.h"

namespace {

// Feeds CSV text to the plan parser and checks the rows, the field changes or the error messages
// that come out. Text meant to be accepted goes through ParseOk, while refused text goes straight
// to ParsePlan so that its false result and its messages can be examined. The export tests close
// the circle: DevicesPlanCsv writes a device's state as a plan, the plan is parsed again, and its
// changes are applied to a block that DifferingFields compares with the device's own.
std::vector<PlanRow> ParseOk(const std::string& text) {
  std::vector<PlanRow> rows;
  std::vector<std::string> errors;
  // A failed parse is recorded but does not stop the caller, so tests that index the rows assert
  // their number first. The condition keeps errors[0] from being read when the parser gave no
  // message.
  EXPECT_TRUE(ParsePlan(text, &rows, &errors)) << (errors.empty() ? "" : errors[0]);
  return rows;
}

TEST(Plan, EveryColumnReachesItsRow) {
  // The header mixes cases and spellings on purpose: MAC in capitals, target-ip with a hyphen,
  // target_port with an underscore. The second row has only a MAC but still as many cells as the
  // header.
  const auto rows = ParseOk(
      "MAC,password,alias,ip,port,mask,gateway,mode,target-ip,target_port,uri,new-password,write-files,reboot\n"
      "02-77-00-00-00-01,old,door,10.77.0.20,8080,255.255.0.0,10.77.0.1,http-server,10.77.0.9,9000,"
      "http://x/y,n3w,yes,YES\n"
      "027700000002,,,,,,,,,,,,,\n");
  ASSERT_EQ(rows.size(), 2u);
  const PlanRow& full = rows[0];
  EXPECT_EQ(full.line, 2);
  EXPECT_EQ(full.mac, (MacAddress{2, 0x77, 0, 0, 0, 1}));
  EXPECT_TRUE(full.has_password);
  EXPECT_EQ(full.password.text(), "old");
  // Of the 14 columns, mac names the device and password, uri, new-password, write-files and
  // reboot have members of their own. The other eight, from alias to target_port, become field
  // changes.
  EXPECT_EQ(full.changes.size(), 8u);
  EXPECT_EQ(full.uri, "http://x/y");
  EXPECT_EQ(full.new_password.text(), "n3w");
  // The cells say "yes" and "YES", so the case of the word must not matter.
  EXPECT_TRUE(full.write_files);
  EXPECT_TRUE(full.reboot);

  // Empty cells change nothing and do nothing.
  const PlanRow& empty = rows[1];
  EXPECT_FALSE(empty.has_password);
  EXPECT_TRUE(empty.changes.empty());
  EXPECT_FALSE(empty.has_uri || empty.has_new_password || empty.write_files || empty.reboot);
}

struct BadPlan {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A C string ends at its first NUL, so plans that contain one are tested separately with
  // std::string.
  const char* text;
  const char* error;  // a piece of the first message
};

class BadPlans : public ::testing::TestWithParam<BadPlan> {};

TEST_P(BadPlans, AreRefusedWithTheirLine) {
  std::vector<PlanRow> rows;
  std::vector<std::string> errors;
  EXPECT_FALSE(ParsePlan(GetParam().text, &rows, &errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find(GetParam().error), std::string::npos) << errors[0];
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
        BadPlan{"NotYes", "mac,reboot\n027700000001,sure\n", "line 2: reboot \"sure\""},
        BadPlan{"LongNewPassword", "mac,new-password\n027700000001,0123456789abcdef\n", "at most 15 bytes"},
        BadPlan{"SameMacTwice", "mac\n027700000001\n02:77:00:00:00:01\n", "line 3: 02:77:00:00:00:01 is planned already on line 2"},
        BadPlan{"HeaderOnly", "mac,alias\n", "no rows"},
        BadPlan{"Empty", "", "empty"},
        BadPlan{"UnclosedQuote", "mac,alias\n027700000001,\"x\n", "line 2"}),
    [](const ::testing::TestParamInfo<BadPlan>& param) { return std::string(param.param.name); });

TEST(Plan, APasswordCellMustBeTextWithoutNul) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after \0; without it the text would end at "ab" and no NUL would
  // reach the parser. In the other two, 0xE9 opens a longer UTF-8 sequence that never follows, and
  // 0xB6 cannot begin a character.
  const std::vector<std::pair<std::string, std::string>> plans{
      {"mac,password\n027700000001,ab\0cdefg\n"s, "line 2: password holds a NUL byte"},
      {"mac,new-password\n027700000001,ab\0cd\n"s, "line 2: new-password holds a NUL byte"},
      {"mac,password\n027700000001,caf\xE9\n", "line 2: password is not UTF-8 text"},
      {"mac,new-password\n027700000001,\xB6\xC1\n", "line 2: new-password is not UTF-8 text"},
  };
  for (const auto& [text, message] : plans) {
    std::vector<PlanRow> rows;
    std::vector<std::string> errors;
    EXPECT_FALSE(ParsePlan(text, &rows, &errors));
    EXPECT_TRUE(rows.empty());
    // One bad cell gives exactly one message, with no follow-up errors for the same row.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(message), std::string::npos) << errors[0];
  }
}

TEST(Plan, EveryBadRowIsReportedNotOnlyTheFirst) {
  std::vector<PlanRow> rows;
  std::vector<std::string> errors;
  EXPECT_FALSE(ParsePlan("mac,port\n027700000001,99999\n027700000002,80\n027700000003,x\n", &rows, &errors));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("line 2"), std::string::npos);
  EXPECT_NE(errors[1].find("line 4"), std::string::npos);
}

TEST(Plan, ALongUriIsRefusedNotCut) {
  std::vector<PlanRow> rows;
  std::vector<std::string> errors;
  // 255 bytes is the longest URI accepted. Both calls share the vectors, which is harmless here
  // because only the results are checked.
  EXPECT_FALSE(ParsePlan("mac,uri\n027700000001," + std::string(256, 'u') + "\n", &rows, &errors));
  EXPECT_TRUE(ParsePlan("mac,uri\n027700000001," + std::string(255, 'u') + "\n", &rows, &errors));
}

TEST(Plan, TwoRowsThatAssignOneAddressClash) {
  // A shared address is no parse error: the plan is accepted, and PlanAddressClashes reports it
  // from the finished rows. The later row carries the message and points back to the earlier one.
  const auto rows = ParseOk("mac,ip\n027700000001,10.77.0.9\n027700000002,10.77.0.8\n027700000003,10.77.0.9\n");
  const std::vector<std::string> clashes = PlanAddressClashes(rows);
  ASSERT_EQ(clashes.size(), 1u);
  EXPECT_NE(clashes[0].find("line 4: ip 10.77.0.9 is assigned on line 2 too"), std::string::npos) << clashes[0];
}

TEST(Plan, TheExportedStateIsAPlanThatChangesNothingElse) {
  DeviceView device;
  device.mac = "02:77:00:00:00:01";
  device.has_config = true;
  FieldChange change;
  std::string error;
  // Sets all eight block fields. The alias holds a comma and quotes, so the export has to quote
  // its cell for the parser to get it back whole.
  for (const char* text : {"alias=门, \"东\"", "ip=10.77.0.2", "port=80", "mask=255.255.255.0", "gateway=10.77.0.1",
                           "mode=200", "target-ip=10.77.0.9", "target-port=1001"}) {
    ASSERT_TRUE(ParseAssignment(text, &change, &error)) << error;
    ApplyChange(change, device.config);
  }
  DeviceView unread;
  unread.mac = "02:77:00:00:00:02";

  std::vector<std::string> notes;
  const auto rows = ParseOk(DevicesPlanCsv({device, unread}, &notes));
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(rows.size(), 1u);  // a device whose block was not read is left out
  // Starting from zeros means a field missing from the export shows up as a difference.
  ConfigBlock rebuilt{};
  for (const FieldChange& field : rows[0].changes) ApplyChange(field, rebuilt);
  EXPECT_TRUE(DifferingFields(device.config, rebuilt).empty());
  EXPECT_FALSE(rows[0].has_uri || rows[0].has_new_password || rows[0].write_files || rows[0].reboot);
}

class ExportedHostileAliases : public ::testing::TestWithParam<hostile::Name> {};

// Export, then read back unedited: whatever a device calls itself, the plan changes nothing.
TEST_P(ExportedHostileAliases, ComeBackFromAnExportedPlanUnchanged) {
  const hostile::Name& name = GetParam();
  DeviceView device;
  device.mac = "02:77:00:00:00:01";
  device.has_config = true;
  // Raw names are already the bytes a device would hold; the others are UTF-8 and must be
  // converted to the block's encoding.
  const std::string bytes = name.raw ? name.text : ToGb18030(name.text.c_str());
  // Keeps the copy below inside the alias and leaves its last byte for the terminating zero.
  ASSERT_LE(bytes.size(), sizeof device.config.alias - 1);
  std::memcpy(device.config.alias, bytes.data(), bytes.size());
  std::vector<std::string> notes;
  const std::string csv = DevicesPlanCsv({device}, &notes);
  const auto rows = ParseOk(csv);
  ASSERT_EQ(rows.size(), 1u) << csv;
  // Here the changes go over the device's own values, not over zeros. An alias left out of the
  // plan must therefore stay as it was, while one exported wrongly would differ.
  ConfigBlock after = WritableBlock(device.config);
  for (const FieldChange& change : rows[0].changes) ApplyChange(change, after);
  EXPECT_TRUE(DifferingFields(device.config, after).empty()) << csv;
  // Bytes that are no text cannot be written back: the cell stays empty, and that is said.
  EXPECT_EQ(notes.size(), name.raw ? 1u : 0u);
  if (name.raw) {
    EXPECT_NE(notes[0].find(name.printable), std::string::npos) << notes[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ExportedHostileAliases, ::testing::ValuesIn(hostile::Names()),
                         [](const ::testing::TestParamInfo<hostile::Name>& param) {
                           return std::string(param.param.label);
                         });

}  // namespace
