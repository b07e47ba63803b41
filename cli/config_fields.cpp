// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/config_fields.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "base/text_encoding.h"

namespace {

// Turns the settings in a device's configuration block into text and JSON, and back. Input from
// the command line or a JSON document goes through FieldFromName and ParseFieldValue into a
// FieldChange, and ApplyChange then stores that in a block. The parsers do the checking of ranges
// and lengths; ApplyChange copies without looking again, so changes should come from them or from
// a block. FieldText, FieldJson and SameField go the other way and only read. The name tables are
// constant, and nothing else is shared between calls.
struct FieldNames {
  ConfigField field;
  const char* key;
  const char* column;
};

// The key names the field in JSON, and both spellings are accepted as input. They differ only for
// the two target fields.
const FieldNames FIELD_NAMES[] = {
    {ConfigField::ALIAS, "alias", "alias"},
    {ConfigField::IP, "ip", "ip"},
    {ConfigField::PORT, "port", "port"},
    {ConfigField::MASK, "mask", "mask"},
    {ConfigField::GATEWAY, "gateway", "gateway"},
    {ConfigField::MODE, "mode", "mode"},
    {ConfigField::TARGET_IP, "target_ip", "target-ip"},
    {ConfigField::TARGET_PORT, "target_port", "target-port"},
};

// The position is the mode's number in the block: "tcp-client" is 1, "http-client" is 3. A change
// of order would change what gets written to devices.
const char* const MODE_NAMES[] = {"tcp-server", "tcp-client", "http-server", "http-client"};

// A reference has to be returned in any case, so a field without a row would go by the alias's
// names: a new field needs its row in FIELD_NAMES.
const FieldNames& NamesOf(ConfigField field) {
  for (const FieldNames& names : FIELD_NAMES) {
    if (names.field == field) return names;
  }
  return FIELD_NAMES[0];
}

// Null for a field that is not an address. The callers copy or compare four bytes without a test,
// so they must pass address fields only.
const std::uint8_t* AddressBytes(const ConfigBlock& block, ConfigField field) {
  switch (field) {
    case ConfigField::IP: return block.device_ip;
    case ConfigField::MASK: return block.netmask;
    case ConfigField::GATEWAY: return block.gateway;
    case ConfigField::TARGET_IP: return block.target_ip;
    default: return nullptr;
  }
}

// The cast to const picks the overload above; without it this function would call itself forever.
// Taking const off again is sound because the caller's block is not const.
std::uint8_t* AddressBytes(ConfigBlock& block, ConfigField field) {
  return const_cast<std::uint8_t*>(AddressBytes(static_cast<const ConfigBlock&>(block), field));
}

// Whatever is not PORT counts as the target port, so callers ask only for the two port fields.
const std::uint8_t* PortBytes(const ConfigBlock& block, ConfigField field) {
  return field == ConfigField::PORT ? block.service_port : block.target_port;
}

// The alias bytes up to their terminator; byte 20 ends them whatever the device sent.
std::string AliasBytes(const ConfigBlock& block) {
  return std::string(reinterpret_cast<const char*>(block.alias), strnlen(reinterpret_cast<const char*>(block.alias), CONFIG_ALIAS_BYTES));
}

// Digits only: a sign, a blank or an empty text is refused. Leading zeros count towards the ten
// characters: "0000000080" is 80, while one more zero is refused. On failure *value stays as it
// was.
bool ParseNumber(const std::string& text, unsigned long limit, unsigned long* value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + static_cast<unsigned long>(c - '0');
  }
  if (parsed > limit) return false;
  *value = parsed;
  return true;
}

bool ParseAlias(const std::string& value, std::string* device_text, std::string* error) {
  // The conversion below takes C strings, which end at the first zero byte; the rest of such an
  // alias would be lost unnoticed.
  if (value.find('\0') != std::string::npos || !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    *error = "alias: not valid UTF-8 text";
    return false;
  }
  std::string converted = ToGb18030(value.c_str());
  // A text that does not convert comes back unchanged; only a round trip tells.
  if (ToUtf8(converted.c_str()) != value) {
    *error = "alias \"" + value + "\": has characters the devices' encoding (GB18030) cannot hold";
    return false;
  }
  // Counted after the conversion, because the sizes differ: ten common Chinese characters take 30
  // bytes in UTF-8 but 20 in GB18030. ApplyChange relies on this limit when it copies the alias.
  if (converted.size() > static_cast<size_t>(CONFIG_ALIAS_BYTES)) {
    *error = "alias \"" + value + "\" takes " + std::to_string(converted.size()) +
             " bytes in the devices' encoding (GB18030); at most " + std::to_string(CONFIG_ALIAS_BYTES) +
             " fit, and the command line does not cut it";
    return false;
  }
  *device_text = converted;
  return true;
}

}  // namespace

