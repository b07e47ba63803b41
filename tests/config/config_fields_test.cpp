// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/config_fields.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/text_encoding.h"
#include "tests/config/sample_block.h"

namespace {

// Checks how text values are parsed into fields, how they land in a ConfigBlock and how two blocks
// are compared. Some tests call ParseFieldValue directly, to look at the FieldProblem a refusal
// fills in. Others go through Change, which sends a "field=value" text through ApplyAssignment and
// fails the test when it is refused. The fatal assertion returns only from Change, so after a
// refusal the test goes on with the block unaltered.
void Change(const std::string& assignment, ConfigBlock& block) {
  ASSERT_TRUE(ApplyAssignment(assignment, block)) << assignment;
}

struct BadValue {
  ConfigField field;
  const char* value;
  FieldProblem::Kind kind;
};

// Why a value is refused, for each front end to word: the kind, and what the words need.
TEST(ConfigFields, ARefusedValueSaysWhy) {
  // Most values sit just past a limit: 21 alias bytes where the 21-byte array needs one for the
  // zero, octet 256, port 65536, mode 256.
  const BadValue cases[] = {
      {ConfigField::ALIAS, "123456789012345678901", FieldProblem::ALIAS_TOO_LONG},
      {ConfigField::ALIAS, "\xff\xfe", FieldProblem::NOT_TEXT},
      {ConfigField::IP, "10.77.0.256", FieldProblem::NOT_AN_ADDRESS},
      {ConfigField::MASK, "255.255.0", FieldProblem::NOT_AN_ADDRESS},
      {ConfigField::PORT, "65536", FieldProblem::NOT_A_PORT},
      {ConfigField::TARGET_PORT, "-1", FieldProblem::NOT_A_PORT},
      {ConfigField::MODE, "256", FieldProblem::NOT_A_MODE},
  };
  for (const BadValue& c : cases) {
    // Declared anew for each case, so that no detail of an earlier refusal can satisfy the checks.
    FieldChange change;
    FieldProblem problem;
    EXPECT_FALSE(ParseFieldValue(c.field, c.value, &change, &problem)) << c.value;
    EXPECT_EQ(problem.kind, c.kind) << c.value;
    EXPECT_EQ(problem.field, c.field) << c.value;
    EXPECT_EQ(problem.value, c.value);
  }
  FieldChange change;
  FieldProblem problem;
  // A NUL would end the alias early on the device.
  ASSERT_FALSE(ParseFieldValue(ConfigField::ALIAS, std::string("a\0b", 3), &change, &problem));
  EXPECT_EQ(problem.kind, FieldProblem::NOT_TEXT);
  ASSERT_FALSE(ParseFieldValue(ConfigField::ALIAS, "一二三四五六七八九十一", &change, &problem));
  // The limit counts encoded bytes, not characters: eleven characters at two GB18030 bytes each
  // make 22, where UTF-8 would make 33.
  EXPECT_EQ(problem.bytes, 22u);
  ASSERT_FALSE(ParseFieldValue(ConfigField::IP, "10.77.300.1", &change, &problem));
  EXPECT_TRUE(problem.address.octet_too_large);
  EXPECT_EQ(problem.address.octet, 3);
  EXPECT_EQ(problem.address.value, 300u);
}

TEST(ConfigFields, ValuesLandAtTheirOffsetsInTheirByteOrder) {
  ConfigBlock block{};
  for (const char* text : {"port=8080", "target-port=4660", "ip=192.168.1.10", "mode=3", "alias=ab"}) {
    Change(text, block);
  }
  // Raw bytes are read so that a moved member or a swapped byte order shows, which reading by
  // member name could hide.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
  EXPECT_EQ(bytes[34], 0x90);  // 8080, little-endian
  EXPECT_EQ(bytes[35], 0x1F);
  EXPECT_EQ(bytes[40], 0x34);  // 4660 = 0x1234
  EXPECT_EQ(bytes[41], 0x12);
  EXPECT_EQ(bytes[22], 192);   // first octet first
  EXPECT_EQ(bytes[25], 10);
  EXPECT_EQ(bytes[21], 3);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[2], 0);
}

TEST(ConfigFields, AShorterAliasLeavesNoTailOfTheLongerOne) {
  ConfigBlock block = SampleBlock();
  Change("alias=x", block);
  EXPECT_EQ(FieldText(block, ConfigField::ALIAS), "x");
  // The sample alias fills six bytes, so bytes 1 to 5 would still hold its tail if only "x" and a
  // zero were written.
  for (int i = 1; i < 21; ++i) EXPECT_EQ(block.alias[i], 0) << i;
}

TEST(ConfigFields, TheBlockWrittenBackKeepsTheFieldsAndZeroesTheRest) {
  ConfigBlock read = SampleBlock();
  std::memset(read.unused, 0xAA, sizeof read.unused);
  std::memset(read.alias, 'z', sizeof read.alias);  // no terminator within 21 bytes
  const ConfigBlock written = WritableBlock(read);
  // The last alias byte goes from 'z' to 0 between the two blocks, yet that must not count as a
  // changed alias.
  EXPECT_TRUE(DifferingFields(read, written).empty());
  EXPECT_EQ(written.alias[20], 0);
  for (std::uint8_t byte : written.unused) ASSERT_EQ(byte, 0);
}

TEST(ConfigFields, DifferingFieldsNamesEachChangedFieldInShowOrder) {
  const ConfigBlock a = SampleBlock();
  ConfigBlock b = a;
  b.gateway[3] = 254;
  b.service_port[0] = 81;
  b.unused[0] = 1;  // not a field
  const std::vector<ConfigField> fields = DifferingFields(a, b);
  // The gateway is altered first but the port is listed first: the order comes from the fields,
  // not from the edits.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], ConfigField::PORT);
  EXPECT_EQ(fields[1], ConfigField::GATEWAY);
}

TEST(ConfigFields, AModeBeyondTheNamedFourIsItsNumber) {
  ConfigBlock block = SampleBlock();
  block.work_mode = 0xFF;
  EXPECT_EQ(FieldText(block, ConfigField::MODE), "255");
}

}  // namespace
