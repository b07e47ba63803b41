// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/config_fields.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "base/text_encoding.h"

namespace {

// One row ties a field to its two spellings: key for JSON documents, column for rollout plans.
struct FieldNames {
  ConfigField field;
  const char* key;
  const char* column;
};

// The spellings differ only for the two target fields, underscore against hyphen. NamesOf searches
// by field, FieldFromName by text, so a new ConfigField needs a row here or it is named like the
// alias.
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

// The position in this array is the work_mode byte itself: ModeText indexes with the byte and
// ParseFieldValue stores the index, so reordering the names changes what is written to devices.
const char* const MODE_NAMES[] = {"tcp-server", "tcp-client", "http-server", "http-client"};

// Linear search by field; a field without a row falls back to the first one, so the reference is
// valid for any input.
const FieldNames& NamesOf(ConfigField field) {
  for (const FieldNames& names : FIELD_NAMES) {
    if (names.field == field) return names;
  }
  return FIELD_NAMES[0];
}

// Gives null for a field that is not an address. Callers pass the result straight to memcpy,
// memcmp or Ipv4Text, so they must select the four address fields first.
const std::uint8_t* AddressBytes(const ConfigBlock& block, ConfigField field) {
  switch (field) {
    case ConfigField::IP: return block.device_ip;
    case ConfigField::MASK: return block.netmask;
    case ConfigField::GATEWAY: return block.gateway;
    case ConfigField::TARGET_IP: return block.target_ip;
    default: return nullptr;
  }
}

std::uint8_t* AddressBytes(ConfigBlock& block, ConfigField field) {
  // The cast to const picks the overload above; without it this function would call itself
  // forever. Dropping const again is allowed because the block came in as non-const.
  return const_cast<std::uint8_t*>(AddressBytes(static_cast<const ConfigBlock&>(block), field));
}

// Every field other than PORT yields the target port, so the caller must already know that it
// holds a port field.
const std::uint8_t* PortBytes(const ConfigBlock& block, ConfigField field) {
  return field == ConfigField::PORT ? block.service_port : block.target_port;
}

// The alias bytes up to their terminator; byte 20 ends them whatever the device sent.
std::string AliasBytes(const ConfigBlock& block) {
  return std::string(reinterpret_cast<const char*>(block.alias), strnlen(reinterpret_cast<const char*>(block.alias), CONFIG_ALIAS_BYTES));
}

// Accepts decimal digits only: an empty text, a sign, a blank or more than ten characters fail.
// Leading zeros pass, so "0080" gives 80. *value is written only on success.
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

// Checks in order: valid UTF-8 without NUL, convertible to GB18030, short enough once converted.
// *device_text is set only when all three hold.
bool ParseAlias(const std::string& value, std::string* device_text, FieldProblem* problem) {
  // The NUL test has to come before the conversions, which take C strings and would see only the
  // text before the NUL.
  if (value.find('\0') != std::string::npos || !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    problem->kind = FieldProblem::NOT_TEXT;
    return false;
  }
  std::string converted = ToGb18030(value.c_str());
  // A text that does not convert comes back unchanged; only a round trip tells.
  if (ToUtf8(converted.c_str()) != value) {
    problem->kind = FieldProblem::NOT_DEVICE_TEXT;
    return false;
  }
  // The limit counts converted bytes, not characters: ten Chinese characters of two bytes each
  // just fit, eleven make 22 bytes and are refused with bytes = 22.
  if (converted.size() > static_cast<size_t>(CONFIG_ALIAS_BYTES)) {
    problem->kind = FieldProblem::ALIAS_TOO_LONG;
    problem->bytes = converted.size();
    return false;
  }
  *device_text = converted;
  return true;
}

}  // namespace

const char* FieldKey(ConfigField field) { return NamesOf(field).key; }

const char* FieldColumn(ConfigField field) { return NamesOf(field).column; }

// Matching is exact and case-sensitive; *field stays untouched when no spelling matches.
bool FieldFromName(const std::string& name, ConfigField* field) {
  for (const FieldNames& names : FIELD_NAMES) {
    if (name == names.key || name == names.column) {
      *field = names.field;
      return true;
    }
  }
  return false;
}

std::string ModeText(std::uint8_t mode) {
  // The bound comes from the array, so mode 1 gives "tcp-client" while 4 or 255 come back as
  // digits, which ParseFieldValue accepts again.
  if (mode < sizeof MODE_NAMES / sizeof MODE_NAMES[0]) return MODE_NAMES[mode];
  return std::to_string(mode);
}

