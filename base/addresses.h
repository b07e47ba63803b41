// SPDX-License-Identifier: GPL-3.0-or-later
// The addresses of a device, one type each for every layer: its MAC, the token its commands carry,
// and IPv4 addresses, with their text forms and parsing.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using MacAddress = std::array<std::uint8_t, 6>;
using DeviceToken = std::array<std::uint8_t, 6>;
using Ipv4Address = std::array<std::uint8_t, 4>;

// "02:77:00:00:00:01"
std::string MacText(const MacAddress& mac);
// "02:77:00:00:00:01", "02-77-00-00-00-01" or "027700000001", any case.
bool ParseMac(const std::string& text, MacAddress* mac);

// Why a text is not an IPv4 address.
struct Ipv4Problem {
  bool octet_too_large = false;  // else: not four numbers joined by dots
  int octet = 0;                 // 1..4, the octet above 255
  unsigned value = 0;            // its value
};
// Four decimal octets 0..255. On failure *problem (when given) says what is wrong.
bool ParseIpv4(const std::string& text, Ipv4Address* ip, Ipv4Problem* problem = nullptr);

std::string Ipv4Text(const Ipv4Address& ip);
std::string Ipv4Text(const std::uint8_t ip[4]);
// As one number, first octet highest: for mask arithmetic.
std::uint32_t Ipv4Value(const Ipv4Address& ip);
std::uint32_t Ipv4Value(const std::uint8_t ip[4]);
Ipv4Address Ipv4FromValue(std::uint32_t value);
