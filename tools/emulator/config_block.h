// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration block a device stores: its default content, and the faults a test can ask a
// device to make when it stores one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/emulator/wire.h"

namespace emulator {

enum class ConfigField { ALIAS, IP, PORT, MASK, GATEWAY, MODE, TARGET_IP, TARGET_PORT };
// Option names: alias, ip, port, mask, gateway, mode, target-ip, target-port.
bool ParseConfigField(const std::string& name, ConfigField* field);

// Changes one field of a configuration block so that it reads back different: an address's last
// octet, a port or the work mode goes up by one (wrapping), the alias gets "~" in front (whole
// GB18030 characters kept within its 20 bytes).
void AlterConfigField(ConfigField field, uint8_t config[PAYLOAD_SIZE]);

// Default block of a device with this alias and address: mask 255.255.255.0, gateway .1 of its
// subnet, work mode 0, service port 80. The alias keeps at most 20 bytes.
void DefaultConfig(const std::vector<uint8_t>& alias, const uint8_t ip[4], uint8_t config[PAYLOAD_SIZE]);

// The alias of a block: its bytes up to the terminator, at most 20.
std::vector<uint8_t> ConfigAlias(const uint8_t config[PAYLOAD_SIZE]);

}  // namespace emulator