const char* FieldKey(ConfigField field) { return NamesOf(field).key; }

const char* FieldColumn(ConfigField field) { return NamesOf(field).column; }

// The match is exact, including case. *field is set only when true is returned.
bool FieldFromName(const std::string& name, ConfigField* field) {
  for (const FieldNames& names : FIELD_NAMES) {
    if (name == names.key || name == names.column) {
      *field = names.field;
      return true;
    }
  }
  return false;
}

// A number without a name is shown as digits, which ParseFieldValue reads back as the same mode: 7
// becomes "7".
std::string ModeText(std::uint8_t mode) {
  if (mode < sizeof MODE_NAMES / sizeof MODE_NAMES[0]) return MODE_NAMES[mode];
  return std::to_string(mode);
}

// Fills just the member that belongs to the field: alias for the alias, address for the four
// addresses, number for ports and mode. ApplyChange picks by the same rule.
bool ParseFieldValue(ConfigField field, const std::string& value, FieldChange* change, std::string* error) {
  change->field = field;
  const std::string name = FieldKey(field);
  switch (field) {
    case ConfigField::ALIAS:
      return ParseAlias(value, &change->alias, error);
    case ConfigField::IP:
    case ConfigField::MASK:
    case ConfigField::GATEWAY:
    case ConfigField::TARGET_IP: {
      std::string why;
      if (!ParseIpv4(value, &change->address, &why)) {
        *error = name + ": " + why;
        return false;
      }
      return true;
    }
    case ConfigField::PORT:
    case ConfigField::TARGET_PORT: {
      unsigned long port = 0;
      if (!ParseNumber(value, 65535, &port)) {
        *error = name + " \"" + value + "\": a port is a number from 0 to 65535";
        return false;
      }
      change->number = static_cast<std::uint16_t>(port);
      return true;
    }
    case ConfigField::MODE: {
      for (unsigned i = 0; i < sizeof MODE_NAMES / sizeof MODE_NAMES[0]; ++i) {
        if (value == MODE_NAMES[i]) {
          change->number = static_cast<std::uint16_t>(i);
          return true;
        }
      }
      unsigned long mode = 0;
      // Reached when no name matched, so "tcp-client" and "1" both give 1. The limit is 255
      // because the block keeps the mode in one byte.
      if (!ParseNumber(value, 255, &mode)) {
        *error = "mode \"" + value + "\": one of tcp-server, tcp-client, http-server, http-client, or a number 0..255";
        return false;
      }
      change->number = static_cast<std::uint16_t>(mode);
      return true;
    }
  }
  return false;
}

bool ParseAssignment(const std::string& text, FieldChange* change, std::string* error) {
  // Split at the first equals sign, so a value may hold more of them: "alias=a=b" sets the alias
  // to "a=b".
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *error = "\"" + text + "\": expected FIELD=VALUE";
    return false;
  }
  ConfigField field;
  const std::string name = text.substr(0, equals);
  if (!FieldFromName(name, &field)) {
    *error = "unknown field \"" + name +
             "\" (fields: alias, ip, port, mask, gateway, mode, target-ip, target-port)";
    return false;
  }
  return ParseFieldValue(field, text.substr(equals + 1), change, error);
}

// Changes are added as they are read, so after a failure *changes may already hold the fields
// before the bad one; use it only when true is returned.
bool ChangesFromJson(const nlohmann::ordered_json& document, std::vector<FieldChange>* changes, std::string* error) {
  if (!document.is_object()) {
    *error = "expected a JSON object like the one `show --json` prints";
    return false;
  }
  for (const auto& item : document.items()) {
    ConfigField field;
    if (!FieldFromName(item.key(), &field)) {
      *error = "unknown field \"" + item.key() + "\"";
      return false;
    }
    std::string text;
    const nlohmann::ordered_json& value = item.value();
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_unsigned() || value.is_number_integer()) {
      // Written out as digits, a number takes the same path as a text: 8080 and "8080" are equal,
      // and -1 is refused for its minus sign. A fraction such as 80.0 does not get here.
      text = value.dump();
    } else {
      *error = item.key() + ": expected a text or a number, not " + value.dump();
      return false;
    }
    FieldChange change;
    if (!ParseFieldValue(field, text, &change, error)) return false;
    changes->push_back(change);
  }
  return true;
}

// Tells whether an IP is among the changes, even one equal to the device's present address.
bool ChangesIp(const std::vector<FieldChange>& changes) {
  return std::any_of(changes.begin(), changes.end(),
                     [](const FieldChange& change) { return change.field == ConfigField::IP; });
}

