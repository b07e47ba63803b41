// SPDX-License-Identifier: GPL-3.0-or-later
// The fields of a device's configuration block as the command line names, parses, shows and
// compares them. Values are checked strictly here: the window cuts and wraps silently, the
// command line says what is wrong before anything is sent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_block.h"
#include "cli/device_name.h"

enum class ConfigField { ALIAS, IP, PORT, MASK, GATEWAY, MODE, TARGET_IP, TARGET_PORT };

// In the order `show` prints them.
constexpr ConfigField CONFIG_FIELDS[] = {ConfigField::ALIAS,   ConfigField::IP,   ConfigField::PORT,
                                         ConfigField::MASK,    ConfigField::GATEWAY, ConfigField::MODE,
                                         ConfigField::TARGET_IP, ConfigField::TARGET_PORT};

// Key in JSON documents: alias, ip, port, mask, gateway, mode, target_ip, target_port.
const char* FieldKey(ConfigField field);
// Column of a rollout plan: the same, with target-ip and target-port.
const char* FieldColumn(ConfigField field);
// Either spelling.
bool FieldFromName(const std::string& name, ConfigField* field);

// Work modes 0..3 by name; any other byte is shown as its number.
std::string ModeText(std::uint8_t mode);

// One field's new value, parsed and checked.
struct FieldChange {
  ConfigField field = ConfigField::ALIAS;
  std::string alias;         // ALIAS: the devices' encoding (GB18030), at most 20 bytes
  Ipv4Address address{};     // IP, MASK, GATEWAY, TARGET_IP
  std::uint16_t number = 0;  // PORT, TARGET_PORT, MODE
};

// Parses `value` for `field`. On failure *error names the field and the problem.
bool ParseFieldValue(ConfigField field, const std::string& value, FieldChange* change, std::string* error);
// "FIELD=VALUE".
bool ParseAssignment(const std::string& text, FieldChange* change, std::string* error);
// The fields of a `show --json` document (every key optional, no others allowed).
bool ChangesFromJson(const nlohmann::ordered_json& document, std::vector<FieldChange>* changes, std::string* error);

void ApplyChange(const FieldChange& change, ConfigBlock& block);
// Whether the changes give the device a new address (it must then be followed to it).
bool ChangesIp(const std::vector<FieldChange>& changes);

// A field of a block as text: alias in UTF-8, addresses dotted, ports decimal, mode by name.
std::string FieldText(const ConfigBlock& block, ConfigField field);
bool SameField(const ConfigBlock& a, const ConfigBlock& b, ConfigField field);
// The fields in which two blocks differ, in show order.
std::vector<ConfigField> DifferingFields(const ConfigBlock& a, const ConfigBlock& b);

// {"alias","ip","port","mask","gateway","mode","target_ip","target_port"}: addresses as text,
// ports as numbers, mode by name (or its number beyond the named four).
nlohmann::ordered_json ConfigJson(const ConfigBlock& block);
// A field's value as ConfigJson writes it.
nlohmann::ordered_json FieldJson(const ConfigBlock& block, ConfigField field);

// The block as it goes back to a device: the fields of `read`, the bytes we do not know zeroed.
ConfigBlock WritableBlock(const ConfigBlock& read);
