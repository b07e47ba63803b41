// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/plan.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Parses a plan that must be good. A refusal fails the test with the kind of the first problem, or
// -1 if none was given, but the rows are still returned, so a test that indexes them asserts their
// count first.
std::vector<PlanRow> ParseOk(const std::string& text) {
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  EXPECT_TRUE(ParsePlan(text, &rows, &problems)) << (problems.empty() ? -1 : problems[0].kind);
  return rows;
}

TEST(Plan, EveryColumnReachesItsRow) {
  // Column names match in either case and with a hyphen or an underscore, as MAC, target-ip and
  // target_port show. The last row has thirteen commas for the fourteen columns: a row must have
  // as many cells as the header, even if all but the MAC are empty.
  const auto rows = ParseOk(
      "MAC,password,alias,ip,port,mask,gateway,mode,target-ip,target_port,uri,new-password,write-files,reboot\n"
      "02-77-00-00-00-01,old,door,10.77.0.20,8080,255.255.0.0,10.77.0.1,http-server,10.77.0.9,9000,"
      "http://x/y,n3w,yes,YES\n"
      "027700000002,,,,,,,,,,,,,\n");
  ASSERT_EQ(rows.size(), 2u);
  const PlanRow& full = rows[0];
  EXPECT_EQ(full.line, 2);
  // The octets are read as hexadecimal: the 77 of the cell is 0x77.
  EXPECT_EQ(full.mac, (MacAddress{2, 0x77, 0, 0, 0, 1}));
  EXPECT_TRUE(full.has_password);
  EXPECT_EQ(full.password.text(), "old");
  // Alias, ip, port, mask, gateway, mode, target-ip and target_port. The URI, the passwords and
  // the two steps are no field changes and have members of their own.
  EXPECT_EQ(full.changes.size(), 8u);
  EXPECT_EQ(full.uri, "http://x/y");
  EXPECT_EQ(full.new_password.text(), "n3w");
  EXPECT_TRUE(full.write_files);
  EXPECT_TRUE(full.reboot);

  // Empty cells change nothing and do nothing.
  const PlanRow& empty = rows[1];
  EXPECT_FALSE(empty.has_password);
  EXPECT_TRUE(empty.changes.empty());
  EXPECT_FALSE(empty.has_uri || empty.has_new_password || empty.write_files || empty.reboot);
}

// A password is what the cell holds: what a spreadsheet's guard or a trimmed blank would change is
// part of it. The other cells of the row are read as ever.
TEST(Plan, PasswordCellsAreTakenByteForByte) {
  // The cell as it stands in the file, and the password it must give. Only the quotes that CSV
  // itself puts around a cell come off; the blanks inside them stay.
  const struct {
    const char* cell;
    std::string password;
  } cases[] = {
      {"'-x1", "'-x1"},
      {" sp ace ", " sp ace "},
      {"'=1", "'=1"},
      {"\"  q \"", "  q "},
      {"\tpw", "\tpw"},
  };
  for (const auto& c : cases) {
    for (const char* column : {"password", "New-Password", "new_password"}) {
      // The blanks around the column name and the MAC are there to be trimmed. The password cell
      // stands directly between its commas, so a blank in it comes from the case itself.
      const auto rows = ParseOk(std::string("mac, ") + column + " ,alias\n 027700000001 ," + c.cell + ", '-door \n");
      ASSERT_EQ(rows.size(), 1u) << column << " " << c.cell;
      // Both spellings of the new password, in whatever case, fill the same member; only the plain
      // password column fills the other.
      const SecretText& password = std::string(column) == "password" ? rows[0].password : rows[0].new_password;
      EXPECT_EQ(password.text(), c.password) << column << " " << c.cell;
      ASSERT_EQ(rows[0].changes.size(), 1u);
      // The cell is " '-door ": trimming leaves '-door, and taking the guarding quote off leaves
      // -door.
      EXPECT_EQ(rows[0].changes[0].alias, "-door") << "the alias is trimmed and unguarded as before";
    }
  }
}

