// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/csv_reader.h"

#include <csv.h>

#include <cstring>
#include <memory>

#include "base/csv_text.h"
#include "base/secure_wipe.h"

namespace {

struct ParseState {
  std::vector<CsvRecord>* records;
  const CsvColumnTest* verbatim;
  CsvRecord current;
  int line = 0;
  std::vector<bool> verbatim_columns;  // known once the header is in
};

// libcsv asks a function without context whether a byte is white space to trim; the column being
// read decides, so the answer waits here. One parse at a time per thread.
thread_local bool trim_this_cell = true;

int TrimmedSpace(unsigned char c) { return trim_this_cell && (c == ' ' || c == '\t') ? 1 : 0; }

// Whether the cell at this column of a record after the header is taken as it is.
bool Verbatim(const ParseState& state, std::size_t column) {
  return column < state.verbatim_columns.size() && state.verbatim_columns[column];
}

// A row that must grow is copied by hand and its old cells wiped: a short string that a vector
// moves leaves its characters behind in the memory the vector frees.
void AddCell(std::vector<std::string>& cells, const char* bytes, size_t length, bool verbatim) {
  if (cells.size() == cells.capacity()) {
    std::vector<std::string> bigger;
    bigger.reserve(cells.capacity() < 8 ? 16 : 2 * cells.capacity());
    for (std::string& cell : cells) {
      bigger.push_back(cell);
      WipeString(cell);
    }
    cells.swap(bigger);
  }
  cells.emplace_back(bytes, length);
  if (!verbatim) RemoveCsvGuard(&cells.back());
}

// Called at each separator, before the next cell's first byte is read.
void OnField(void* bytes, size_t length, void* data) {
  auto* state = static_cast<ParseState*>(data);
  std::vector<std::string>& cells = state->current.fields;
  AddCell(cells, static_cast<const char*>(bytes), length, Verbatim(*state, cells.size()));
  trim_this_cell = !Verbatim(*state, cells.size());
}

void OnRowEnd(int, void* data) {
  auto* state = static_cast<ParseState*>(data);
  bool all_empty = true;
  for (const std::string& field : state->current.fields) all_empty = all_empty && field.empty();
  if (!all_empty) {
    state->current.line = state->line;
    state->records->push_back(std::move(state->current));
    if (state->records->size() == 1 && *state->verbatim) {
      for (const std::string& name : state->records->front().fields) {
        state->verbatim_columns.push_back((*state->verbatim)(name));
      }
    }
  }
  state->current = CsvRecord();
  trim_this_cell = !Verbatim(*state, 0);
}

char Separator(const char* text, size_t length) {
  const char* end = static_cast<const char*>(std::memchr(text, '\n', length));
  const size_t first_line = end != nullptr ? static_cast<size_t>(end - text) : length;
  const bool semicolon = std::memchr(text, ';', first_line) != nullptr;
  const bool comma = std::memchr(text, ',', first_line) != nullptr;
  return semicolon && !comma ? ';' : ',';
}

// The parser's own buffer holds the cell being read; it is wiped before it is freed.
void FreeParser(csv_parser* parser) {
  if (parser->entry_buf != nullptr) SecureWipe(parser->entry_buf, parser->entry_size);
  csv_free(parser);
}

}  // namespace

bool ParseCsv(const std::string& input, std::vector<CsvRecord>* records, CsvProblem* problem,
              const CsvColumnTest& verbatim) {
  const size_t skip = input.compare(0, 3, UTF8_BYTE_ORDER_MARK) == 0 ? 3 : 0;
  const char* text = input.data() + skip;
  const size_t size = input.size() - skip;

  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    problem->kind = CsvProblem::NO_MEMORY;
    return false;
  }
  std::unique_ptr<csv_parser, void (*)(csv_parser*)> guard(&parser, FreeParser);
  csv_set_delim(&parser, static_cast<unsigned char>(Separator(text, size)));
  csv_set_space_func(&parser, TrimmedSpace);
  trim_this_cell = true;
  // Room for the longest possible cell at once: a buffer that grows would leave copies behind.
  csv_set_blk_size(&parser, size + 2);

  ParseState state{records, &verbatim, {}, 0, {}};
  // Line by line, so that every record knows where it ends.
  size_t start = 0;
  while (start < size) {
    const char* end = static_cast<const char*>(std::memchr(text + start, '\n', size - start));
    const size_t stop = end != nullptr ? static_cast<size_t>(end - text) + 1 : size;
    ++state.line;
    const size_t length = stop - start;
    if (csv_parse(&parser, text + start, length, OnField, OnRowEnd, &state) != length) {
      problem->kind = CsvProblem::MALFORMED;
      problem->line = state.line;
      problem->detail = csv_strerror(csv_error(&parser));
      for (std::string& field : state.current.fields) WipeString(field);
      return false;
    }
    start = stop;
  }
  if (csv_fini(&parser, OnField, OnRowEnd, &state) != 0) {
    problem->kind = CsvProblem::UNCLOSED;
    problem->line = state.line;
    for (std::string& field : state.current.fields) WipeString(field);
    return false;
  }
  return true;
}

void WipeCsvRecords(std::vector<CsvRecord>* records) {
  for (CsvRecord& record : *records) {
    for (std::string& field : record.fields) WipeString(field);
  }
  records->clear();
}
