// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_output.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/printable_text.h"
#include "base/text_encoding.h"
#include "cli/cli_words.h"
#include "cli/field_syntax.h"
#include "fleet/plan.h"
#include "tests/cli/text_lines.h"
#include "tests/support/hostile_names.h"

namespace {

DeviceView Device(const std::string& mac, const std::string& ip, const std::string& alias) {
  DeviceView view;
  view.mac = mac;
  view.ip = ip;
  view.alias = alias;
  view.version = "2.3";
  view.interface = "tvtool0";
  return view;
}

using clitest::TextLines;

TEST(DeviceListing, SharedAddressesAreMarkedInEveryForm) {
  std::vector<DeviceView> devices{Device("02:77:00:00:00:02", "10.77.0.2", "b"),
                                  Device("02:77:00:00:00:01", "10.77.0.2", "a"),
                                  Device("02:77:00:00:00:03", "10.77.0.3", "c")};
  devices[0].shared_ip = devices[1].shared_ip = true;
  SortDevices(devices);
  EXPECT_EQ(devices[0].mac, "02:77:00:00:00:01");
  EXPECT_TRUE(devices[0].shared_ip);
  EXPECT_TRUE(devices[1].shared_ip);
  EXPECT_FALSE(devices[2].shared_ip);

  const auto table = TextLines(DevicesTable(devices));
  EXPECT_NE(table[1].find("10.77.0.2 !"), std::string::npos) << table[1];
  EXPECT_EQ(table[3].find('!'), std::string::npos) << table[3];
  // The mark is explained once, on the table's last line, below the devices.
  EXPECT_NE(table.back().find("more than one device reports this IP"), std::string::npos);

  const Json json = DevicesJson(devices);
  EXPECT_EQ(json[0]["shared_ip"], true);
  EXPECT_EQ(json[2]["shared_ip"], false);

  const auto csv = TextLines(DevicesCsv(devices));
  EXPECT_EQ(csv[0], "mac,ip,alias,version,interface,shared_ip");
  EXPECT_EQ(csv[1], "02:77:00:00:00:01,10.77.0.2,a,2.3,tvtool0,yes");
  // An address that is not shared leaves the last cell empty, so the line ends in a comma and
  // still has six cells.
  EXPECT_EQ(csv[3], "02:77:00:00:00:03,10.77.0.3,c,2.3,tvtool0,");
}

TEST(DeviceListing, AddressesSortAsNumbers) {
  std::vector<DeviceView> devices{Device("02:77:00:00:00:01", "10.77.0.10", ""),
                                  Device("02:77:00:00:00:02", "10.77.0.9", ""),
                                  Device("02:77:00:00:00:03", "9.1.1.1", "")};
  SortDevices(devices);
  EXPECT_EQ(devices[0].ip, "9.1.1.1");
  EXPECT_EQ(devices[1].ip, "10.77.0.9");
  EXPECT_EQ(devices[2].ip, "10.77.0.10");
}

TEST(DeviceListing, JsonKeysAreTheDocumentedOnes) {
  const Json json = DevicesJson({Device("02:77:00:00:00:01", "10.77.0.2", "读卡器")});
  std::vector<std::string> keys;
  for (const auto& item : json[0].items()) keys.push_back(item.key());
  // Vectors compare element by element, so this fixes the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"mac", "ip", "alias", "version", "interface", "shared_ip"}));
}

// Whether text holds a byte a terminal acts on or a hidden control in UTF-8, other than the line
// ends between lines.
bool HoldsRawControls(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    std::uint32_t code_point = 0;
    const size_t length = Utf8CharAt(text, at, &code_point);
    // Bytes that do not decode count as raw. The return also keeps the loop from standing still,
    // as a length of zero would not move at.
    if (length == 0) return true;
    if (code_point != '\n' && IsHiddenControl(code_point)) return true;
    at += length;
  }
  return false;
}

class HostileAliases : public ::testing::TestWithParam<hostile::Name> {};

TEST_P(HostileAliases, ReachNoTerminalRawThroughAnyOutput) {
  const hostile::Name& name = GetParam();
  // The second, harmless device shows that a hostile alias neither breaks its own line nor spoils
  // the one after it.
  std::vector<DeviceView> devices{Device("02:77:00:00:00:01", "10.77.0.2", name.text),
                                  Device("02:77:00:00:00:02", "10.77.0.3", "next")};

  // The table: one line per device, the alias shown escaped.
  const std::string table = DevicesTable(devices);
  EXPECT_FALSE(HoldsRawControls(table)) << table;
  const auto lines = TextLines(table);
  // The header and two devices make three lines; a line end let through from the alias would make
  // a fourth. This is an ASSERT because lines[1] and lines[2] are read next.
  ASSERT_EQ(lines.size(), 3u) << table;
  EXPECT_EQ(lines[1].find(name.printable), 0u) << lines[1];
  EXPECT_EQ(lines[2].find("next"), 0u) << lines[2];

  // JSON: the same text back, bytes that are not text as \xHH, no control raw in the document.
  const std::string json = JsonText(DevicesJson(devices));
  EXPECT_FALSE(HoldsRawControls(json)) << json;
  const Json parsed = Json::parse(json);
  // Parsing undoes the JSON escapes, so a name that is text must come back exactly. Raw bytes
  // cannot stand in JSON, so there the ValidUtf8Text form is expected.
  EXPECT_EQ(parsed[0]["alias"], name.raw ? ValidUtf8Text(name.text) : name.text);

  // CSV for a terminal: escaped like the table, the lines intact.
  const std::string csv = DevicesCsv(devices, true);
  EXPECT_FALSE(HoldsRawControls(csv)) << csv;
  EXPECT_EQ(TextLines(csv).size(), 3u) << csv;
}