// A plan that must be refused. The text is a C string and so ends at its first NUL, which is why
// the plans with a NUL byte have tests of their own below.
struct BadPlan {
  const char* name;
  const char* text;
  PlanProblem::Kind kind;  // of the first problem
  int line;                // its line, 0 for the file as a whole
};

class BadPlans : public ::testing::TestWithParam<BadPlan> {};

// No row may come out of a refused plan, not even a good one beside the bad. The list of problems
// is asserted not to be empty before its first entry is read.
TEST_P(BadPlans, AreRefusedWithTheirLine) {
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  EXPECT_FALSE(ParsePlan(GetParam().text, &rows, &problems));
  EXPECT_TRUE(rows.empty());
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems[0].kind, GetParam().kind);
  EXPECT_EQ(problems[0].line, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, BadPlans,
    ::testing::Values(
        BadPlan{"UnknownColumn", "mac,speed\n027700000001,1\n", PlanProblem::UNKNOWN_COLUMN, 1},
        BadPlan{"NoMacColumn", "alias\nx\n", PlanProblem::NO_MAC_COLUMN, 1},
        BadPlan{"ColumnTwice", "mac,port,port\n027700000001,1,2\n", PlanProblem::COLUMN_TWICE, 1},
        BadPlan{"SpellingsOfOneColumn", "mac,target-ip,target_ip\n027700000001,,\n", PlanProblem::SAME_COLUMN, 1},
        // An empty cell under the second spelling would cancel the step the first asks for.
        BadPlan{"SpellingsOfNewPassword", "mac,new-password,new_password\n027700000001,n3w,\n",
                PlanProblem::SAME_COLUMN, 1},
        BadPlan{"SpellingsOfWriteFiles", "mac,write-files,write_files\n027700000001,yes,\n",
                PlanProblem::SAME_COLUMN, 1},
        BadPlan{"MacInTwoCases", "mac,MAC\n027700000001,027700000002\n", PlanProblem::SAME_COLUMN, 1},
        BadPlan{"TooFewCells", "mac,alias,port\n027700000001,x\n", PlanProblem::CELL_COUNT, 2},
        BadPlan{"TooManyCells", "mac,alias\n\n027700000001,x,y\n", PlanProblem::CELL_COUNT, 3},
        BadPlan{"BadMac", "mac\n02:77:00:00:00\n", PlanProblem::NOT_A_MAC, 2},
        BadPlan{"BadOctet", "mac,ip\n027700000001,10.77.0.300\n", PlanProblem::BAD_FIELD, 2},
        BadPlan{"BadPort", "mac,port\n027700000001,65536\n", PlanProblem::BAD_FIELD, 2},
        BadPlan{"LongAlias", "mac,alias\n027700000001,一二三四五六七八九十一\n", PlanProblem::BAD_FIELD, 2},
        BadPlan{"UriNotUtf8", "mac,uri\n027700000001,http://10.77.0.200/\xff\n", PlanProblem::URI_NOT_TEXT, 2},
        BadPlan{"NotYes", "mac,reboot\n027700000001,sure\n", PlanProblem::NOT_YES, 2},
        BadPlan{"LongNewPassword", "mac,new-password\n027700000001,0123456789abcdef\n",
                PlanProblem::NEW_PASSWORD_TOO_LONG, 2},
        // 256 bytes; and 96 characters of 2 bytes each (192) that take 4 each in the devices' encoding.
        BadPlan{"PasswordLongerThanADeviceTakes",
                "mac,password\n027700000001,"
                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n",
                PlanProblem::PASSWORD_TOO_LONG, 2},
        BadPlan{"PasswordLongInTheDevicesEncoding",
                "mac,password\n027700000001,"
                "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7"
                "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7"
                "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7"
                "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7"
                "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7"
                "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\n",
                PlanProblem::PASSWORD_TOO_LONG, 2},
        BadPlan{"SameMacTwice", "mac\n027700000001\n02:77:00:00:00:01\n", PlanProblem::MAC_TWICE, 3},
        BadPlan{"HeaderOnly", "mac,alias\n", PlanProblem::NO_ROWS, 0},
        BadPlan{"Empty", "", PlanProblem::EMPTY, 0},
        BadPlan{"UnclosedQuote", "mac,alias\n027700000001,\"x\n", PlanProblem::NOT_CSV, 2}),
    [](const ::testing::TestParamInfo<BadPlan>& param) { return std::string(param.param.name); });

