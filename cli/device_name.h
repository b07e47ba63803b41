// SPDX-License-Identifier: GPL-3.0-or-later
// How a user names a device on the command line: by its MAC or by the IPv4 address it reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using MacAddress = std::array<std::uint8_t, 6>;
using Ipv4Address = std::array<std::uint8_t, 4>;

struct DeviceName {
  enum Kind { MAC, IP } kind = MAC;
  MacAddress mac{};
  Ipv4Address ip{};
  std::string text;  // as given, for messages
};

// "02:77:00:00:00:01", "02-77-00-00-00-01" or "027700000001", any case.
bool ParseMac(const std::string& text, MacAddress* mac);
// Four decimal octets 0..255. On failure *error says what is wrong ("octet 4 (256) is above 255").
bool ParseIpv4(const std::string& text, Ipv4Address* ip, std::string* error);
// A MAC in any of its forms, else an IPv4 address.
bool ParseDeviceName(const std::string& text, DeviceName* name, std::string* error);

std::string MacText(const MacAddress& mac);  // "02:77:00:00:00:01"
std::string Ipv4Text(const Ipv4Address& ip);
std::string Ipv4Text(const std::uint8_t ip[4]);
// As one number, first octet highest: for mask arithmetic.
std::uint32_t Ipv4Value(const Ipv4Address& ip);
std::uint32_t Ipv4Value(const std::uint8_t ip[4]);
