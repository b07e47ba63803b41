// SPDX-License-Identifier: GPL-3.0-or-later
// The lines of the emulator's JSON-lines log, and the texts they are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace emulator {

std::string Hex(const uint8_t* bytes, size_t size);
std::string MacText(const uint8_t* mac);  // "02:77:00:00:00:01"
std::string Ipv4Text(const uint8_t* ip);  // "10.77.0.2"
std::string EndpointText(const sockaddr_in& address);  // "10.77.0.1:60000"
// A JSON string literal, quotes included; control characters and bytes above 0x7E escaped.
std::string JsonQuoted(const std::string& text);

// What the emulator did with one received datagram.
struct DatagramRecord {
  unsigned long long seq = 0;
  sockaddr_in from{};
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  int device = -1;    // the device it was addressed to, -1 for searches and strangers
  int verified = -1;  // 1/0 when a tag was checked
  const char* outcome = "not-addressed";
  int replies = 0;
};
std::string DatagramLogLine(const DatagramRecord& record);

// A device going down after a reboot command ("down", for_ms: how long it will stay down) or coming
// back ("up", down_ms: how long it was down), with the address it answers at.
std::string DeviceDownLine(unsigned long long seq, size_t device, const uint8_t* mac, const uint8_t* ip, int for_ms);
std::string DeviceUpLine(unsigned long long seq, size_t device, const uint8_t* mac, const uint8_t* ip, long down_ms);

// Every device started over (SIGHUP).
std::string ResetLine(unsigned long long seq, size_t devices);

std::string ErrorLogLine(const std::string& text);

}  // namespace emulator