TEST(Plan, APasswordCellMustBeTextWithoutNul) {
  using namespace std::string_literals;
  // The plans with a NUL need the s suffix, or the string would end at that byte. The character
  // after \0 must not be an octal digit, or it would become part of the escape.
  const struct {
    std::string text;
    const char* column;
    SecretTextProblem problem;
  } plans[] = {
      {"mac,password\n027700000001,ab\0cdefg\n"s, "password", SecretTextProblem::NUL_BYTE},
      {"mac,new-password\n027700000001,ab\0cd\n"s, "new-password", SecretTextProblem::NUL_BYTE},
      {"mac,password\n027700000001,caf\xE9\n", "password", SecretTextProblem::NOT_UTF8},
      {"mac,new-password\n027700000001,\xB6\xC1\n", "new-password", SecretTextProblem::NOT_UTF8},
  };
  for (const auto& plan : plans) {
    std::vector<PlanRow> rows;
    std::vector<PlanProblem> problems;
    EXPECT_FALSE(ParsePlan(plan.text, &rows, &problems));
    EXPECT_TRUE(rows.empty());
    // A bad cell gives one problem and not a second one for its row.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, PlanProblem::PASSWORD_NOT_TEXT);
    EXPECT_EQ(problems[0].line, 2);
    // The kind is the same for both password columns, so the name tells which one was meant, and
    // the text member tells what was wrong with it.
    EXPECT_EQ(problems[0].name, plan.column);
    EXPECT_EQ(problems[0].text, plan.problem);
  }
}

// A NUL would cut the URI where the device reads it: the part before it would go, as if it were all.
TEST(Plan, AUriWithANulIsRefusedNotCut) {
  using namespace std::string_literals;
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  // Without the s suffix the plan would end at the NUL, and the test would hand over a short,
  // valid URI.
  EXPECT_FALSE(ParsePlan("mac,uri\n027700000001,http://10.77.0.200/api\0.attacker.example/x\n"s, &rows, &problems));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, PlanProblem::URI_NOT_TEXT);
  EXPECT_EQ(problems[0].text, SecretTextProblem::NUL_BYTE);
  EXPECT_TRUE(rows.empty());
}

TEST(Plan, EveryBadRowIsReportedNotOnlyTheFirst) {
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  EXPECT_FALSE(ParsePlan("mac,port\n027700000001,99999\n027700000002,80\n027700000003,x\n", &rows, &problems));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].line, 2);
  EXPECT_EQ(problems[1].line, 4);
}

TEST(Plan, ALongUriIsRefusedNotCut) {
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  // 255 bytes is the longest URI taken. One more is refused, and the problem carries the length
  // found.
  EXPECT_FALSE(ParsePlan("mac,uri\n027700000001," + std::string(256, 'u') + "\n", &rows, &problems));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, PlanProblem::URI_TOO_LONG);
  EXPECT_EQ(problems[0].count, 256u);
  // The vectors are those of the refused call and are not cleared here, so what they held must not
  // affect the result.
  EXPECT_TRUE(ParsePlan("mac,uri\n027700000001," + std::string(255, 'u') + "\n", &rows, &problems));
}

