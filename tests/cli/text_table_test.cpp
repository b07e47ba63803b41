// SPDX-License-Identifier: GPL-3.0-or-later
// Tables for a terminal: how wide text shows, columns that line up whatever the script, and cells
// that cannot fake a row.
#include "cli/text_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/text_lines.h"

namespace {

using clitest::TextLines;

TEST(TextTable, WideCharactersTakeTwoCells) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("读卡器"), 6u);
  EXPECT_EQ(DisplayWidth("读卡器-1"), 8u);
  EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);  // e and a combining accent
  EXPECT_EQ(DisplayWidth("\xff"), 1u);       // not UTF-8: one cell a byte
}

TEST(TextTable, ColumnsLineUpOnTheScreenWhateverTheScript) {
  const std::string table = RenderTable({"ALIAS", "IP"}, {{"读卡器", "10.77.0.2"}, {"door", "10.77.0.3"}});
  const auto lines = TextLines(table);
  ASSERT_EQ(lines.size(), 3u);
  // The IP column starts in the same screen cell on every line.
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t column = lines[i].find(i == 0 ? "IP" : "10.77");
    ASSERT_NE(column, std::string::npos) << lines[i];
    EXPECT_EQ(DisplayWidth(lines[i].substr(0, column)), 8u) << lines[i];
  }
}

TEST(TextTable, ALineFeedInACellFakesNoRow) {
  const std::string table = RenderTable({"A", "B"}, {{"x\n02:77:00:00:00:99  10.0.0.1", "1"}, {"y", "2"}});
  const std::string pad(33, ' ');
  EXPECT_EQ(table, "A" + pad + "B\n" + "x\\x0a02:77:00:00:00:99  10.0.0.1  1\n" + "y" + pad + "2\n");
}

}  // namespace
