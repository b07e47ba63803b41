// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/csv_reader.h"

#include "base/csv_text.h"
#include "base/printable_text.h"
#include "tests/support/hostile_names.h"

#include <gtest/gtest.h>

namespace {

// Hands back the records of text that must parse. A failed parse is noted with EXPECT, since
// gtest's ASSERT macros cannot be used in a function that returns a value, so the caller still
// gets whatever records there are. The tests therefore assert the record count before they index
// into the result.
std::vector<CsvRecord> Parse(const std::string& text) {
  std::vector<CsvRecord> records;
  CsvProblem problem;
  EXPECT_TRUE(ParseCsv(text, &records, &problem)) << problem.line;
  return records;
}

TEST(Csv, QuotedCellsKeepSeparatorsQuotesAndLineBreaks) {
  // The quoted cell holds a separator, two doubled quotes and a line break. Each doubled quote is
  // read as one, and the break inside the quotes does not end the record, so three line breaks
  // make only two records.
  const auto records = Parse("mac,alias\n02:77:00:00:00:01,\"a, \"\"b\"\"\nc\"\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].fields, (std::vector<std::string>{"02:77:00:00:00:01", "a, \"b\"\nc"}));
}

TEST(Csv, WhatSpreadsheetsAddIsTakenAway) {
  // A byte-order mark, CRLF line ends, blank lines, a row of empty cells, blanks around cells.
  const auto records = Parse("\xEF\xBB\xBFmac,port\r\n\r\n 02:77:00:00:00:01 , 80\r\n,\r\n02:77:00:00:00:02,81");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].fields[0], "mac");
  EXPECT_EQ(records[1].fields, (std::vector<std::string>{"02:77:00:00:00:01", "80"}));
  EXPECT_EQ(records[2].fields[1], "81");
  // Lines count as the spreadsheet shows them.
  EXPECT_EQ(records[0].line, 1);
  EXPECT_EQ(records[1].line, 3);
  EXPECT_EQ(records[2].line, 5);
}

TEST(Csv, SemicolonsSeparateWhenTheHeaderHasNoComma) {
  // The header settles the separator for the whole text, so the comma in the second row is plain
  // data.
  const auto records = Parse("mac;alias\n02:77:00:00:00:01;a,b\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].fields, (std::vector<std::string>{"02:77:00:00:00:01", "a,b"}));
}

TEST(Csv, EmptyCellsStayInTheirColumns) {
  const auto records = Parse("a,b,c\n1,,3\n,2,\n");
  // The row ",2," is kept because one of its cells has text, and its closing comma yields a third,
  // empty cell.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].fields, (std::vector<std::string>{"1", "", "3"}));
  EXPECT_EQ(records[2].fields, (std::vector<std::string>{"", "2", ""}));
}

TEST(Csv, AQuoteThatNeverClosesIsAnErrorWithItsLine) {
  std::vector<CsvRecord> records;
  CsvProblem problem;
  EXPECT_FALSE(ParseCsv("mac,alias\n02:77:00:00:00:01,\"open\n", &records, &problem));
  EXPECT_EQ(problem.kind, CsvProblem::UNCLOSED);
  EXPECT_EQ(problem.line, 2);
  records.clear();
  // Here the quote does close, but a letter follows it where only a separator or a line end could,
  // which is a different kind of problem.
  EXPECT_FALSE(ParseCsv("mac,alias\n02:77:00:00:00:01,\"a\"b\n", &records, &problem));
  EXPECT_EQ(problem.kind, CsvProblem::MALFORMED);
  EXPECT_EQ(problem.line, 2);
  EXPECT_FALSE(problem.detail.empty());
}

TEST(Csv, WrittenCellsReadBackAsTheyWere) {
  const std::vector<std::string> cells{"plain", "a,b", "say \"hi\"", "two\nlines", " padded ", "", "读卡器;1"};
  // The header row comes first because it picks the separator: its commas make the semicolon in
  // the last cell ordinary text. The padded cell must come back with its blanks although the
  // reader trims plain cells.
  const auto records = Parse(CsvLine({"h1", "h2", "h3", "h4", "h5", "h6", "h7"}) + CsvLine(cells));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].fields, cells);
}

