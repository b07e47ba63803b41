// SPDX-License-Identifier: GPL-3.0-or-later
// The fields of a device's configuration block as both front ends name, parse, compare and change
// them. Values are checked strictly: what does not fit is refused (with the reason, for the front end
// to put into its own words) rather than cut or wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/addresses.h"
#include "config/config_block.h"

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
constexpr std::uint8_t NAMED_MODES = 4;

// One field's new value, parsed and checked.
struct FieldChange {
  ConfigField field = ConfigField::ALIAS;
  std::string alias;         // ALIAS: the devices' encoding (GB18030), at most 20 bytes
  Ipv4Address address{};     // IP, MASK, GATEWAY, TARGET_IP
  std::uint16_t number = 0;  // PORT, TARGET_PORT, MODE
};

// Why a value does not fit its field.
struct FieldProblem {
  enum Kind {
    NOT_TEXT,              // an alias with a NUL byte or bytes that are not UTF-8
    NOT_DEVICE_TEXT,       // an alias with characters GB18030 cannot hold
    ALIAS_TOO_LONG,        // more than CONFIG_ALIAS_BYTES in GB18030 (`bytes`)
    NOT_AN_ADDRESS,        // not an IPv4 address (`address` says why)
    NOT_A_PORT,            // not a number 0..65535
    NOT_A_MODE,            // not a mode name nor a number 0..255
  } kind = NOT_TEXT;
  ConfigField field = ConfigField::ALIAS;
  std::string value;  // as given
  std::size_t bytes = 0;
  Ipv4Problem address;
};

// Parses `value` for `field`. On failure *problem (when given) says why.
bool ParseFieldValue(ConfigField field, const std::string& value, FieldChange* change, FieldProblem* problem);

void ApplyChange(const FieldChange& change, ConfigBlock& block);
// Whether the changes give the device a new address (it must then be followed to it).
bool ChangesIp(const std::vector<FieldChange>& changes);

// A field of a block as text: alias in UTF-8, addresses dotted, ports decimal, mode by name.
std::string FieldText(const ConfigBlock& block, ConfigField field);
// A port field's value (PORT, TARGET_PORT).
std::uint16_t FieldPort(const ConfigBlock& block, ConfigField field);
bool SameField(const ConfigBlock& a, const ConfigBlock& b, ConfigField field);
// The fields in which two blocks differ, in show order.
std::vector<ConfigField> DifferingFields(const ConfigBlock& a, const ConfigBlock& b);

// The block as it goes back to a device: the fields of `read`, the bytes we do not know zeroed.
ConfigBlock WritableBlock(const ConfigBlock& read);
// Every field of `read` as a change, in show order: applied to any block, they give it those fields
// (a configuration restored, or given to another unit).
std::vector<FieldChange> FieldsOf(const ConfigBlock& read);
