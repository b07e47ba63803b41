// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/output_record.h"

#include "base/csv_text.h"
#include "base/printable_text.h"
#include "cli/text_table.h"

// Builds one result as a list of fields, each marked for scripts, for people or for both, and then
// reads that list back in several forms. The adding methods append in call order and return the
// record, so calls can be chained. JSON and CSV cells take the script value, while table cells and
// line words take the people's text. The functions at the end turn many records into one table,
// CSV text or JSON array.
OutputRecord& OutputRecord::Add(const std::string& key, Json value, std::string text) {
  fields_.push_back(Field{key, true, true, std::move(value), std::move(text)});
  return *this;
}

OutputRecord& OutputRecord::ForScripts(const std::string& key, Json value) {
  fields_.push_back(Field{key, true, false, std::move(value), std::string()});
  return *this;
}

OutputRecord& OutputRecord::ForPeople(const std::string& key, std::string text) {
  fields_.push_back(Field{key, false, true, Json(), std::move(text)});
  return *this;
}

// The first field with the key wins, whoever it is for: after ForScripts and then ForPeople with
// one key, TextOf gives an empty text. The pointer goes into fields_, so adding a field can
// invalidate it.
const OutputRecord::Field* OutputRecord::Find(const std::string& key) const {
  for (const Field& field : fields_) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

Json OutputRecord::ToJson() const {
  Json object = Json::object();
  for (const Field& field : fields_) {
    // A repeated key overwrites the earlier value here, unlike in Find.
    if (field.for_scripts) object[field.key] = field.value;
  }
  return object;
}

std::string OutputRecord::TextOf(const std::string& key) const {
  const Field* field = Find(key);
  return field != nullptr && field->for_people ? field->text : std::string();
}

std::string OutputRecord::CellOf(const std::string& key) const {
  const Field* field = Find(key);
  if (field == nullptr || !field->for_scripts) return std::string();
  const Json& value = field->value;
  // Strings leave before dump(), which would put them in quotes; a number such as 42 falls through
  // to it and gives 42.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "";
  if (value.is_null()) return std::string();
  return value.dump();
}

std::vector<std::string> OutputRecord::Words() const {
  std::vector<std::string> words;
  for (const Field& field : fields_) {
    if (field.for_people) words.push_back(field.text);
  }
  return words;
}

std::string RecordsTable(const std::vector<OutputRecord>& records, const std::vector<OutputColumn>& columns) {
  std::vector<std::string> header;
  for (const OutputColumn& column : columns) header.push_back(column.first);
  std::vector<std::vector<std::string>> rows;
  for (const OutputRecord& record : records) {
    std::vector<std::string> cells;
    // A record without the field still gives an empty cell, which keeps later cells under their
    // headers.
    for (const OutputColumn& column : columns) cells.push_back(record.TextOf(column.second));
    rows.push_back(std::move(cells));
  }
  return RenderTable(header, rows);
}

std::string RecordsCsv(const std::vector<OutputRecord>& records, const std::vector<std::string>& keys,
                       bool printable) {
  std::string text = CsvLine(keys);
  for (const OutputRecord& record : records) {
    std::vector<std::string> cells;
    for (const std::string& key : keys) {
      const std::string cell = record.CellOf(key);
      cells.push_back(printable ? PrintableText(cell) : cell);
    }
    text += CsvLine(cells);
  }
  return text;
}

Json RecordsJson(const std::vector<OutputRecord>& records) {
  Json list = Json::array();
  for (const OutputRecord& record : records) list.push_back(record.ToJson());
  return list;
}
