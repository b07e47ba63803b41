// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/packet.h"

#include <cstring>

// Fills in outgoing packets and sorts incoming datagrams by their clear header; nothing here
// encrypts or touches a socket. BuildCommand wipes the whole packet before storing cmd and param,
// so payload, identifier and target have to be written after it. Sealing comes last, because the
// tag depends on both the header and the payload.
void BuildCommand(NetPacket* packet, uint16_t cmd, uint16_t param) {
  std::memset(packet, 0, sizeof(*packet));
  SetPacketCmd(packet, cmd);
  SetPacketParam(packet, param);
}

// Overwrites any dev_mac set earlier, but stops just short of cmd at byte 22.
void FillSearchId(NetPacket* packet, const uint8_t product_id[PRODUCT_ID_SIZE]) {
  // The identifier runs on from tag into dev_mac, so copy through the raw bytes.
  std::memcpy(reinterpret_cast<uint8_t*>(packet), product_id, PRODUCT_ID_SIZE);
}

void BuildSearchRequest(NetPacket* packet, const uint8_t product_id[PRODUCT_ID_SIZE]) {
  BuildCommand(packet, CMD_SEARCH, 0);
  FillSearchId(packet, product_id);
}

void BuildReadConfig(NetPacket* packet) { BuildCommand(packet, CMD_READ_CONFIG, PARAM_READ_CONFIG); }

void BuildWriteConfig(NetPacket* packet, const uint8_t config[NET_PAYLOAD_SIZE]) {
  BuildCommand(packet, CMD_WRITE_CONFIG, 0);
  std::memcpy(packet->data, config, NET_PAYLOAD_SIZE);
}

void BuildReboot(NetPacket* packet) { BuildCommand(packet, CMD_CONTROL, PARAM_REBOOT); }

void BuildEraseFirmware(NetPacket* packet) {
  BuildCommand(packet, CMD_CONTROL, PARAM_ERASE_FIRMWARE);
}

void BuildWriteBlock(NetPacket* packet, uint16_t block, const uint8_t data[NET_PAYLOAD_SIZE]) {
  BuildCommand(packet, CMD_WRITE_BLOCK, block);
  std::memcpy(packet->data, data, NET_PAYLOAD_SIZE);
}

size_t BuildTextBlock(NetPacket* packet, uint16_t block, const char* text, size_t length) {
  BuildCommand(packet, CMD_WRITE_BLOCK, block);
  // A null text still leaves a valid block command with an all-zero payload.
  if (text == nullptr) return 0;
  // A length of 300 is cut to 255, and data[255] keeps the zero from BuildCommand.
  const size_t kept = length < NET_TEXT_MAX ? length : NET_TEXT_MAX;
  std::memcpy(packet->data, text, kept);
  return kept;
}

void SetPacketTarget(NetPacket* packet, const uint8_t mac[NET_MAC_SIZE],
                     const uint8_t token[NET_TOKEN_SIZE]) {
  std::memcpy(packet->dev_mac, mac, NET_MAC_SIZE);
  std::memcpy(packet->dev_token, token, NET_TOKEN_SIZE);
}

DatagramKind ClassifyDatagram(const uint8_t* bytes, size_t length) {
  // The length test also guards the read of cmd at bytes 22 and 23.
  if (bytes == nullptr || length < NET_PACKET_SIZE) return DatagramKind::IGNORED;
  // Whole 16-bit comparisons: 0x0184 is not a search reply.
  const uint16_t cmd = LoadLe16(bytes + offsetof(NetPacket, cmd));
  if ((cmd & REPLY_FLAG) == 0) return DatagramKind::IGNORED;
  if (cmd == REPLY_SEARCH) return DatagramKind::SEARCH_REPLY;
  // A refusal is never opened: only its flags and header are used.
  if ((cmd & ERROR_FLAG) != 0) return DatagramKind::REFUSAL;
  // What remains has REPLY_FLAG alone, such as 0x82 or 0x85, but also 0x0184; 0xC4 has already
  // left as a refusal.
  return DatagramKind::SEALED_REPLY;
}
