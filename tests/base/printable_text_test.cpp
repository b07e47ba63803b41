// SPDX-License-Identifier: GPL-3.0-or-later
// PrintableText: device text on its way to a terminal. ValidUtf8Text: only the bytes that are not
// UTF-8.
#include "base/printable_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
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
        // A hair space and U+2070 sit beside the invisible ones and are kept.
        EscapeCase{"NeighboursKept", "\xe2\x80\x8a\xe2\x81\xb0", "\xe2\x80\x8a\xe2\x81\xb0", "\xe2\x80\x8a\xe2\x81\xb0"},
        // Drawn as nothing, each shifts what a table shows after it.
        EscapeCase{"WordJoinerZeroWidthJoinerAndByteOrderMark", "\xe2\x81\xa0\xe2\x80\x8d\xef\xbb\xbf",
                   "\\u2060\\u200d\\ufeff", "\xe2\x81\xa0\xe2\x80\x8d\xef\xbb\xbf"},
        EscapeCase{"SoftHyphenAndHangulFillers", "\xc2\xad\xe3\x85\xa4\xe1\x85\x9f\xef\xbe\xa0",
                   "\\u00ad\\u3164\\u115f\\uffa0", "\xc2\xad\xe3\x85\xa4\xe1\x85\x9f\xef\xbe\xa0"},
        EscapeCase{"VariationSelector", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\\ufe0f", "\xe2\x9d\xa4\xef\xb8\x8f"},
        EscapeCase{"AnnotationMarksHideText", "\xef\xbf\xb9x\xef\xbf\xbb", "\\ufff9x\\ufffb", "\xef\xbf\xb9x\xef\xbf\xbb"},
        // Above U+FFFF eight digits: "\ue00411" could be read as U+E004 and a "11".
        EscapeCase{"TagCharactersWithEightDigits", "\xf3\xa0\x81\x81" "11\xf3\xa0\x81\xbf",
                   "\\U000e004111\\U000e007f", "\xf3\xa0\x81\x81" "11\xf3\xa0\x81\xbf"},
        EscapeCase{"FourByteCharacterKept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // An overlong slash, a surrogate and a cut character are not UTF-8: byte by byte.
        EscapeCase{"OverlongForm", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"CutCharacter", "\xe8\xaf", "\\xe8\\xaf", "\\xe8\\xaf"},
        // A C1 control written as a single Latin-1 byte is no UTF-8 either.
        EscapeCase{"Latin1Csi", "\x9b" "2J", "\\x9b2J", "\\x9b2J"}),
    [](const ::testing::TestParamInfo<EscapeCase>& param) { return std::string(param.param.name); });

// The code point in UTF-8.
std::string Utf8(std::uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Against Unicode's own list (Debian's unicode-data): every Default_Ignorable_Code_Point is written
// out, each alone and between two letters.
TEST(PrintableText, EveryDefaultIgnorableCodePointOfUnicodesListIsWrittenOut) {
  std::ifstream list("/usr/share/unicode/DerivedCoreProperties.txt");
  ASSERT_TRUE(list) << "Debian's unicode-data is not installed (tools/dev.sh installs it)";
  std::string line;
  std::size_t checked = 0;
  while (std::getline(list, line)) {
    const std::size_t semicolon = line.find(';');
    if (line.empty() || line[0] == '#' || semicolon == std::string::npos ||
        line.find("Default_Ignorable_Code_Point", semicolon) == std::string::npos) {
      continue;
    }
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::istringstream range(line.substr(0, semicolon));
    range >> std::hex >> first;
    if (range.peek() == '.') {
      range.ignore(2);
      range >> std::hex >> last;
    } else {
      last = first;
    }
    for (std::uint32_t c = first; c <= last; ++c) {
      char expected[16];
      std::snprintf(expected, sizeof expected, c <= 0xFFFF ? "a\\u%04xb" : "a\\U%08xb", static_cast<unsigned>(c));
      ASSERT_EQ(PrintableText("a" + Utf8(c) + "b"), expected) << std::hex << c;
      ++checked;
    }
  }
  // Unicode 15 lists 4 174; a list read as nothing must not pass.
  EXPECT_GT(checked, 4000u);
}

}  // namespace
