// SPDX-License-Identifier: GPL-3.0-or-later
// CsvCell: a cell a spreadsheet does not run and a reader does not trim or split. RemoveCsvGuard
// undoes exactly what CsvCell added.
#include "base/csv_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CsvCase {
  const char* name;
  std::string text;
  std::string cell;
};

class Cells : public ::testing::TestWithParam<CsvCase> {};

TEST_P(Cells, AreGuardedAndQuotedAsNeeded) {
  EXPECT_EQ(CsvCell(GetParam().text), GetParam().cell);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cells,
    ::testing::Values(
        CsvCase{"Plain", "读卡器-1", "读卡器-1"},
        CsvCase{"Empty", "", ""},
        CsvCase{"Formula", "=1+2", "'=1+2"},
        CsvCase{"Plus", "+1", "'+1"},
        CsvCase{"Minus", "-1", "'-1"},  // numbers too: one rule for every cell
        CsvCase{"At", "@SUM(1)", "'@SUM(1)"},
        CsvCase{"Tab", "\t=1", "'\t=1"},
        CsvCase{"CarriageReturn", "\rx", "\"'\rx\""},
        CsvCase{"ApostropheGetsAnother", "'a", "''a"},
        CsvCase{"FormulaCharacterInside", "a=1", "a=1"},
        CsvCase{"Comma", "a,b", "\"a,b\""},
        CsvCase{"Semicolon", "a;b", "\"a;b\""},
        CsvCase{"Quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
        CsvCase{"LineFeed", "a\nb", "\"a\nb\""},
        CsvCase{"LeadingSpace", " a", "\" a\""},
        CsvCase{"TrailingTab", "a\t", "\"a\t\""},
        CsvCase{"GuardedAndQuoted", "=a,b ", "\"'=a,b \""},
        CsvCase{"NotUtf8", "ok\xff", "ok\\xff"}),
    [](const ::testing::TestParamInfo<CsvCase>& param) { return std::string(param.param.name); });

TEST(CsvLines, JoinCellsAndEndAsAsked) {
  EXPECT_EQ(CsvLine({"a", "=b", ""}), "a,'=b,\n");
  EXPECT_EQ(CsvLine({"a", "b c"}, "\r\n"), "a,b c\r\n");
}

TEST(CsvGuard, OnlyTheAddedApostropheIsTakenAway) {
  for (const std::string text : {"=1+2", "+1", "-1", "@x", "\tx", "\rx", "'x", "''", "'", "x'", "'ab", "", "a"}) {
    std::string cell = CsvCell(text);
    // The quotes are the reader's business; the guard is inside them.
    if (cell.size() >= 2 && cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
    RemoveCsvGuard(&cell);
    EXPECT_EQ(cell, text);
  }
  // Typed by a person without a guard: an apostrophe before an ordinary character stays.
  std::string typed = "'ab";
  RemoveCsvGuard(&typed);
  EXPECT_EQ(typed, "'ab");
}

}  // namespace
