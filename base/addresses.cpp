// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/addresses.h"

#include <cctype>
#include <cstdio>

namespace {

// Converts MAC and IPv4 addresses between bytes and text, and IPv4 also to and from a 32-bit
// number. Both parsers fill a local value and copy it out only after the whole text has passed, so
// a rejected text leaves the caller's address untouched. No state is kept between calls.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string MacText(const MacAddress& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

bool ParseMac(const std::string& text, MacAddress* mac) {
  // Either six pairs joined by one separator (':' or '-') throughout, or twelve digits.
  char separator = 0;
  if (text.size() == 17) {
    separator = text[2];
    if (separator != ':' && separator != '-') return false;
  } else if (text.size() != 12) {
    return false;
  }
  // Pair i starts at i * step, so the last one is at 15 of 17 characters with separators and at 10
  // of 12 without.
  const size_t step = separator != 0 ? 3 : 2;
  MacAddress parsed{};
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = i * step;
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    // No separator follows the last pair; without i < 5 every separated address would be refused.
    if (separator != 0 && i < 5 && text[at + 2] != separator) return false;
    parsed[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  *mac = parsed;
  return true;
}

bool ParseIpv4(const std::string& text, Ipv4Address* ip, Ipv4Problem* problem) {
  Ipv4Problem ignored;
  Ipv4Problem& why = problem != nullptr ? *problem : ignored;
  // Cleared first, so a reused problem carries nothing over and a malformed text leaves the
  // defaults.
  why = Ipv4Problem();
  Ipv4Address parsed{};
  size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    unsigned value = 0;
    // Up to four digits are read, so "1000" is reported as too large, while a fifth digit makes
    // the text malformed. The limit also keeps value at 9999 or less, far from overflow.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start || (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))) return false;
    if (value > 255) {
      why.octet_too_large = true;
      why.octet = octet + 1;
      why.value = value;
      return false;
    }
    parsed[static_cast<size_t>(octet)] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return false;
  *ip = parsed;
  return true;
}

std::string Ipv4Text(const std::uint8_t ip[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

std::string Ipv4Text(const Ipv4Address& ip) { return Ipv4Text(ip.data()); }

std::uint32_t Ipv4Value(const std::uint8_t ip[4]) {
  return (static_cast<std::uint32_t>(ip[0]) << 24) | (static_cast<std::uint32_t>(ip[1]) << 16) |
         (static_cast<std::uint32_t>(ip[2]) << 8) | ip[3];
}

std::uint32_t Ipv4Value(const Ipv4Address& ip) { return Ipv4Value(ip.data()); }

Ipv4Address Ipv4FromValue(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}
