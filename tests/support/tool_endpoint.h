// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's side of a net test, made of the real endpoint functions (net/endpoint.h): the
// sockets EnumerateInterfaces opens, a password buffer, the product identifier, and a receive
// loop over ReceivePacket. For tests that talk to the emulator without the GUI engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "net/packet.h"
#include "net/seal.h"

namespace testsupport {

// "TORVEXA_ID_READER" padded with zeros to 22 bytes, as the tool sends it.
extern const uint8_t TOOL_PRODUCT_ID[PRODUCT_ID_SIZE];

class ToolEndpoint {
 public:
  ToolEndpoint();
  ~ToolEndpoint();  // closes every socket it opened
  ToolEndpoint(const ToolEndpoint&) = delete;
  ToolEndpoint& operator=(const ToolEndpoint&) = delete;

  // EnumerateInterfaces over this object's table; items() gets the interfaces. Returns the count.
  int Enumerate();
  const std::vector<InterfaceAddress>& items() const { return items_; }
  // Each item as "<index> <name> <address>", or "any" for the any-address item.
  std::vector<std::string> ItemSummaries() const;

  void SetPassword(const std::string& device_text);  // bytes as the device sees them
  // SendToDevice from the socket of current_interface (sealed unless a search).
  ssize_t Send(NetPacket* packet);
  // Builds and sends a command addressed to mac/token.
  ssize_t SendCommand(uint16_t cmd, uint16_t param, const uint8_t* data /* 256 or null */,
                      const uint8_t mac[NET_MAC_SIZE], const uint8_t token[NET_TOKEN_SIZE]);

  // Calls ReceivePacket until a datagram of at least 288 bytes satisfies accept (all do when
  // accept is empty) or timeout passes. Copies its first 288 bytes to *packet; *from_any tells
  // whether it came through the any-address socket.
  bool Receive(NetPacket* packet, std::chrono::milliseconds timeout,
               const std::function<bool(const NetPacket&)>& accept = {}, bool* from_any = nullptr);

  int32_t interface_sockets[MAX_INTERFACES];
  int32_t any_socket = -1;
  int32_t current_interface = 0;
  uint8_t product_id[PRODUCT_ID_SIZE];
  PasswordBuffer password;

 private:
  std::vector<InterfaceAddress> items_;
};

}  // namespace testsupport