TEST(Plan, TwoRowsThatAssignOneAddressClash) {
  // Parsing accepts a repeated address, unlike a repeated MAC; the clash is found by a separate
  // call on the finished rows.
  const auto rows = ParseOk("mac,ip\n027700000001,10.77.0.9\n027700000002,10.77.0.8\n027700000003,10.77.0.9\n");
  const std::vector<PlanProblem> clashes = PlanAddressClashes(rows);
  ASSERT_EQ(clashes.size(), 1u);
  EXPECT_EQ(clashes[0].kind, PlanProblem::ADDRESS_TWICE);
  EXPECT_EQ(clashes[0].line, 4);
  EXPECT_EQ(clashes[0].other_line, 2);
  EXPECT_EQ(clashes[0].ip, (Ipv4Address{10, 77, 0, 9}));
}

// The writer both front ends export with: what it writes the reader takes back unchanged, guarded
// cells included; an alias that is no text is left out and named by its device's place.
TEST(Plan, AnExportedPlanReadsBackAsTheDevicesConfiguration) {
  PlanDevice formula;
  formula.mac = "02:77:00:00:00:01";
  // An alias that a spreadsheet would take for a formula, so the writer has to put its guard in
  // front.
  std::memcpy(formula.config.alias, "=1+2", 4);
  formula.config.device_ip[0] = 10;
  formula.config.device_ip[3] = 7;
  PlanDevice raw;
  raw.mac = "02:77:00:00:00:02";
  // Two bytes that do not form text, so this alias cannot be written.
  std::memcpy(raw.config.alias, "\xff\xfe", 2);
  std::vector<std::size_t> unwritten;
  const std::string csv = PlanCsv({formula, raw}, &unwritten);
  // Places count from 0 in the order the devices were passed, so 1 is the second device.
  EXPECT_EQ(unwritten, std::vector<std::size_t>{1});
  // The guard is in the file. Only the first and last octets were set, and the two between are
  // written as 0.
  EXPECT_NE(csv.find("02:77:00:00:00:01,'=1+2,10.0.0.7,"), std::string::npos) << csv;
  const auto rows = ParseOk(csv);
  ASSERT_EQ(rows.size(), 2u);
  ConfigBlock rebuilt = WritableBlock(formula.config);
  // The cells read back are laid over a block made from the same configuration, so one that came
  // back altered, such as an alias with its guard still on, shows as a differing field.
  for (const FieldChange& change : rows[0].changes) ApplyChange(change, rebuilt);
  EXPECT_TRUE(DifferingFields(formula.config, rebuilt).empty());
  // The device whose alias was left out still has its row; that row just asks for no new alias.
  for (const FieldChange& change : rows[1].changes) EXPECT_NE(change.field, ConfigField::ALIAS);
}

}  // namespace

