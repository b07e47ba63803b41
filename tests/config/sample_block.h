// SPDX-License-Identifier: GPL-3.0-or-later
// A configuration block as a device might hold it, for the tests of what reads and changes its fields.
#pragma once

#include <cstring>
#include <string>

#include "base/text_encoding.h"
#include "config/config_block.h"
#include "config/config_fields.h"

// Alias 读卡器, 10.77.0.2/24 via 10.77.0.1, port 80, tcp-client to 10.77.0.9:1001.
inline ConfigBlock SampleBlock() {
  ConfigBlock block{};
  const std::string alias = ToGb18030("读卡器");
  std::memcpy(block.alias, alias.data(), alias.size());
  block.work_mode = 1;
  const std::uint8_t ip[4] = {10, 77, 0, 2}, mask[4] = {255, 255, 255, 0}, gateway[4] = {10, 77, 0, 1},
                     target[4] = {10, 77, 0, 9};
  std::memcpy(block.device_ip, ip, 4);
  std::memcpy(block.netmask, mask, 4);
  std::memcpy(block.gateway, gateway, 4);
  std::memcpy(block.target_ip, target, 4);
  block.service_port[0] = 0x50;  // 80
  block.target_port[0] = 0xE9;   // 1001
  block.target_port[1] = 0x03;
  return block;
}

// "field=value" into the block, parsed as both front ends parse a value; false when it is refused.
inline bool ApplyAssignment(const std::string& assignment, ConfigBlock& block) {
  const std::size_t equals = assignment.find('=');
  ConfigField field;
  FieldChange change;
  if (equals == std::string::npos || !FieldFromName(assignment.substr(0, equals), &field) ||
      !ParseFieldValue(field, assignment.substr(equals + 1), &change, nullptr)) {
    return false;
  }
  ApplyChange(change, block);
  return true;
}
