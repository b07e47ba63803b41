// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/config_block.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text_encoding.h"

namespace {

std::string PortText(const uint8_t* field) {
  char text[8];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(LoadConfigPort(field)));
  return text;
}

}  // namespace

uint16_t ParsePortText(const std::string& text) {
  // No range check on purpose: the device gets the low 16 bits of whatever was typed.
  long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<uint16_t>(static_cast<unsigned long>(value));
}

void EncodeConfigBlock(const ConfigFormValues& form, ConfigBlock& block) {
  std::memcpy(block.device_ip, form.device_ip, 4);
  StoreConfigPort(block.service_port, ParsePortText(form.service_port));
  std::memcpy(block.target_ip, form.target_ip, 4);
  StoreConfigPort(block.target_port, ParsePortText(form.target_port));
  std::memcpy(block.gateway, form.gateway, 4);
  std::memcpy(block.netmask, form.netmask, 4);
  block.work_mode = static_cast<uint8_t>(form.work_mode);

  // The device keeps 20 text bytes and needs byte 20 as terminator; a cut may split a character.
  std::string alias = ToGb18030(form.alias.c_str());
  size_t length = std::strlen(alias.c_str());
  if (length > CONFIG_ALIAS_BYTES) length = CONFIG_ALIAS_BYTES;
  std::memset(block.alias, 0, sizeof block.alias);
  std::memcpy(block.alias, alias.data(), length);
}

void DecodeConfigBlock(ConfigBlock& block, ConfigFormValues& form) {
  std::memcpy(form.device_ip, block.device_ip, 4);
  form.service_port = PortText(block.service_port);
  std::memcpy(form.target_ip, block.target_ip, 4);
  form.target_port = PortText(block.target_port);
  std::memcpy(form.gateway, block.gateway, 4);
  std::memcpy(form.netmask, block.netmask, 4);
  form.work_mode = block.work_mode;
  // A device may fill all 21 bytes; byte 20 is ours to terminate.
  block.alias[CONFIG_ALIAS_BYTES] = 0;
  form.alias = ToUtf8(reinterpret_cast<const char*>(block.alias));
}
