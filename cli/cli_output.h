// SPDX-License-Identifier: GPL-3.0-or-later
// What the command line prints about devices: a table for people, JSON and CSV for scripts.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/config_block.h"
#include "config/config_fields.h"

using Json = nlohmann::ordered_json;

// One device as listed.
struct DeviceView {
  std::string mac;
  std::string ip;
  std::string alias;
  std::string version;
  std::string interface;
  bool shared_ip = false;  // another device reports the same address (DevicePresences' clash)
  bool shared_mac = false;  // two devices answer with this MAC (at `ip` and at `other_ip`)
  std::string other_ip;
  bool has_config = false;
  ConfigBlock config{};
};

// By address (numerically), then by MAC, so that repeated runs list alike.
void SortDevices(std::vector<DeviceView>& devices);

// ALIAS IP MAC VERSION INTERFACE, a '!' after a shared address and a note under the table.
std::string DevicesTable(const std::vector<DeviceView>& devices);
// [{"mac","ip","alias","version","interface","shared_ip"(, "config")}]
Json DevicesJson(const std::vector<DeviceView>& devices);
// mac,ip,alias,version,interface,shared_ip. Cells as CsvCell writes them; for a terminal
// (`printable`) each cell is PrintableText first.
std::string DevicesCsv(const std::vector<DeviceView>& devices, bool printable = false);
// A plan for `apply`: mac and the configuration fields of every device whose block was read, so
// that applying it unedited changes nothing. An alias that is not text (bytes a device sent that
// are not GB18030) cannot be written back as it is: its cell stays empty, which keeps it, and
// *notes says so.
std::string DevicesPlanCsv(const std::vector<DeviceView>& devices, std::vector<std::string>* notes,
                           bool printable = false);

// A configuration as "field  value" lines.
std::string ConfigText(const ConfigBlock& block);

// Seconds as JSON shows them: to the microsecond.
double JsonSeconds(double seconds);

// JSON text. Bytes that are not UTF-8 (an alias a device sent in another encoding) are written as
// the text \xHH, and every hidden control (IsHiddenControl) is a \u escape, so the document can
// be shown on a terminal as it is.
std::string JsonText(const Json& document);
// The same on one line (JSON lines: one document per event).
std::string JsonLine(const Json& document);

// "port 80 -> 8080; alias "a" -> "b"", for people: aliases as PrintableText shows them.
std::string ChangesText(const ConfigBlock& before, const ConfigBlock& after);
// {"port":{"from":80,"to":8080}}
Json ChangesJson(const ConfigBlock& before, const ConfigBlock& after);
Json DifferencesJson(const ConfigBlock& written, const ConfigBlock& readback, const std::vector<ConfigField>& fields);
