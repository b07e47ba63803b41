// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/field_syntax.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/text_encoding.h"
#include "tests/config/sample_block.h"

namespace {

// Checks how device settings travel between text, JSON and a ConfigBlock. Table rows go through
// ParseAssignment, which yields a FieldChange or a message; ApplyChange writes the change into a
// block and FieldText reads it back. The JSON tests start from ConfigJson and return through
// ChangesFromJson to the same FieldChange form.
struct AssignmentCase {
  const char* text;
  bool valid;
  const char* expect;  // the field's text after applying, or a piece of the message
};

class Assignments : public ::testing::TestWithParam<AssignmentCase> {};

TEST_P(Assignments, ValuesAreCheckedStrictly) {
  const AssignmentCase& c = GetParam();
  FieldChange change;
  std::string error;
  // This asserts rather than expects, since a wrong verdict leaves no usable change or message for
  // the steps below.
  ASSERT_EQ(ParseAssignment(c.text, &change, &error), c.valid) << c.text << ": " << error;
  if (!c.valid) {
    EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    return;
  }
  // The block starts out filled, its alias being 读卡器, so the row "alias=" passes only if applying
  // the change really clears the old text.
  ConfigBlock block = SampleBlock();
  ApplyChange(change, block);
  EXPECT_EQ(FieldText(block, change.field), c.expect) << c.text;
}

// The alias limit of 20 counts GB18030 bytes, not characters or UTF-8 bytes: ten Chinese
// characters take 2 each and fit, though UTF-8 needs 30, and eleven take 22. A mode may be given
// by name or number: 2 reads back as its name, 200 has none and stays a number, 256 is refused.
INSTANTIATE_TEST_SUITE_P(
    Fields, Assignments,
    ::testing::Values(
        AssignmentCase{"alias=lobby", true, "lobby"},
        AssignmentCase{"alias=", true, ""},
        AssignmentCase{"alias=12345678901234567890", true, "12345678901234567890"},  // 20 bytes fit
        AssignmentCase{"alias=一二三四五六七八九十", true, "一二三四五六七八九十"},    // 20 GB18030 bytes
        AssignmentCase{"alias=123456789012345678901", false, "takes 21 bytes"},
        AssignmentCase{"alias=一二三四五六七八九十一", false, "takes 22 bytes"},
        AssignmentCase{"alias=\xff\xfe", false, "not valid UTF-8"},
        AssignmentCase{"ip=10.77.0.20", true, "10.77.0.20"},
        AssignmentCase{"ip=10.77.0.256", false, "octet 4 (256) is above 255"},
        AssignmentCase{"target-ip=1.2.3.4", true, "1.2.3.4"},
        AssignmentCase{"target_ip=1.2.3.4", true, "1.2.3.4"},
        AssignmentCase{"port=65535", true, "65535"},
        AssignmentCase{"port=0", true, "0"},
        AssignmentCase{"port=65536", false, "0 to 65535"},
        AssignmentCase{"port=-1", false, "0 to 65535"},
        AssignmentCase{"port=80a", false, "0 to 65535"},
        AssignmentCase{"port=", false, "0 to 65535"},
        AssignmentCase{"target-port=8080", true, "8080"},
        AssignmentCase{"mode=http-client", true, "http-client"},
        AssignmentCase{"mode=2", true, "http-server"},
        AssignmentCase{"mode=200", true, "200"},
        AssignmentCase{"mode=256", false, "tcp-server"},
        AssignmentCase{"mode=ftp", false, "tcp-server"},
        AssignmentCase{"speed=100", false, "unknown field \"speed\""},
        AssignmentCase{"port", false, "FIELD=VALUE"}));

TEST(FieldSyntax, JsonHasTheShowKeysInOrderAndReadsBack) {
  ConfigBlock block = SampleBlock();
  // An ordered_json keeps keys as inserted, where the plain json type would sort them, so the list
  // below pins the order ConfigJson writes.
  const nlohmann::ordered_json document = ConfigJson(block);
  std::vector<std::string> keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alias", "ip", "port", "mask", "gateway", "mode", "target_ip",
                                            "target_port"}));
  EXPECT_EQ(document["port"], 80);
  EXPECT_EQ(document["mode"], "tcp-client");
  EXPECT_EQ(document["alias"], "读卡器");

  // What show --json prints, set --from takes back unchanged.
  std::vector<FieldChange> changes;
  std::string error;
  ASSERT_TRUE(ChangesFromJson(nlohmann::ordered_json::parse(document.dump()), &changes, &error)) << error;
  // Starting from a zeroed block instead of a copy makes a field that ConfigJson or
  // ChangesFromJson dropped show up as a difference, unless its sample value is zero too.
  ConfigBlock rebuilt{};
  for (const FieldChange& change : changes) ApplyChange(change, rebuilt);
  EXPECT_TRUE(DifferingFields(block, rebuilt).empty());
}

TEST(FieldSyntax, AModeBeyondTheNamedFourIsANumber) {
  ConfigBlock block = SampleBlock();
  block.work_mode = 0xFF;
  // A mode without a name is a JSON number, while the named ones are strings; FieldText gives the
  // same number as text.
  EXPECT_EQ(ConfigJson(block)["mode"], 255);
  EXPECT_EQ(FieldText(block, ConfigField::MODE), "255");
}

TEST(FieldSyntax, AJsonDocumentWithAStrangerOrAWrongTypeIsRefused) {
  std::vector<FieldChange> changes;
  std::string error;
  // The valid ip ahead of the unknown key does not save the document. The cases after it are an
  // array as a value, a port above 65535 and a top level that is no object.
  EXPECT_FALSE(ChangesFromJson(nlohmann::ordered_json::parse(R"({"ip":"10.77.0.2","speed":1})"), &changes, &error));
  EXPECT_NE(error.find("speed"), std::string::npos);
  EXPECT_FALSE(ChangesFromJson(nlohmann::ordered_json::parse(R"({"port":[80]})"), &changes, &error));
  EXPECT_FALSE(ChangesFromJson(nlohmann::ordered_json::parse(R"({"port":70000})"), &changes, &error));
  EXPECT_FALSE(ChangesFromJson(nlohmann::ordered_json::parse(R"([1,2])"), &changes, &error));
}

}  // namespace