TEST(Csv, EveryHostileNameReadsBackAsItWasWritten) {
  std::string file = CsvLine({"mac", "alias", "ip"});
  // The cells on both sides of the name are never empty, so no row can be dropped as blank and
  // name i stays at record i + 1.
  for (const hostile::Name& name : hostile::Names()) file += CsvLine({"027700000001", name.text, "10.77.0.2"});
  const auto records = Parse(file);
  ASSERT_EQ(records.size(), hostile::Names().size() + 1);
  for (size_t i = 0; i < hostile::Names().size(); ++i) {
    const hostile::Name& name = hostile::Names()[i];
    // Bytes that are not UTF-8 go into the file as text; everything else comes back exactly.
    const std::vector<std::string> expected{"027700000001", name.raw ? ValidUtf8Text(name.text) : name.text,
                                            "10.77.0.2"};
    EXPECT_EQ(records[i + 1].fields, expected) << name.label;
  }
}

TEST(Csv, AGuardedCellIsReadWithoutItsGuardAndOnlyThen) {
  // The apostrophe goes only when it is the first character and what follows needs a guard: here
  // an equals sign, a tab or another apostrophe. Before a plain letter, or later in the cell, it
  // stays.
  const auto records = Parse("a,b,c,d,e\n'=1+2,\"'\t x\",''quoted,'plain,x'=\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].fields, (std::vector<std::string>{"=1+2", "\t x", "'quoted", "'plain", "x'="}));
}

// Columns named "secret" are taken as written; the header itself and every other column as before.
TEST(Csv, AVerbatimColumnKeepsItsBlanksAndApostrophesInEveryRowButTheHeader) {
  // Nearly the same text stands in both columns of several rows, to show the difference: alias is
  // trimmed and loses its guard, secret keeps both. Quoting is still undone in a verbatim column.
  const struct {
    const char* what;
    const char* row;  // cells of: alias, secret
    std::string alias;
    std::string secret;
  } cases[] = {
      {"apostrophe before a formula character", "'-x,'-x1", "-x", "'-x1"},
      {"blanks at both edges", " a , sp ace ", "a", " sp ace "},
      {"a tab", "\ta\t,\tpw\t", "a", "\tpw\t"},
      {"quoted right after the separator", "a,\" q,\"\"x\"", "a", " q,\"x"},
      {"guarded apostrophe", "''b,''b", "'b", "''b"},
      {"last cell before CRLF", "a,pw \r", "a", "pw "},
  };
  for (const auto& c : cases) {
    std::vector<CsvRecord> records;
    CsvProblem problem;
    // The header has blanks around its names, yet the predicate compares with "Secret" exactly, so
    // names must be trimmed before it is asked. For the row that ends in a carriage return, the
    // added line feed completes a CRLF.
    const std::string text = std::string(" alias , Secret \n") + c.row + "\n";
    ASSERT_TRUE(ParseCsv(text, &records, &problem, [](const std::string& name) { return name == "Secret"; }))
        << c.what << ": line " << problem.line << " " << problem.detail;
    ASSERT_EQ(records.size(), 2u) << c.what;
    EXPECT_EQ(records[0].fields, (std::vector<std::string>{"alias", "Secret"})) << c.what;
    EXPECT_EQ(records[1].fields, (std::vector<std::string>{c.alias, c.secret})) << c.what;
  }
}

TEST(Csv, AQuoteAfterABlankInAVerbatimCellIsAnError) {
  // Trimmed, the blank would silently go; taken as written, the cell is not CSV.
  std::vector<CsvRecord> records;
  CsvProblem problem;
  EXPECT_FALSE(ParseCsv("a,secret\nx, \"pw\"\n", &records, &problem, [](const std::string& name) { return name == "secret"; }));
  EXPECT_EQ(problem.kind, CsvProblem::MALFORMED);
  EXPECT_EQ(problem.line, 2);
  WipeCsvRecords(&records);
  // A reader that takes no column verbatim trims it as before.
  EXPECT_EQ(Parse("a,secret\nx, \"pw\"\n")[1].fields[1], "pw");
}

}  // namespace
