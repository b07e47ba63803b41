// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/csv_text.h"
#include "base/printable_text.h"

#include "cli/cli_words.h"
#include "cli/field_syntax.h"
#include "cli/translation.h"
#include "base/addresses.h"
#include "fleet/plan.h"
#include "cli/output_record.h"
#include "cli/text_table.h"

namespace {

std::uint32_t AddressOrder(const std::string& text) {
  Ipv4Address ip{};
  return ParseIpv4(text, &ip) ? Ipv4Value(ip) : 0;
}

}  // namespace

void SortDevices(std::vector<DeviceView>& devices) {
  std::sort(devices.begin(), devices.end(), [](const DeviceView& a, const DeviceView& b) {
    const std::uint32_t ip_a = AddressOrder(a.ip);
    const std::uint32_t ip_b = AddressOrder(b.ip);
    // std::sort does not keep the order of equal elements; the MAC settles ties between devices
    // that share an address or have one that does not parse.
    return ip_a != ip_b ? ip_a < ip_b : a.mac < b.mac;
  });
}

namespace {

// A device described once for every form: people see a shared address and a shared MAC marked in
// their cells, scripts read them as keys of their own.
OutputRecord DeviceRecordOf(const DeviceView& device) {
  OutputRecord record;
  record.Add("mac", Json(device.mac), device.mac + (device.shared_mac ? " *" : ""));
  record.Add("ip", Json(device.ip), device.ip + (device.shared_ip ? " !" : ""));
  record.Add("alias", device.alias);
  record.Add("version", device.version);
  record.Add("interface", device.interface);
  record.ForScripts("shared_ip", device.shared_ip);
  if (device.shared_mac) {
    record.ForScripts("shared_mac", true);
    record.ForScripts("other_ip", device.other_ip);
  }
  if (device.has_config) record.ForScripts("config", ConfigJson(device.config));
  return record;
}

std::vector<OutputRecord> DeviceRecords(const std::vector<DeviceView>& devices) {
  std::vector<OutputRecord> records;
  for (const DeviceView& device : devices) records.push_back(DeviceRecordOf(device));
  return records;
}

}  // namespace

std::string DevicesTable(const std::vector<DeviceView>& devices) {
  // TRANSLATORS: the headers of the devices' table, in capitals.
  std::string text = RecordsTable(DeviceRecords(devices), {{_("ALIAS"), "alias"},
                                                           {_("IP"), "ip"},
                                                           {_("MAC"), "mac"},
                                                           {_("VERSION"), "version"},
                                                           {_("INTERFACE"), "interface"}});
  const bool any_shared =
      std::any_of(devices.begin(), devices.end(), [](const DeviceView& device) { return device.shared_ip; });
  const bool any_shared_mac =
      std::any_of(devices.begin(), devices.end(), [](const DeviceView& device) { return device.shared_mac; });
  // TRANSLATORS: the notes under the devices' table, for the marks after an address (!) and a MAC (*).
  if (any_shared) text += std::string(_("! more than one device reports this IP")) + "\n";
  if (any_shared_mac) {
    text += std::string(_("* more than one device answers with this MAC (commands by MAC are refused)")) + "\n";
  }
  return text;
}

Json DevicesJson(const std::vector<DeviceView>& devices) { return RecordsJson(DeviceRecords(devices)); }

std::string DevicesCsv(const std::vector<DeviceView>& devices, bool printable) {
  return RecordsCsv(DeviceRecords(devices), {"mac", "ip", "alias", "version", "interface", "shared_ip"}, printable);
}

std::string DevicesPlanCsv(const std::vector<DeviceView>& devices, std::vector<std::string>* notes, bool printable) {
  std::vector<PlanDevice> read;
  for (const DeviceView& device : devices) {
    if (device.has_config) read.push_back(PlanDevice{device.mac, device.config});
  }
  std::vector<std::size_t> unwritten;
  const std::string text = PlanCsv(read, &unwritten, printable);
  for (std::size_t i : unwritten) {
    // Said through Complain, which writes the bytes out.
    notes->push_back(Formatted(_("%s: the alias %s is not text in the devices' encoding; its cell is left empty, "
                                 "which keeps it"),
                               read[i].mac.c_str(), FieldText(read[i].config, ConfigField::ALIAS).c_str()));
  }
  return text;
}

