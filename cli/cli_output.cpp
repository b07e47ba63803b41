#include "cli/cli_output.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "cli/config_fields.h"
#include "cli/csv_table.h"
#include "cli/device_name.h"
#include "cli/plan.h"
#include "cli/text_table.h"

namespace {

std::uint32_t AddressOrder(const std::string& text) {
  Ipv4Address ip{};
  std::string ignored;
  return ParseIpv4(text, &ip, &ignored) ? Ipv4Value(ip) : 0;
}

}  // namespace

void MarkSharedAddresses(std::vector<DeviceView>& devices) {
  std::map<std::string, int> count;
  for (const DeviceView& device : devices) ++count[device.ip];
  for (DeviceView& device : devices) device.shared_ip = count[device.ip] > 1;
}

void SortDevices(std::vector<DeviceView>& devices) {
  std::sort(devices.begin(), devices.end(), [](const DeviceView& a, const DeviceView& b) {
    const std::uint32_t ip_a = AddressOrder(a.ip);
    const std::uint32_t ip_b = AddressOrder(b.ip);
    return ip_a != ip_b ? ip_a < ip_b : a.mac < b.mac;
  });
}

std::string DevicesTable(const std::vector<DeviceView>& devices) {
  std::vector<std::vector<std::string>> rows;
  bool any_shared = false;
  for (const DeviceView& device : devices) {
    any_shared = any_shared || device.shared_ip;
    rows.push_back({device.alias, device.ip + (device.shared_ip ? " !" : ""), device.mac, device.version,
                    device.interface});
  }
  std::string text = RenderTable({"ALIAS", "IP", "MAC", "VERSION", "INTERFACE"}, rows);
  if (any_shared) text += "! more than one device reports this IP\n";
  return text;
}

Json DevicesJson(const std::vector<DeviceView>& devices) {
  Json list = Json::array();
  for (const DeviceView& device : devices) {
    Json item = {{"mac", device.mac},       {"ip", device.ip},
                 {"alias", device.alias},   {"version", device.version},
                 {"interface", device.interface}, {"shared_ip", device.shared_ip}};
    if (device.has_config) item["config"] = ConfigJson(device.config);
    list.push_back(item);
  }
  return list;
}

std::string DevicesCsv(const std::vector<DeviceView>& devices) {
  std::string text = CsvLine({"mac", "ip", "alias", "version", "interface", "shared_ip"});
  for (const DeviceView& device : devices) {
    text += CsvLine({device.mac, device.ip, device.alias, device.version, device.interface,
                     device.shared_ip ? "yes" : ""});
  }
  return text;
}

std::string DevicesPlanCsv(const std::vector<DeviceView>& devices) {
  std::string text = CsvLine(PlanExportColumns());
  for (const DeviceView& device : devices) {
    if (!device.has_config) continue;
    std::vector<std::string> cells{device.mac};
    for (ConfigField field : CONFIG_FIELDS) cells.push_back(FieldText(device.config, field));
    text += CsvLine(cells);
  }
  return text;
}

std::string ConfigText(const ConfigBlock& block) {
  std::vector<std::vector<std::string>> rows;
  for (ConfigField field : CONFIG_FIELDS) rows.push_back({FieldColumn(field), FieldText(block, field)});
  std::string table = RenderTable({"", ""}, rows);
  // No header line for a key-value list.
  return table.substr(table.find('\n') + 1);
}

double JsonSeconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

std::string JsonText(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
