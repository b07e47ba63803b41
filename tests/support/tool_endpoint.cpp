// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/tool_endpoint.h"

#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace testsupport {

const uint8_t TOOL_PRODUCT_ID[PRODUCT_ID_SIZE] = {'T', 'O', 'R', 'V', 'E', 'X', 'A', '_', 'I', 'D', '_',
                                                   'R', 'E', 'A', 'D', 'E', 'R', 0,   0,   0,   0,   0};

ToolEndpoint::ToolEndpoint() {
  // -1 marks a slot with no socket. The destructor closes only values of zero or more, so an
  // object that never ran Enumerate closes nothing.
  for (int32_t& fd : interface_sockets) fd = -1;
  // Each object gets its own copy, so a test can change product_id without affecting other
  // endpoints.
  std::memcpy(product_id, TOOL_PRODUCT_ID, PRODUCT_ID_SIZE);
}

ToolEndpoint::~ToolEndpoint() {
  for (int32_t& fd : interface_sockets) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (any_socket >= 0) close(any_socket);
  any_socket = -1;
}

int ToolEndpoint::Enumerate() {
  // Cleared first, so a second call replaces the list instead of adding to it.
  items_.clear();
  return EnumerateInterfaces(interface_sockets, &any_socket,
                             [this](const InterfaceAddress& item) { items_.push_back(item); });
}

std::vector<std::string> ToolEndpoint::ItemSummaries() const {
  std::vector<std::string> out;
  for (const InterfaceAddress& item : items_) {
    out.push_back(item.any_address ? "any" : std::to_string(item.index) + " " + item.name + " " + item.address);
  }
  return out;
}

void ToolEndpoint::SetPassword(const std::string& device_text) {
  password.Store(device_text.data(), device_text.size());
}

ssize_t ToolEndpoint::Send(NetPacket* packet) {
  return SendToDevice(interface_sockets, current_interface, product_id, &password, packet);
}

ssize_t ToolEndpoint::SendCommand(uint16_t cmd, uint16_t param, const uint8_t* data,
                                  const uint8_t mac[NET_MAC_SIZE],
                                  const uint8_t token[NET_TOKEN_SIZE]) {
  NetPacket packet;
  BuildCommand(&packet, cmd, param);
  // The copy length is fixed, so data must hold a full payload. It has to be in place before Send,
  // which seals the packet.
  if (data != nullptr) std::memcpy(packet.data, data, NET_PAYLOAD_SIZE);
  SetPacketTarget(&packet, mac, token);
  return Send(&packet);
}

// Datagrams that accept turns down are consumed, so a later call will not see them. On timeout
// *packet and *from_any stay as they were.
bool ToolEndpoint::Receive(NetPacket* packet, std::chrono::milliseconds timeout,
                           const std::function<bool(const NetPacket&)>& accept, bool* from_any) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buffer[2048];
  while (std::chrono::steady_clock::now() < deadline) {
    const int32_t current = current_interface;
    // An index outside the table selects no socket instead of reading past the array.
    const int interface_socket =
        current >= 0 && current < MAX_INTERFACES ? interface_sockets[current] : -1;
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    // Peek at readiness first so we know which socket answered.
    ssize_t n = ReceivePacket(-1, any_socket, buffer, sizeof buffer,
                              reinterpret_cast<sockaddr*>(&source), &source_length);
    // The any-address socket is tried first; the interface's socket is read only when that gave
    // nothing.
    bool any = n > 0;
    if (n <= 0) {
      n = ReceivePacket(interface_socket, -1, buffer, sizeof buffer,
                        reinterpret_cast<sockaddr*>(&source), &source_length);
    }
    // The cast keeps the comparison signed, so an error result of -1 counts as too short.
    if (n < static_cast<ssize_t>(NET_PACKET_SIZE)) continue;
    NetPacket received;
    std::memcpy(&received, buffer, sizeof received);
    if (accept && !accept(received)) continue;
    *packet = received;
    if (from_any != nullptr) *from_any = any;
    return true;
  }
  return false;
}

}  // namespace testsupport
