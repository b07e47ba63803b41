// SPDX-License-Identifier: GPL-3.0-or-later
// The device's side of the wire, written out here a second time on purpose. The emulator is the
// tool's peer in every test: were it to take the datagram layout, the codes, the search reply, the
// configuration block or the flash layout from the tool's own headers, a wrong constant there would
// be copied into its peer and the tests would agree with it. Only the sealing is shared
// (sealing.h), and it is checked against an independent implementation by tests of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emulator {

// The 288-byte datagram: tag, MAC, cmd and param (16-bit little-endian), token, payload.
constexpr size_t DATAGRAM_SIZE = 288;
constexpr size_t TAG_SIZE = 16;
constexpr size_t MAC_OFFSET = 16;
constexpr size_t MAC_SIZE = 6;
constexpr size_t CMD_OFFSET = 22;
constexpr size_t PARAM_OFFSET = 24;
constexpr size_t TOKEN_OFFSET = 26;
constexpr size_t TOKEN_SIZE = 6;
constexpr size_t PAYLOAD_OFFSET = 32;
constexpr size_t PAYLOAD_SIZE = 256;
// A search carries the product identifier in its first 22 bytes.
constexpr size_t PRODUCT_ID_SIZE = 22;
// Password and URI texts: zero-terminated within the payload.
constexpr size_t TEXT_MAX = PAYLOAD_SIZE - 1;

constexpr uint16_t COMMAND_WRITE_CONFIG = 1;
constexpr uint16_t COMMAND_READ_CONFIG = 2;
constexpr uint16_t COMMAND_CONTROL = 3;
constexpr uint16_t COMMAND_SEARCH = 4;
constexpr uint16_t COMMAND_WRITE_BLOCK = 5;
constexpr uint16_t REPLY_BIT = 0x80;
constexpr uint16_t REFUSAL_BIT = 0x40;  // with REPLY_BIT

constexpr uint16_t READ_CONFIG_PARAM = 0x11;
constexpr uint16_t REBOOT_PARAM = 0x00;
constexpr uint16_t ERASE_PARAM = 0xA5;
constexpr uint16_t PASSWORD_BLOCK = 0x10;
constexpr uint16_t URI_BLOCK = 0x12;

constexpr uint16_t DEVICE_PORT = 50000;  // where devices listen
constexpr uint16_t TOOL_PORT = 60000;    // where broadcast replies go

// Fields of the search reply.
constexpr size_t SEARCH_UID_OFFSET = 32;
constexpr size_t SEARCH_UID_SIZE = 12;
constexpr size_t SEARCH_IP_OFFSET = 44;
constexpr size_t SEARCH_ALIAS_OFFSET = 48;
constexpr size_t SEARCH_ALIAS_SIZE = 22;
constexpr size_t SEARCH_VERSION_OFFSET = 70;

// Fields of the 256-byte configuration payload (16-bit values little-endian).
constexpr size_t CONFIG_ALIAS_OFFSET = 0;
constexpr size_t CONFIG_ALIAS_SIZE = 21;  // zero-terminated: at most 20 text bytes
constexpr size_t CONFIG_MODE_OFFSET = 21;
constexpr size_t CONFIG_IP_OFFSET = 22;
constexpr size_t CONFIG_NETMASK_OFFSET = 26;
constexpr size_t CONFIG_GATEWAY_OFFSET = 30;
constexpr size_t CONFIG_PORT_OFFSET = 34;
constexpr size_t CONFIG_TARGET_IP_OFFSET = 36;
constexpr size_t CONFIG_TARGET_PORT_OFFSET = 40;

// The flash: 1408 blocks of 256 bytes, its file directory in block 31.
constexpr int FLASH_BLOCKS = 1408;
constexpr size_t FLASH_BLOCK_SIZE = 256;
constexpr size_t FLASH_SIZE = FLASH_BLOCKS * FLASH_BLOCK_SIZE;
constexpr int DIRECTORY_BLOCK = 31;

inline uint16_t LoadLe16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline void StoreLe16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value & 0xFF);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

// One datagram as bytes, with its header fields named.
struct Datagram {
  uint8_t bytes[DATAGRAM_SIZE] = {};

  uint16_t cmd() const { return LoadLe16(bytes + CMD_OFFSET); }
  uint16_t param() const { return LoadLe16(bytes + PARAM_OFFSET); }
  void set_cmd(uint16_t cmd) { StoreLe16(bytes + CMD_OFFSET, cmd); }
  void set_param(uint16_t param) { StoreLe16(bytes + PARAM_OFFSET, param); }
  const uint8_t* mac() const { return bytes + MAC_OFFSET; }
  uint8_t* mac() { return bytes + MAC_OFFSET; }
  const uint8_t* token() const { return bytes + TOKEN_OFFSET; }
  uint8_t* token() { return bytes + TOKEN_OFFSET; }
  const uint8_t* payload() const { return bytes + PAYLOAD_OFFSET; }
  uint8_t* payload() { return bytes + PAYLOAD_OFFSET; }
};

}  // namespace emulator
