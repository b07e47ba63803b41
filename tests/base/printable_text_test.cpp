// SPDX-License-Identifier: GPL-3.0-or-later
// PrintableText: device text on its way to a terminal. ValidUtf8Text: only the bytes that are not
// UTF-8.
#include "base/printable_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hostile_names.h"

namespace {

// Whether text holds anything a terminal would act on or hide: a C0 or C1 control, DEL, a bidi
// control, the zero-width space, a line or paragraph separator (in UTF-8), or a byte that is not
// UTF-8 at all.
bool ReachesTheTerminalRaw(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    if (text.compare(i, 2, "\xe2\x80") == 0 || text.compare(i, 2, "\xe2\x81") == 0) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0x8B || third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE) ||
          (third >= 0xA6 && third <= 0xA9)) {
        return true;
      }
    }
    if (text.compare(i, 2, "\xd8\x9c") == 0) return true;
  }
  return false;
}

class HostileNames : public ::testing::TestWithParam<hostile::Name> {};

TEST_P(HostileNames, AreShownEscapedNeverRaw) {
  const hostile::Name& name = GetParam();
  const std::string shown = PrintableText(name.text);
  EXPECT_EQ(shown, name.printable);
  EXPECT_FALSE(ReachesTheTerminalRaw(shown)) << shown;
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::ValuesIn(hostile::Names()),
                         [](const ::testing::TestParamInfo<hostile::Name>& param) {
                           return std::string(param.param.label);
                         });

struct EscapeCase {
  const char* name;
  std::string text;
  std::string printable;
  std::string valid;  // ValidUtf8Text
};

class Escapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, EscapeWhatTheyMustAndKeepTheRest) {
  EXPECT_EQ(PrintableText(GetParam().text), GetParam().printable);
  EXPECT_EQ(ValidUtf8Text(GetParam().text), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Escapes,
    ::testing::Values(
        EscapeCase{"Empty", "", "", ""},
        EscapeCase{"ChineseAndAsciiKept", "读卡器-1 a/b ~", "读卡器-1 a/b ~", "读卡器-1 a/b ~"},
        // A text that looks like an escape stays told apart from one.
        EscapeCase{"BackslashDoubled", "a\\b\\x1b", "a\\\\b\\\\x1b", "a\\b\\x1b"},
        // Invisible, or breaking the line where the terminal shows none.
        EscapeCase{"SeparatorsAndZeroWidth", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b\xd8\x9c",
                   "\\u2028\\u2029\\u200b\\u061c", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b\xd8\x9c"},
        EscapeCase{"EveryC0Control", std::string("\x00\x01\x1f", 3), "\\x00\\x01\\x1f", std::string("\x00\x01\x1f", 3)},
        EscapeCase{"FirstAndLastC1", "\xc2\x80\xc2\x9f", "\\u0080\\u009f", "\xc2\x80\xc2\x9f"},
        EscapeCase{"JustOutsideC1Kept", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        EscapeCase{"EmbeddingsAndOverrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
             "\\u202a\\u202b\\u202c\\u202d", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad"},
        EscapeCase{"LeftToRightMark", "\xe2\x80\x8e", "\\u200e", "\xe2\x80\x8e"},
        // A zero-width joiner and U+2070 sit beside the controls and are kept.
        EscapeCase{"NeighboursKept", "\xe2\x80\x8d\xe2\x81\xb0", "\xe2\x80\x8d\xe2\x81\xb0", "\xe2\x80\x8d\xe2\x81\xb0"},
        EscapeCase{"FourByteCharacterKept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // An overlong slash, a surrogate and a cut character are not UTF-8: byte by byte.
        EscapeCase{"OverlongForm", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"CutCharacter", "\xe8\xaf", "\\xe8\\xaf", "\\xe8\\xaf"},
        // A C1 control written as a single Latin-1 byte is no UTF-8 either.
        EscapeCase{"Latin1Csi", "\x9b" "2J", "\\x9b2J", "\\x9b2J"}),
    [](const ::testing::TestParamInfo<EscapeCase>& param) { return std::string(param.param.name); });

}  // namespace
