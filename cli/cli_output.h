// What the command line prints about devices: a table for people, JSON and CSV for scripts.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/config_block.h"

using Json = nlohmann::ordered_json;

// One device as listed.
struct DeviceView {
  std::string mac;
  std::string ip;
  std::string alias;
  std::string version;
  std::string interface;
  bool shared_ip = false;  // another device reports the same address
  bool has_config = false;
  ConfigBlock config{};
};

// Marks the devices whose address another one reports too.
void MarkSharedAddresses(std::vector<DeviceView>& devices);
// By address (numerically), then by MAC, so that repeated runs list alike.
void SortDevices(std::vector<DeviceView>& devices);

// ALIAS IP MAC VERSION INTERFACE, a '!' after a shared address and a note under the table.
std::string DevicesTable(const std::vector<DeviceView>& devices);
// [{"mac","ip","alias","version","interface","shared_ip"(, "config")}]
Json DevicesJson(const std::vector<DeviceView>& devices);
// mac,ip,alias,version,interface,shared_ip
std::string DevicesCsv(const std::vector<DeviceView>& devices);
// A plan for `apply`: mac and the configuration fields of every device whose block was read.
std::string DevicesPlanCsv(const std::vector<DeviceView>& devices);

// A configuration as "field  value" lines.
std::string ConfigText(const ConfigBlock& block);

// Seconds as JSON shows them: to the microsecond.
double JsonSeconds(double seconds);

// JSON text; bytes that are not UTF-8 (an alias a device sent in another encoding) are replaced.
std::string JsonText(const Json& document);
