/*
 * Turns CSV text into records through libcsv callbacks, and turns cells back into CSV text.
 * ParseCsv picks the separator, then feeds the parser one physical line at a time. During each
 * call OnField gathers cells in a shared ParseState, and OnRowEnd moves the finished row to the
 * caller's vector. Writing always uses commas, whatever separator was read.
 */
#include "cli/csv_table.h"

#include <csv.h>

#include <memory>

namespace {

struct ParseState {
  std::vector<CsvRecord>* records;
  CsvRecord current;
  int line = 0;
};

void OnField(void* bytes, size_t length, void* data) {
  auto* state = static_cast<ParseState*>(data);
  state->current.fields.emplace_back(static_cast<const char*>(bytes), length);
}

void OnRowEnd(int, void* data) {
  auto* state = static_cast<ParseState*>(data);
  bool all_empty = true;
  for (const std::string& field : state->current.fields) all_empty = all_empty && field.empty();
  if (!all_empty) {
    state->current.line = state->line;
    state->records->push_back(std::move(state->current));
  }
  // Start afresh even after a dropped row, or its empty cells would lead the next record.
  state->current = CsvRecord();
}

// "a;b" gives ';' but "a;b,c" gives ','. Without a newline, npos makes substr take the whole text.
char Separator(const std::string& text) {
  const std::string first_line = text.substr(0, text.find('\n'));
  if (first_line.find(';') != std::string::npos && first_line.find(',') == std::string::npos) return ';';
  return ',';
}

}  // namespace

bool ParseCsv(const std::string& input, std::vector<CsvRecord>* records, std::string* error) {
  static const char BOM[] = "\xEF\xBB\xBF";
  const std::string text = input.compare(0, 3, BOM) == 0 ? input.substr(3) : input;

  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    *error = "out of memory";
    return false;
  }
  std::unique_ptr<csv_parser, void (*)(csv_parser*)> guard(&parser, csv_free);
  csv_set_delim(&parser, static_cast<unsigned char>(Separator(text)));

  ParseState state{records, {}, 0};
  // Line by line, so that every record knows where it ends.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    ++state.line;
    const size_t length = end - start;
    if (csv_parse(&parser, text.data() + start, length, OnField, OnRowEnd, &state) != length) {
      *error = "line " + std::to_string(state.line) + ": " + csv_strerror(csv_error(&parser)) +
               " (a quote that is not closed, or text after a closing quote)";
      return false;
    }
    start = end;
  }
  // Ends a last row that has no newline, so its callbacks run here with the last line's number.
  if (csv_fini(&parser, OnField, OnRowEnd, &state) != 0) {
    *error = "line " + std::to_string(state.line) + ": a quoted cell is not closed";
    return false;
  }
  return true;
}

std::string CsvCell(const std::string& text) {
  // Outer spaces need quotes because ParseCsv trims unquoted cells.
  if (text.find_first_of(",;\"\r\n") == std::string::npos && (text.empty() || (text.front() != ' ' && text.back() != ' '))) {
    return text;
  }
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string CsvLine(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    line += CsvCell(cells[i]);
  }
  return line + "\n";
}
