// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/sealing.h"

#include <cstring>

#include "net/seal.h"

namespace emulator {

// Runs the tool's own sealing code over an emulator datagram by copying its bytes into a packet,
// sealing or opening that, and copying them back, with the key built anew on each call.
static_assert(sizeof(NetPacket) == DATAGRAM_SIZE, "a datagram is sealed as the tool's packet");

namespace {

// The tool's key source holds at most 255 bytes, as a device's password block does.
void LoadKey(const std::vector<uint8_t>& password, PasswordBuffer* key) {
  key->Store(password.data(), password.size());
}

}  // namespace

void Seal(Datagram* datagram, const std::vector<uint8_t>& password) {
  PasswordBuffer key;
  LoadKey(password, &key);
  NetPacket packet;
  std::memcpy(&packet, datagram->bytes, DATAGRAM_SIZE);
  SealPacket(&packet, &key);
  std::memcpy(datagram->bytes, &packet, DATAGRAM_SIZE);
  // The stack copy held the payload in the clear, so it is overwritten before the function
  // returns.
  SecureWipe(&packet, sizeof packet);
}

bool Open(Datagram* datagram, const std::vector<uint8_t>& password) {
  PasswordBuffer key;
  LoadKey(password, &key);
  NetPacket packet;
  std::memcpy(&packet, datagram->bytes, DATAGRAM_SIZE);
  const bool verified = OpenPacket(&packet, &key) == 0;
  // This runs on a mismatch too: after false the datagram holds whatever OpenPacket left.
  std::memcpy(datagram->bytes, &packet, DATAGRAM_SIZE);
  SecureWipe(&packet, sizeof packet);
  return verified;
}

void Wipe(void* bytes, size_t length) { SecureWipe(bytes, length); }

}  // namespace emulator
