// SPDX-License-Identifier: GPL-3.0-or-later
// The 288-byte datagram exchanged with the devices, its command codes and the
// classification of what the receiver thread gets from the network.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t NET_PACKET_SIZE = 288;
constexpr size_t NET_HEADER_SIZE = 32;
constexpr size_t NET_PAYLOAD_SIZE = 256;
constexpr size_t NET_MAC_SIZE = 6;
constexpr size_t NET_TOKEN_SIZE = 6;
constexpr size_t NET_TAG_SIZE = 16;
// The product identifier of a search request fills tag and dev_mac (bytes 0..21).
constexpr size_t PRODUCT_ID_SIZE = 22;
// Longest text payload (password, URI): byte 255 of data stays zero.
constexpr size_t NET_TEXT_MAX = NET_PAYLOAD_SIZE - 1;

constexpr uint16_t CMD_WRITE_CONFIG = 1;
constexpr uint16_t CMD_READ_CONFIG = 2;
constexpr uint16_t CMD_CONTROL = 3;
constexpr uint16_t CMD_SEARCH = 4;
constexpr uint16_t CMD_WRITE_BLOCK = 5;
constexpr uint16_t REPLY_FLAG = 0x80;
constexpr uint16_t ERROR_FLAG = 0x40;
constexpr uint16_t REPLY_SEARCH = REPLY_FLAG | CMD_SEARCH;            // 0x84, plain
constexpr uint16_t REPLY_READ_CONFIG = REPLY_FLAG | CMD_READ_CONFIG;  // 0x82
constexpr uint16_t REPLY_WRITE_BLOCK = REPLY_FLAG | CMD_WRITE_BLOCK;  // 0x85

constexpr uint16_t PARAM_READ_CONFIG = 0x11;
constexpr uint16_t PARAM_REBOOT = 0x00;
constexpr uint16_t PARAM_ERASE_FIRMWARE = 0xA5;
constexpr uint16_t BLOCK_PASSWORD = 0x10;
constexpr uint16_t BLOCK_URI = 0x12;

constexpr uint16_t HOST_PORT = 60000;    // every socket of the tool
constexpr uint16_t DEVICE_PORT = 50000;  // destination of every request

// Fields of a search reply (plain, never opened), as packet offsets.
constexpr size_t SEARCH_UID_OFFSET = 32;
constexpr size_t SEARCH_UID_SIZE = 12;
constexpr size_t SEARCH_IP_OFFSET = 44;
constexpr size_t SEARCH_ALIAS_OFFSET = 48;
constexpr size_t SEARCH_ALIAS_SIZE = 22;  // byte 69 is forced to zero before reading
constexpr size_t SEARCH_VERSION_OFFSET = 70;

// Byte layout only, so any buffer (a receive buffer included) can be viewed as a packet
// whatever its alignment; u16 fields go through the helpers below.
struct NetPacket {
  uint8_t tag[NET_TAG_SIZE];
  uint8_t dev_mac[NET_MAC_SIZE];
  uint8_t cmd[2];    // u16 little-endian
  uint8_t param[2];  // u16 little-endian
  uint8_t dev_token[NET_TOKEN_SIZE];
  uint8_t data[NET_PAYLOAD_SIZE];
};

static_assert(sizeof(NetPacket) == NET_PACKET_SIZE, "NetPacket must be 288 bytes");
static_assert(alignof(NetPacket) == 1, "NetPacket must overlay any byte buffer");
static_assert(offsetof(NetPacket, tag) == 0, "tag offset");
static_assert(offsetof(NetPacket, dev_mac) == 16, "dev_mac offset");
static_assert(offsetof(NetPacket, cmd) == 22, "cmd offset");
static_assert(offsetof(NetPacket, param) == 24, "param offset");
static_assert(offsetof(NetPacket, dev_token) == 26, "dev_token offset");
static_assert(offsetof(NetPacket, data) == NET_HEADER_SIZE, "data offset");

inline uint16_t LoadLe16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline void StoreLe16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value & 0xFF);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

inline uint16_t PacketCmd(const NetPacket& packet) { return LoadLe16(packet.cmd); }
inline uint16_t PacketParam(const NetPacket& packet) { return LoadLe16(packet.param); }
inline void SetPacketCmd(NetPacket* packet, uint16_t cmd) { StoreLe16(packet->cmd, cmd); }
inline void SetPacketParam(NetPacket* packet, uint16_t param) { StoreLe16(packet->param, param); }

// Builders. Each starts from an all-zero packet; commands other than the search get their
// device with SetPacketTarget afterwards and are sealed just before sending.

// All-zero packet with cmd and param set.
void BuildCommand(NetPacket* packet, uint16_t cmd, uint16_t param);
// Plain search request: product_id in bytes 0..21, cmd 4, everything else zero.
void BuildSearchRequest(NetPacket* packet, const uint8_t product_id[PRODUCT_ID_SIZE]);
// Writes the product identifier over bytes 0..21 (what the sender does for every search).
void FillSearchId(NetPacket* packet, const uint8_t product_id[PRODUCT_ID_SIZE]);
void BuildReadConfig(NetPacket* packet);
void BuildWriteConfig(NetPacket* packet, const uint8_t config[NET_PAYLOAD_SIZE]);
void BuildReboot(NetPacket* packet);
void BuildEraseFirmware(NetPacket* packet);
// Block write of 256 bytes (flash image blocks).
void BuildWriteBlock(NetPacket* packet, uint16_t block, const uint8_t data[NET_PAYLOAD_SIZE]);
// Block write of a text (password, URI): at most 255 bytes copied, so data ends in zero.
// Returns the number of text bytes copied.
size_t BuildTextBlock(NetPacket* packet, uint16_t block, const char* text, size_t length);
// Addresses a command to a device: dev_mac and dev_token.
void SetPacketTarget(NetPacket* packet, const uint8_t mac[NET_MAC_SIZE],
                     const uint8_t token[NET_TOKEN_SIZE]);

// What the receiver thread does with a received datagram, decided from its length and the
// clear header only. Whose reply a sealed one is, and what it answers, is the engine's to judge.
enum class DatagramKind : uint8_t {
  IGNORED,       // shorter than a packet, or no REPLY_FLAG
  SEARCH_REPLY,  // 0x84: plain, handed on unopened
  SEALED_REPLY,  // REPLY_FLAG without ERROR_FLAG: to be opened
  REFUSAL,       // REPLY_FLAG and ERROR_FLAG: handed on unopened, payload never read
};

// Bytes past the first 288 of a longer datagram are not looked at.
DatagramKind ClassifyDatagram(const uint8_t* bytes, size_t length);