std::string ConfigText(const ConfigBlock& block) {
  std::vector<std::vector<std::string>> rows;
  for (ConfigField field : CONFIG_FIELDS) rows.push_back({FieldName(field), FieldText(block, field)});
  std::string table = RenderTable({"", ""}, rows);
  // No header line for a key-value list.
  return table.substr(table.find('\n') + 1);
}

// For example 0.1234567 becomes 123456.7, is rounded to 123457 and returned as 0.123457.
double JsonSeconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

namespace {

// Every string of the document made valid UTF-8, bytes that are not shown as \xHH.
Json WithValidText(const Json& value) {
  if (value.is_string()) return ValidUtf8Text(value.get<std::string>());
  if (value.is_array()) {
    Json copy = Json::array();
    for (const Json& item : value) copy.push_back(WithValidText(item));
    return copy;
  }
  if (value.is_object()) {
    Json copy = Json::object();
    // Keys are converted too. Should two of them become the same text, the later value replaces
    // the earlier one.
    for (const auto& item : value.items()) copy[ValidUtf8Text(item.key())] = WithValidText(item.value());
    return copy;
  }
  return value;
}

// The document dumped with `indent` (-1: on one line), escaped as JsonText says.
std::string JsonWithIndent(const Json& document, int indent) {
  const std::string text = WithValidText(document).dump(indent, ' ', false, Json::error_handler_t::replace);
  // The writer escapes C0 controls; DEL, C1, bidi controls and the invisible ones are escaped here. Outside strings a
  // document holds only ASCII, so every one of them met is inside a string.
  std::string out;
  out.reserve(text.size() + 1);
  size_t at = 0;
  while (at < text.size()) {
    std::uint32_t code_point = 0;
    const size_t length = Utf8CharAt(text, at, &code_point);
    if (length > 0 && code_point >= 0x7F && IsHiddenControl(code_point)) {
      char escape[16];
      if (code_point <= 0xFFFF) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code_point));
      } else {
        // JSON writes a character above U+FFFF as its UTF-16 pair (a tag character, say).
        const std::uint32_t offset = code_point - 0x10000;
        std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (offset >> 10)),
                      static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
      }
      out += escape;
    } else {
      out.append(text, at, length > 0 ? length : 1);
    }
    at += length > 0 ? length : 1;
  }
  return out + "\n";
}

}  // namespace

std::string JsonText(const Json& document) { return JsonWithIndent(document, 2); }

// An indent of -1 puts no line breaks between the elements, and those inside strings are escaped,
// so the newline at the end is the only one.
std::string JsonLine(const Json& document) { return JsonWithIndent(document, -1); }

std::string ChangesText(const ConfigBlock& before, const ConfigBlock& after) {
  std::string text;
  for (ConfigField field : DifferingFields(before, after)) {
    const std::string from = FieldText(before, field);
    const std::string to = FieldText(after, field);
    if (!text.empty()) text += _("; ");
    text += field == ConfigField::ALIAS
                // TRANSLATORS: a field, its value before and its value after: "port 80 -> 8080"; an alias quoted.
                ? Formatted(_("%s \"%s\" -> \"%s\""), FieldName(field), PrintableText(from).c_str(),
                            PrintableText(to).c_str())
                : Formatted(_("%s %s -> %s"), FieldName(field), from.c_str(), to.c_str());
  }
  return text;
}

Json ChangesJson(const ConfigBlock& before, const ConfigBlock& after) {
  Json changes = Json::object();
  for (ConfigField field : DifferingFields(before, after)) {
    changes[FieldKey(field)] = Json{{"from", FieldJson(before, field)}, {"to", FieldJson(after, field)}};
  }
  return changes;
}

Json DifferencesJson(const ConfigBlock& written, const ConfigBlock& readback, const std::vector<ConfigField>& fields) {
  Json differences = Json::object();
  for (ConfigField field : fields) {
    differences[FieldKey(field)] = Json{{"wrote", FieldJson(written, field)}, {"read", FieldJson(readback, field)}};
  }
  return differences;
}
