// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/config_block.h"

#include <algorithm>
#include <cstring>

namespace emulator {

namespace {

// Builds, reads and deliberately alters the configuration block a device stores, working on its
// bytes at the CONFIG_*_OFFSET positions. An option name is looked up in a table to get a
// ConfigField, which then selects the change to make in a block. The alias is kept
// zero-terminated: the default block and the prefixing both leave its last byte zero, and
// ConfigAlias reads up to the terminator.
struct FieldName {
  ConfigField field;
  const char* name;
};
const FieldName FIELD_NAMES[] = {
    {ConfigField::ALIAS, "alias"},     {ConfigField::IP, "ip"},
    {ConfigField::PORT, "port"},       {ConfigField::MASK, "mask"},
    {ConfigField::GATEWAY, "gateway"}, {ConfigField::MODE, "mode"},
    {ConfigField::TARGET_IP, "target-ip"}, {ConfigField::TARGET_PORT, "target-port"},
};

// Bytes of the GB18030 character at text: one for ASCII, four when the second byte is a digit,
// else two.
size_t CharacterBytes(const uint8_t* text, size_t left) {
  if (text[0] < 0x80 || left < 2) return 1;
  // A four-byte character cut off at the end yields the bytes that are left, so the caller never
  // copies past the alias.
  if (text[1] >= '0' && text[1] <= '9') return left >= 4 ? 4 : left;
  return 2;
}

// Carries across both bytes: port 255, stored as FF 00, becomes 00 01, and 65535 wraps to 0.
void BumpLe16(uint8_t* bytes) { StoreLe16(bytes, static_cast<uint16_t>(LoadLe16(bytes) + 1)); }

void PrefixAlias(uint8_t config[PAYLOAD_SIZE]) {
  const std::vector<uint8_t> old = ConfigAlias(config);
  uint8_t altered[CONFIG_ALIAS_SIZE] = {'~'};
  size_t used = 1;
  for (size_t at = 0; at < old.size();) {
    size_t n = CharacterBytes(old.data() + at, old.size() - at);
    // Stops at the first character that does not fit whole. Of ten two-byte characters, nine bring
    // used to 19 after the "~"; the tenth would make 21, so it is dropped.
    if (used + n > CONFIG_ALIAS_SIZE - 1) break;
    std::memcpy(altered + used, old.data() + at, n);
    used += n;
    at += n;
  }
  std::memcpy(config + CONFIG_ALIAS_OFFSET, altered, CONFIG_ALIAS_SIZE);
}

}  // namespace

bool ParseConfigField(const std::string& name, ConfigField* field) {
  for (const FieldName& entry : FIELD_NAMES) {
    if (name == entry.name) {
      *field = entry.field;
      return true;
    }
  }
  return false;
}

void AlterConfigField(ConfigField field, uint8_t config[PAYLOAD_SIZE]) {
  switch (field) {
    case ConfigField::ALIAS: PrefixAlias(config); break;
    case ConfigField::IP: ++config[CONFIG_IP_OFFSET + 3]; break;
    case ConfigField::MASK: ++config[CONFIG_NETMASK_OFFSET + 3]; break;
    case ConfigField::GATEWAY: ++config[CONFIG_GATEWAY_OFFSET + 3]; break;
    case ConfigField::TARGET_IP: ++config[CONFIG_TARGET_IP_OFFSET + 3]; break;
    case ConfigField::MODE: ++config[CONFIG_MODE_OFFSET]; break;
    case ConfigField::PORT: BumpLe16(config + CONFIG_PORT_OFFSET); break;
    case ConfigField::TARGET_PORT: BumpLe16(config + CONFIG_TARGET_PORT_OFFSET); break;
  }
}

void DefaultConfig(const std::vector<uint8_t>& alias, const uint8_t ip[4], uint8_t config[PAYLOAD_SIZE]) {
  // Fields not set below, such as the target address and port, stay zero.
  std::memset(config, 0, PAYLOAD_SIZE);
  // Byte 20 of the alias stays zero.
  size_t alias_bytes = std::min<size_t>(alias.size(), CONFIG_ALIAS_SIZE - 1);
  std::copy_n(alias.begin(), alias_bytes, config + CONFIG_ALIAS_OFFSET);
  config[CONFIG_MODE_OFFSET] = 0;
  std::memcpy(config + CONFIG_IP_OFFSET, ip, 4);
  const uint8_t netmask[4] = {255, 255, 255, 0};
  std::memcpy(config + CONFIG_NETMASK_OFFSET, netmask, 4);
  const uint8_t gateway[4] = {ip[0], ip[1], ip[2], 1};
  std::memcpy(config + CONFIG_GATEWAY_OFFSET, gateway, 4);
  StoreLe16(config + CONFIG_PORT_OFFSET, 80);
}

std::vector<uint8_t> ConfigAlias(const uint8_t config[PAYLOAD_SIZE]) {
  const uint8_t* alias = config + CONFIG_ALIAS_OFFSET;
  size_t length = 0;
  while (length < CONFIG_ALIAS_SIZE - 1 && alias[length] != 0) ++length;
  return std::vector<uint8_t>(alias, alias + length);
}

}  // namespace emulator
