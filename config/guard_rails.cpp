// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/guard_rails.h"

#include <cstring>

namespace {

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

}  // namespace

bool MaskIsContiguous(const Ipv4Address& mask) {
  const std::uint32_t value = Ipv4Value(mask);
  // Ones from the top, then only zeros: the inverted mask plus one is a power of two.
  const std::uint32_t host = ~value;
  return (host & (host + 1)) == 0;
}

std::vector<ConfigProblem> CheckConfigChange(const ConfigBlock& before, const ConfigBlock& after,
                                             const MacAddress& self, const std::vector<KnownDevice>& others) {
  std::vector<ConfigProblem> problems;
  const bool ip_changed = std::memcmp(before.device_ip, after.device_ip, 4) != 0;
  const bool mask_changed = std::memcmp(before.netmask, after.netmask, 4) != 0;
  const bool gateway_changed = std::memcmp(before.gateway, after.gateway, 4) != 0;
  ConfigProblem problem;
  problem.ip = Address(after.device_ip);
  problem.mask = Address(after.netmask);
  problem.gateway = Address(after.gateway);
  const std::uint32_t ip_value = Ipv4Value(problem.ip);
  const std::uint32_t mask_value = Ipv4Value(problem.mask);
  problem.network = Ipv4FromValue(ip_value & mask_value);
  problem.prefix = PrefixLength(mask_value);
  const bool contiguous = MaskIsContiguous(problem.mask);
  // Each objection is a copy of the shared details with its own kind, so the details must be
  // complete before the first call.
  auto object = [&](ConfigProblem::Kind kind) {
    problems.push_back(problem);
    problems.back().kind = kind;
  };

  if (mask_changed && !contiguous) object(ConfigProblem::MASK_NOT_CONTIGUOUS);
  // /31 and /32 have no network or broadcast address to avoid.
  if ((ip_changed || mask_changed) && contiguous && problem.prefix <= 30) {
    // With 192.168.1.x and a /24 mask, host part 0 is the network address and 255 the broadcast
    // address.
    if ((ip_value & ~mask_value) == 0) {
      object(ConfigProblem::NETWORK_ADDRESS);
    } else if ((ip_value & ~mask_value) == ~mask_value) {
      object(ConfigProblem::BROADCAST_ADDRESS);
    }
  }
  const std::uint32_t gateway_value = Ipv4Value(problem.gateway);
  // 0.0.0.0 stands for "no gateway".
  if ((ip_changed || mask_changed || gateway_changed) && gateway_value != 0 &&
      (gateway_value & mask_value) != (ip_value & mask_value)) {
    object(ConfigProblem::GATEWAY_OUTSIDE);
  }
  if (ip_changed) {
    for (const KnownDevice& other : others) {
      // The device's own entry is skipped by MAC; every other holder of the address gets its own
      // objection.
      if (other.mac != self && other.ip == problem.ip) {
        object(ConfigProblem::ADDRESS_TAKEN);
        problems.back().other = other.mac;
      }
    }
  }
  return problems;
}
