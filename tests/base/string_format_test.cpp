// SPDX-License-Identifier: GPL-3.0-or-later
// StringFormat: whole results of any length, empty on a rejected or missing format.
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>

#include "base/string_format.h"

namespace {

// Formats into a std::string and compares the complete result, for short texts, for a text of
// several kilobytes, for formats that fail and for arguments taken from the output itself. Where
// old content could survive, the string is filled before the call.
TEST(StringFormatTest, FormatsLikePrintfAndReplacesThePreviousContent) {
  std::string out = "previous content that is longer";
  StringFormat(out, "%d. %s (IP: %s)\n", 1, "eth0", "10.0.0.2");
  EXPECT_EQ(out, "1. eth0 (IP: 10.0.0.2)\n");
  StringFormat(out, "已写入 %2.0f%%", 37.5);
  EXPECT_EQ(out, "已写入 38%");
  StringFormat(out, "%02X:%02X", 0xab, 5);
  EXPECT_EQ(out, "AB:05");
  StringFormat(out, "%s", "");
  EXPECT_EQ(out, "");
}

TEST(StringFormatTest, SeveralKilobytesComeOutWhole) {
  const std::string chunk(3000, 'x');
  std::string out;
  StringFormat(out, "<%s|%s|%5000d>", chunk.c_str(), chunk.c_str(), 42);
  // 11004 characters in all; a result cut at some fixed buffer size would fail here.
  ASSERT_EQ(out.size(), 1 + 3000 + 1 + 3000 + 1 + 5000 + 1u);
  EXPECT_EQ(out.front(), '<');
  EXPECT_TRUE(out.compare(1, 3000, chunk) == 0);
  EXPECT_TRUE(out.compare(3002, 3000, chunk) == 0);
  // The second bar is at 1 + 3000 + 1 + 3000 = 6002, and the padding that right-aligns 42 follows
  // it.
  EXPECT_EQ(out.substr(6002, 8), "|       ");
  EXPECT_EQ(out.substr(out.size() - 3), "42>");
  EXPECT_EQ(out.find('\0'), std::string::npos);
}

TEST(StringFormatTest, NullOrRejectedFormatLeavesTheStringEmpty) {
  std::string out = "previous";
  const char* no_format = nullptr;
  StringFormat(out, no_format, 1);
  EXPECT_EQ(out, "");

  // A wide character with no multibyte form in the "C" locale makes vsnprintf fail.
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // Filled again, so that an empty result can only come from the failed call.
  out = "previous";
  StringFormat(out, "abc %lc", static_cast<wint_t>(0x4E2D));
  EXPECT_EQ(out, "");
}

TEST(StringFormatTest, OutputMayAlsoBeAnArgument) {
  std::string out = "abc";
  // Both arguments point into out's own buffer, so they must be read completely before out is
  // changed.
  StringFormat(out, "%s-%s", out.c_str(), out.c_str());
  EXPECT_EQ(out, "abc-abc");
}

}  // namespace
