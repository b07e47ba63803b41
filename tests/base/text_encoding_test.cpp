// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "base/text_encoding.h"

namespace {

// "别名" (alias) in both encodings.
const std::string kAliasUtf8 = "\xE5\x88\xAB\xE5\x90\x8D";
const std::string kAliasGb = "\xB1\xF0\xC3\xFB";

struct Case {
  const char* name;
  std::string (*convert)(const char*);
  std::string input;
  std::string expected;
};

class EncodingTest : public ::testing::TestWithParam<Case> {};

TEST_P(EncodingTest, ConvertsOrPassesThrough) {
  const Case& c = GetParam();
  EXPECT_EQ(c.convert(c.input.c_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodingTest,
    ::testing::Values(
        Case{"AliasToGb18030", ToGb18030, kAliasUtf8, kAliasGb},
        Case{"AliasToUtf8", ToUtf8, kAliasGb, kAliasUtf8},
        Case{"EuroToGb18030", ToGb18030, "\xE2\x82\xAC", "\xA2\xE3"},
        // Four-byte GB18030 sequences (U+00A9) exist only in GB18030, not in GBK.
        Case{"FourByteToGb18030", ToGb18030, "\xC2\xA9", "\x81\x30\x84\x38"},
        Case{"FourByteToUtf8", ToUtf8, "\x81\x30\x84\x38", "\xC2\xA9"},
        Case{"AsciiToGb18030", ToGb18030, "Reader-01 192.168.1.10", "Reader-01 192.168.1.10"},
        Case{"AsciiToUtf8", ToUtf8, "Reader-01 192.168.1.10", "Reader-01 192.168.1.10"},
        Case{"EmptyToGb18030", ToGb18030, "", ""},
        Case{"EmptyToUtf8", ToUtf8, "", ""},
        // An alias cut after its first byte of 名: not valid GB18030, the raw bytes come back.
        Case{"CutGbCharacterPassesRaw", ToUtf8, kAliasGb.substr(0, 3), kAliasGb.substr(0, 3)},
        // A cut UTF-8 character the same way in the other direction.
        Case{"CutUtf8CharacterPassesRaw", ToGb18030, kAliasUtf8.substr(0, 5), kAliasUtf8.substr(0, 5)},
        // Invalid in the middle, not only at the end: nothing partial is returned.
        Case{"InvalidUtf8PassesRaw", ToGb18030, "ab\xFF" "cd", "ab\xFF" "cd"}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

TEST(EncodingNullTest, NullGivesEmptyString) {
  EXPECT_EQ(ToUtf8(nullptr), "");
  EXPECT_EQ(ToGb18030(nullptr), "");
}

TEST(EncodingRoundTripTest, MixedTextSurvivesBothWays) {
  const std::string text = "设备A-" + kAliasUtf8 + " 1号";
  const std::string gb = ToGb18030(text.c_str());
  EXPECT_NE(gb, text);
  EXPECT_EQ(ToUtf8(gb.c_str()), text);
}

}  // namespace