void ApplyChange(const FieldChange& change, ConfigBlock& block) {
  switch (change.field) {
    case ConfigField::ALIAS:
      // Cleared first, or a shorter alias would keep the tail of the old one: "pump" over
      // "workshop" would read "pumpshop".
      std::memset(block.alias, 0, sizeof block.alias);
      std::memcpy(block.alias, change.alias.data(), change.alias.size());
      break;
    case ConfigField::IP:
    case ConfigField::MASK:
    case ConfigField::GATEWAY:
    case ConfigField::TARGET_IP:
      std::memcpy(AddressBytes(block, change.field), change.address.data(), 4);
      break;
    case ConfigField::PORT:
      StoreConfigPort(block.service_port, change.number);
      break;
    case ConfigField::TARGET_PORT:
      StoreConfigPort(block.target_port, change.number);
      break;
    case ConfigField::MODE:
      block.work_mode = static_cast<std::uint8_t>(change.number);
      break;
  }
}

std::string FieldText(const ConfigBlock& block, ConfigField field) {
  switch (field) {
    case ConfigField::ALIAS:
      return ToUtf8(AliasBytes(block).c_str());
    case ConfigField::IP:
    case ConfigField::MASK:
    case ConfigField::GATEWAY:
    case ConfigField::TARGET_IP:
      return Ipv4Text(AddressBytes(block, field));
    case ConfigField::PORT:
    case ConfigField::TARGET_PORT:
      return std::to_string(LoadConfigPort(PortBytes(block, field)));
    case ConfigField::MODE:
      return ModeText(block.work_mode);
  }
  return std::string();
}

bool SameField(const ConfigBlock& a, const ConfigBlock& b, ConfigField field) {
  switch (field) {
    case ConfigField::ALIAS:
      // Compared up to the terminator, so leftover bytes behind it do not count as a difference.
      return AliasBytes(a) == AliasBytes(b);
    case ConfigField::IP:
    case ConfigField::MASK:
    case ConfigField::GATEWAY:
    case ConfigField::TARGET_IP:
      return std::memcmp(AddressBytes(a, field), AddressBytes(b, field), 4) == 0;
    case ConfigField::PORT:
    case ConfigField::TARGET_PORT:
      return LoadConfigPort(PortBytes(a, field)) == LoadConfigPort(PortBytes(b, field));
    case ConfigField::MODE:
      return a.work_mode == b.work_mode;
  }
  return false;
}

std::vector<ConfigField> DifferingFields(const ConfigBlock& a, const ConfigBlock& b) {
  std::vector<ConfigField> fields;
  for (ConfigField field : CONFIG_FIELDS) {
    if (!SameField(a, b, field)) fields.push_back(field);
  }
  return fields;
}

// Ports become JSON numbers, a mode its name or, without one, a number, and the rest text.
// ChangesFromJson accepts all these forms.
nlohmann::ordered_json FieldJson(const ConfigBlock& block, ConfigField field) {
  switch (field) {
    case ConfigField::PORT:
    case ConfigField::TARGET_PORT:
      return LoadConfigPort(PortBytes(block, field));
    case ConfigField::MODE:
      if (block.work_mode < sizeof MODE_NAMES / sizeof MODE_NAMES[0]) return MODE_NAMES[block.work_mode];
      return block.work_mode;
    default:
      return FieldText(block, field);
  }
}

// An ordered document keeps its keys in the order of CONFIG_FIELDS.
nlohmann::ordered_json ConfigJson(const ConfigBlock& block) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (ConfigField field : CONFIG_FIELDS) document[FieldKey(field)] = FieldJson(block, field);
  return document;
}

// Starts from zeros and carries over only the fields in CONFIG_FIELDS, so what lies outside them,
// and any leftovers behind the alias's terminator, comes out as zero.
ConfigBlock WritableBlock(const ConfigBlock& read) {
  ConfigBlock block{};
  for (ConfigField field : CONFIG_FIELDS) {
    FieldChange copy;
    copy.field = field;
    switch (field) {
      // The raw bytes are copied with no conversion to UTF-8 and back, so an alias that would not
      // survive the round trip stays as the device holds it.
      case ConfigField::ALIAS: copy.alias = AliasBytes(read); break;
      case ConfigField::PORT:
      case ConfigField::TARGET_PORT: copy.number = LoadConfigPort(PortBytes(read, field)); break;
      case ConfigField::MODE: copy.number = read.work_mode; break;
      default: std::memcpy(copy.address.data(), AddressBytes(read, field), 4); break;
    }
    ApplyChange(copy, block);
  }
  return block;
}
