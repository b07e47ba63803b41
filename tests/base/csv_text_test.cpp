// CsvCell: a cell a spreadsheet does not run and a reader does not trim or split. RemoveCsvGuard
// undoes exactly what CsvCell added.
#include "base/csv_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::string text;
  std::string cell;
};

class Cells : public ::testing::TestWithParam<Case> {};

TEST_P(Cells, AreGuardedAndQuotedAsNeeded) {
  EXPECT_EQ(CsvCell(GetParam().text), GetParam().cell);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cells,
    ::testing::Values(
        Case{"Plain", "读卡器-1", "读卡器-1"},
        Case{"Empty", "", ""},
        Case{"Formula", "=1+2", "'=1+2"},
        Case{"Plus", "+1", "'+1"},
        Case{"Minus", "-1", "'-1"},  // numbers too: one rule for every cell
        Case{"At", "@SUM(1)", "'@SUM(1)"},
        Case{"Tab", "\t=1", "'\t=1"},
        Case{"CarriageReturn", "\rx", "\"'\rx\""},
        Case{"ApostropheGetsAnother", "'a", "''a"},
        Case{"FormulaCharacterInside", "a=1", "a=1"},
        Case{"Comma", "a,b", "\"a,b\""},
        Case{"Semicolon", "a;b", "\"a;b\""},
        Case{"Quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
        Case{"LineFeed", "a\nb", "\"a\nb\""},
        Case{"LeadingSpace", " a", "\" a\""},
        Case{"TrailingTab", "a\t", "\"a\t\""},
        Case{"GuardedAndQuoted", "=a,b ", "\"'=a,b \""},
        Case{"NotUtf8", "ok\xff", "ok\\xff"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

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
