// SPDX-License-Identifier: GPL-3.0-or-later
// Sealing and opening of datagrams: the one piece of the wire the emulator takes from the tool
// (see wire.h). The password is the device's, in its own encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/emulator/wire.h"

namespace emulator {

void Seal(Datagram* datagram, const std::vector<uint8_t>& password);
// Decrypts the payload in place; true when the tag matches.
bool Open(Datagram* datagram, const std::vector<uint8_t>& password);
// Overwrites memory in a way the compiler may not drop.
void Wipe(void* bytes, size_t length);

}  // namespace emulator