namespace {

// Makes a field change from its text. A value that is refused fails the test, but the change is
// returned all the same.
FieldChange Change(ConfigField field, const std::string& value) {
  FieldChange change;
  EXPECT_TRUE(ParseFieldValue(field, value, &change, nullptr)) << value;
  return change;
}

// The address a row assigns, as text, or an empty string if it assigns none, so that a test can
// check for either.
std::string IpOf(const PlanRow& row) {
  for (const FieldChange& change : row.changes) {
    if (change.field == ConfigField::IP) return Ipv4Text(change.address);
  }
  return "";
}

// The window's choices for every chosen device, a plan's cells over them for the devices it names:
// its address, its URI and its passwords win, its steps add to the choices'; addresses one after
// another go, in the order chosen, to the devices that answered and get none from the plan.
TEST(PlanChoices, APlansCellsGoOverTheChoicesAndAddressesFollowOneAnother) {
  const auto imported = ParseOk(
      "mac,password,ip,port,uri,new-password,reboot\n"
      "02:77:00:00:00:02,own,10.77.0.99,9000,/plan,fresh,yes\n");
  PlanChoices choices;
  // The order matters: the checks below find the port at index 0 and the mode at index 1.
  choices.changes = {Change(ConfigField::PORT, "8080"), Change(ConfigField::MODE, "tcp-client")};
  choices.sequential = true;
  choices.first_ip = {10, 77, 0, 50};
  choices.has_uri = true;
  choices.uri = "/form";
  choices.has_new_password = true;
  choices.new_password.text() = "chosen";
  choices.write_files = true;
  // Each device has its MAC, the number its row will carry as its line, and whether it answered.
  const std::vector<ChosenDevice> devices = {
      {{2, 0x77, 0, 0, 0, 1}, 1, true},
      {{2, 0x77, 0, 0, 0, 2}, 2, true},   // in the plan
      {{2, 0x77, 0, 0, 0, 3}, 3, false},  // not in the table: takes no address
      {{2, 0x77, 0, 0, 0, 4}, 4, true},
  };
  std::vector<PlanRow> rows;
  ASSERT_TRUE(MergePlanChoices(choices, imported, devices, false, &rows));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].line, 1);
  // The addresses start at 10.77.0.50. The second device keeps the plan's .99 and the third gets
  // none, and neither uses one up, so the fourth gets .51.
  EXPECT_EQ(IpOf(rows[0]), "10.77.0.50");
  EXPECT_EQ(IpOf(rows[1]), "10.77.0.99");
  EXPECT_EQ(IpOf(rows[2]), "");
  EXPECT_EQ(IpOf(rows[3]), "10.77.0.51");
  // The plan's port replaces the choice's; the mode it does not name stays.
  EXPECT_EQ(rows[1].changes[0].field, ConfigField::PORT);
  // The plan's value takes the place the choice had in the list instead of being added behind it,
  // so the port is not set twice.
  EXPECT_EQ(rows[1].changes[0].number, 9000);
  EXPECT_EQ(rows[1].changes[1].field, ConfigField::MODE);
  EXPECT_EQ(rows[0].changes[0].number, 8080);
  EXPECT_EQ(rows[1].uri, "/plan");
  EXPECT_EQ(rows[3].uri, "/form");
  EXPECT_TRUE(rows[1].has_password);
  EXPECT_EQ(rows[1].password.text(), "own");
  // The choices here hold no current password, so a device the plan does not name has none of its
  // own.
  EXPECT_FALSE(rows[0].has_password);
  EXPECT_EQ(rows[1].new_password.text(), "fresh");
  EXPECT_EQ(rows[0].new_password.text(), "chosen");
  EXPECT_TRUE(rows[1].reboot);
  EXPECT_FALSE(rows[0].reboot);
  // The third device gets no address, but the choices' steps still apply to it. The second has the
  // write from the choices and the reboot from the plan.
  EXPECT_TRUE(rows[2].write_files && rows[1].write_files);

  // Reads only: the MACs and the plan's passwords, nothing to change.
  ASSERT_TRUE(MergePlanChoices(choices, imported, devices, true, &rows));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].changes.empty());
  EXPECT_FALSE(rows[0].has_uri || rows[0].has_new_password || rows[0].write_files);
  EXPECT_EQ(rows[1].password.text(), "own");
}

TEST(PlanChoices, AddressesThatWouldPassTheLastOneAreRefused) {
  PlanChoices choices;
  choices.sequential = true;
  choices.first_ip = {255, 255, 255, 254};
  const std::vector<ChosenDevice> two = {{{2, 0x77, 0, 0, 0, 1}, 1, true}, {{2, 0x77, 0, 0, 0, 2}, 2, true}};
  std::vector<PlanRow> rows;
  ASSERT_TRUE(MergePlanChoices(choices, {}, two, false, &rows));
  EXPECT_EQ(IpOf(rows[1]), "255.255.255.255");
  std::vector<ChosenDevice> three = two;
  three.push_back({{2, 0x77, 0, 0, 0, 3}, 3, true});
  EXPECT_FALSE(MergePlanChoices(choices, {}, three, false, &rows));
  // The refusal leaves no rows: neither the two of the merge before nor those for the devices that
  // would still have fitted.
  EXPECT_TRUE(rows.empty());
}

}  // namespace
