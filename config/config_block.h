// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The configuration block exchanged with a device, and its mapping to the values of the form.
// Plain functions, no GTK: the form reads its controls into ConfigFormValues and hands them here.

#include <cstdint>
#include <string>

// The 256-byte payload of a write-configuration request and of the 0x82 reply.
// 16-bit fields are little-endian; addresses are four octets in written order.
struct ConfigBlock {
  uint8_t alias[21];        // GB18030, zero-terminated: at most 20 text bytes
  uint8_t work_mode;        // work-mode item index, 0xFF when none is chosen
  uint8_t device_ip[4];
  uint8_t netmask[4];
  uint8_t gateway[4];
  uint8_t service_port[2];
  uint8_t target_ip[4];
  uint8_t target_port[2];
  uint8_t unused[214];      // zero in what we send, ignored in what we receive
};
static_assert(sizeof(ConfigBlock) == 256, "ConfigBlock is the whole 256-byte payload");

constexpr int CONFIG_ALIAS_BYTES = 20;

// The ports of the block, 16 bits with the low byte first.
inline uint16_t LoadConfigPort(const uint8_t field[2]) { return static_cast<uint16_t>(field[0] | (field[1] << 8)); }
inline void StoreConfigPort(uint8_t field[2], uint16_t value) {
  field[0] = static_cast<uint8_t>(value & 0xFF);
  field[1] = static_cast<uint8_t>(value >> 8);
}

// What the form shows, in the form's own terms: texts as typed (UTF-8) and octets as read from the
// address controls.
struct ConfigFormValues {
  std::string alias;
  uint8_t device_ip[4] = {0, 0, 0, 0};
  std::string service_port;
  uint8_t netmask[4] = {0, 0, 0, 0};
  uint8_t gateway[4] = {0, 0, 0, 0};
  int work_mode = -1;  // combo index; -1 when no item is chosen
  uint8_t target_ip[4] = {0, 0, 0, 0};
  std::string target_port;
};

// A port entry's text read as strtol reads it in base 10 (blanks and sign accepted, stops at the
// first non-digit, no digits give 0), kept as its low 16 bits: 70000 -> 4464, -1 -> 65535.
uint16_t ParsePortText(const std::string& text);

// Writes the form's fields into `block`; bytes 42..255 are left as the caller zeroed them.
// The alias is cut after its 20th GB18030 byte, even inside a character.
void EncodeConfigBlock(const ConfigFormValues& form, ConfigBlock& block);

// Reads a received block into form values. Zeroes alias byte 20 of `block` first, so an alias that
// fills all 21 bytes still ends; ports become "%d" of their 16-bit value; work_mode is 0..255.
void DecodeConfigBlock(ConfigBlock& block, ConfigFormValues& form);
