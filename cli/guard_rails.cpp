// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/guard_rails.h"

#include <cstring>

namespace {

// Compares a device's configuration before and after a change and collects a sentence for each
// problem found. Addresses come out of the blocks as four bytes and are turned into 32-bit
// numbers, on which the mask and subnet tests are plain bit operations. The tests run
// independently, so one change can yield several sentences, and an empty result means that none of
// them objected.
Ipv4Address Address(const std::uint8_t bytes[4]) {
  Ipv4Address address;
  std::memcpy(address.data(), bytes, 4);
  return address;
}

int PrefixLength(std::uint32_t mask) {
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  return length;
}

std::string SubnetText(std::uint32_t ip, std::uint32_t mask) {
  const std::uint32_t network = ip & mask;
  const Ipv4Address bytes{static_cast<std::uint8_t>(network >> 24), static_cast<std::uint8_t>(network >> 16),
                          static_cast<std::uint8_t>(network >> 8), static_cast<std::uint8_t>(network)};
  return Ipv4Text(bytes) + "/" + std::to_string(PrefixLength(mask));
}

}  // namespace

bool MaskIsContiguous(const Ipv4Address& mask) {
  const std::uint32_t value = Ipv4Value(mask);
  // Ones from the top, then only zeros: the inverted mask plus one is a power of two.
  const std::uint32_t host = ~value;
  return (host & (host + 1)) == 0;
}

std::vector<std::string> CheckConfigChange(const ConfigBlock& before, const ConfigBlock& after,
                                           const MacAddress& self, const std::vector<KnownDevice>& others) {
  std::vector<std::string> problems;
  const bool ip_changed = std::memcmp(before.device_ip, after.device_ip, 4) != 0;
  const bool mask_changed = std::memcmp(before.netmask, after.netmask, 4) != 0;
  const bool gateway_changed = std::memcmp(before.gateway, after.gateway, 4) != 0;
  const Ipv4Address ip = Address(after.device_ip);
  const Ipv4Address mask = Address(after.netmask);
  const std::uint32_t ip_value = Ipv4Value(ip);
  const std::uint32_t mask_value = Ipv4Value(mask);
  const bool contiguous = MaskIsContiguous(mask);

  if (mask_changed && !contiguous) {
    problems.push_back("mask " + Ipv4Text(mask) + " is not contiguous (ones must all come before the zeros)");
  }
  // /31 and /32 have no network or broadcast address to avoid.
  if ((ip_changed || mask_changed) && contiguous && PrefixLength(mask_value) <= 30) {
    if ((ip_value & ~mask_value) == 0) {
      problems.push_back("ip " + Ipv4Text(ip) + " is the network address of " + SubnetText(ip_value, mask_value));
    } else if ((ip_value & ~mask_value) == ~mask_value) {
      problems.push_back("ip " + Ipv4Text(ip) + " is the broadcast address of " + SubnetText(ip_value, mask_value));
    }
  }
  const Ipv4Address gateway = Address(after.gateway);
  const std::uint32_t gateway_value = Ipv4Value(gateway);
  // 0.0.0.0 stands for "no gateway".
  if ((ip_changed || mask_changed || gateway_changed) && gateway_value != 0 &&
      (gateway_value & mask_value) != (ip_value & mask_value)) {
    problems.push_back("gateway " + Ipv4Text(gateway) + " is outside the device's subnet " +
                       SubnetText(ip_value, mask_value));
  }
  if (ip_changed) {
    for (const KnownDevice& other : others) {
      // The device's own entry is skipped by MAC, so its own report is not taken for a clash.
      if (other.mac != self && other.ip == ip) {
        problems.push_back("ip " + Ipv4Text(ip) + " is already reported by " + MacText(other.mac));
      }
    }
  }
  return problems;
}