INSTANTIATE_TEST_SUITE_P(Names, HostileAliases, ::testing::ValuesIn(hostile::Names()),
                         [](const ::testing::TestParamInfo<hostile::Name>& param) {
                           // GoogleTest puts the label into the test's name, so labels must be
                           // unique and made of letters, digits and underscores.
                           return std::string(param.param.label);
                         });

TEST(JsonOutput, EscapesHiddenControlsAsTheWriterEscapesC0) {
  // The bytes are ESC, DEL, U+0085 (c2 85), U+202E (e2 80 ae) and U+2069 (e2 81 a9). JSON itself
  // demands an escape only for the first; the ordinary character at the end must stay readable.
  const std::string text = JsonText(Json{{"a", "\x1b\x7f\xc2\x85\xe2\x80\xae\xe2\x81\xa9 读"}});
  EXPECT_EQ(text, "{\n  \"a\": \"\\u001b\\u007f\\u0085\\u202e\\u2069 读\"\n}\n");
}

// The plan reader's rows of an exported plan.
std::vector<PlanRow> ParseExported(const std::string& text) {
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  // EXPECT, since ASSERT cannot be used in a function that returns a value. The check for an empty
  // list keeps problems[0] from being read when there is none.
  EXPECT_TRUE(ParsePlan(text, &rows, &problems)) << (problems.empty() ? "" : PlanProblemText(problems[0]));
  return rows;
}

TEST(PlanExport, TheExportedStateIsAPlanThatChangesNothingElse) {
  DeviceView device;
  device.mac = "02:77:00:00:00:01";
  device.has_config = true;
  FieldChange change;
  std::string error;
  // The alias has a comma, quotes and a space in it, so it survives only if the CSV cell is quoted
  // on export and unquoted on reading.
  for (const char* text : {"alias=门, \"东\"", "ip=10.77.0.2", "port=80", "mask=255.255.255.0", "gateway=10.77.0.1",
                           "mode=200", "target-ip=10.77.0.9", "target-port=1001"}) {
    // change is reused from one assignment to the next, so a failed parse must stop the test
    // before an old change is applied again.
    ASSERT_TRUE(ParseAssignment(text, &change, &error)) << error;
    ApplyChange(change, device.config);
  }
  DeviceView unread;
  unread.mac = "02:77:00:00:00:02";

  std::vector<std::string> notes;
  const auto rows = ParseExported(DevicesPlanCsv({device, unread}, &notes));
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(rows.size(), 1u);  // a device whose block was not read is left out
  // Starting from zeros, not from the device's block, makes a field that the export lost show up
  // as a difference.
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
  // The block holds the alias in GB18030, so names that are text are converted first, while raw
  // bytes go in as they are.
  const std::string bytes = name.raw ? name.text : ToGb18030(name.text.c_str());
  // One byte of the field stays free for the terminator, which the memcpy below does not write.
  ASSERT_LE(bytes.size(), sizeof device.config.alias - 1);
  std::memcpy(device.config.alias, bytes.data(), bytes.size());
  std::vector<std::string> notes;
  const std::string csv = DevicesPlanCsv({device}, &notes);
  const auto rows = ParseExported(csv);
  ASSERT_EQ(rows.size(), 1u) << csv;
  // Starts from the device's own block, unlike the test above: a raw alias has an empty cell in
  // the plan, and a rebuild from zeros would lose it.
  ConfigBlock after = WritableBlock(device.config);
  for (const FieldChange& change : rows[0].changes) ApplyChange(change, after);
  EXPECT_TRUE(DifferingFields(device.config, after).empty()) << csv;
  // Bytes that are no text cannot be written back: the cell stays empty, and that is said.
  EXPECT_EQ(notes.size(), name.raw ? 1u : 0u);
  if (name.raw) {
    // Said through Complain, as a person sees it.
    EXPECT_NE(PrintableText(notes[0]).find(name.printable), std::string::npos) << PrintableText(notes[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ExportedHostileAliases, ::testing::ValuesIn(hostile::Names()),
                         [](const ::testing::TestParamInfo<hostile::Name>& param) {
                           return std::string(param.param.label);
                         });

}  // namespace