// Fills only the member of *change that belongs to the field: alias, address or number. After a
// failure *change must not be applied, since its field is already set while its value is not.
bool ParseFieldValue(ConfigField field, const std::string& value, FieldChange* change, FieldProblem* problem) {
  FieldProblem ignored;
  // A null problem is redirected to a local one, so the code below can record the reason without
  // testing the pointer.
  FieldProblem& why = problem != nullptr ? *problem : ignored;
  // Starts from a clean record, so a reused problem keeps no byte count or address detail from an
  // earlier failure.
  why = FieldProblem();
  why.field = field;
  why.value = value;
  change->field = field;
  switch (field) {
    case ConfigField::ALIAS:
      return ParseAlias(value, &change->alias, &why);
    case ConfigField::IP:
    case ConfigField::MASK:
    case ConfigField::GATEWAY:
    case ConfigField::TARGET_IP:
      if (!ParseIpv4(value, &change->address, &why.address)) {
        why.kind = FieldProblem::NOT_AN_ADDRESS;
        return false;
      }
      return true;
    case ConfigField::PORT:
    case ConfigField::TARGET_PORT: {
      unsigned long port = 0;
      if (!ParseNumber(value, 65535, &port)) {
        why.kind = FieldProblem::NOT_A_PORT;
        return false;
      }
      change->number = static_cast<std::uint16_t>(port);
      return true;
    }
    case ConfigField::MODE: {
      // Names are tried before numbers: "http-server" gives 2, and so does "2". Any number up to
      // 255 passes, so modes without a name can still be set.
      for (unsigned i = 0; i < sizeof MODE_NAMES / sizeof MODE_NAMES[0]; ++i) {
        if (value == MODE_NAMES[i]) {
          change->number = static_cast<std::uint16_t>(i);
          return true;
        }
      }
      unsigned long mode = 0;
      if (!ParseNumber(value, 255, &mode)) {
        why.kind = FieldProblem::NOT_A_MODE;
        return false;
      }
      change->number = static_cast<std::uint16_t>(mode);
      return true;
    }
  }
  return false;
}

bool ChangesIp(const std::vector<FieldChange>& changes) {
  return std::any_of(changes.begin(), changes.end(),
                     [](const FieldChange& change) { return change.field == ConfigField::IP; });
}

// Expects a change that ParseFieldValue accepted or WritableBlock built; nothing is checked again
// here, and only the bytes of the one field are touched.
void ApplyChange(const FieldChange& change, ConfigBlock& block) {
  switch (change.field) {
    case ConfigField::ALIAS:
      // Clearing all 21 bytes first removes the tail of a longer old alias and, with at most 20
      // bytes copied, leaves the terminator in place.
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

// Compares the meaning of a field rather than its raw storage: bytes behind the alias terminator
// do not count as a difference.
bool SameField(const ConfigBlock& a, const ConfigBlock& b, ConfigField field) {
  switch (field) {
    case ConfigField::ALIAS:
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
  // Walking CONFIG_FIELDS gives the result its show order, and limits the comparison to known
  // fields; the unused bytes are never compared.
  for (ConfigField field : CONFIG_FIELDS) {
    if (!SameField(a, b, field)) fields.push_back(field);
  }
  return fields;
}

std::uint16_t FieldPort(const ConfigBlock& block, ConfigField field) { return LoadConfigPort(PortBytes(block, field)); }

std::vector<FieldChange> FieldsOf(const ConfigBlock& read) {
  std::vector<FieldChange> fields;
  for (ConfigField field : CONFIG_FIELDS) {
    FieldChange copy;
    copy.field = field;
    switch (field) {
      case ConfigField::ALIAS: copy.alias = AliasBytes(read); break;
      case ConfigField::PORT:
      case ConfigField::TARGET_PORT: copy.number = LoadConfigPort(PortBytes(read, field)); break;
      case ConfigField::MODE: copy.number = read.work_mode; break;
      default: std::memcpy(copy.address.data(), AddressBytes(read, field), 4); break;
    }
    fields.push_back(copy);
  }
  return fields;
}

ConfigBlock WritableBlock(const ConfigBlock& read) {
  ConfigBlock block{};
  for (const FieldChange& field : FieldsOf(read)) ApplyChange(field, block);
  return block;
}
