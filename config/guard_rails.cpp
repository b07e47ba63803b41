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

AddressRange UnusableRange(const Ipv4Address& address) {
  const std::uint32_t value = Ipv4Value(address);
  const unsigned first = value >> 24;
  if (value == 0xFFFFFFFFu) return AddressRange::BROADCAST;
  if (first == 0) return AddressRange::THIS_NETWORK;
  if (first == 127) return AddressRange::LOOPBACK;
  if (first >= 224 && first <= 239) return AddressRange::MULTICAST;
  if (first >= 240) return AddressRange::RESERVED;
  return AddressRange::NONE;
}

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
  const bool target_changed = std::memcmp(before.target_ip, after.target_ip, 4) != 0;
  ConfigProblem problem;
  problem.ip = Address(after.device_ip);
  problem.mask = Address(after.netmask);
  problem.gateway = Address(after.gateway);
  problem.target = Address(after.target_ip);
  const std::uint32_t ip_value = Ipv4Value(problem.ip);
  const std::uint32_t mask_value = Ipv4Value(problem.mask);
  problem.network = Ipv4FromValue(ip_value & mask_value);
  problem.prefix = PrefixLength(mask_value);
  const bool contiguous = MaskIsContiguous(problem.mask);
  auto object = [&](ConfigProblem::Kind kind, AddressRange range = AddressRange::NONE) {
    problems.push_back(problem);
    problems.back().kind = kind;
    problems.back().range = range;
  };

  const AddressRange ip_range = UnusableRange(problem.ip);
  if (ip_changed && ip_range != AddressRange::NONE) object(ConfigProblem::IP_UNUSABLE, ip_range);
  if (mask_changed && !contiguous) object(ConfigProblem::MASK_NOT_CONTIGUOUS);
  if (mask_changed && mask_value == 0) object(ConfigProblem::MASK_EMPTY);
  // /31 and /32 have no network or broadcast address to avoid.
  const bool has_edges = contiguous && problem.prefix >= 1 && problem.prefix <= 30;
  if ((ip_changed || mask_changed) && has_edges && ip_range == AddressRange::NONE) {
    if ((ip_value & ~mask_value) == 0) {
      object(ConfigProblem::NETWORK_ADDRESS);
    } else if ((ip_value & ~mask_value) == ~mask_value) {
      object(ConfigProblem::BROADCAST_ADDRESS);
    }
  }
  const std::uint32_t gateway_value = Ipv4Value(problem.gateway);
  // 0.0.0.0 stands for "no gateway".
  if ((ip_changed || mask_changed || gateway_changed) && gateway_value != 0) {
    const AddressRange gateway_range = UnusableRange(problem.gateway);
    if (gateway_range != AddressRange::NONE) {
      object(ConfigProblem::GATEWAY_UNUSABLE, gateway_range);
    } else if ((gateway_value & mask_value) != (ip_value & mask_value)) {
      object(ConfigProblem::GATEWAY_OUTSIDE);
    } else if (gateway_value == ip_value) {
      object(ConfigProblem::GATEWAY_IS_DEVICE);
    } else if (has_edges && (gateway_value & ~mask_value) == 0) {
      object(ConfigProblem::GATEWAY_NETWORK);
    } else if (has_edges && (gateway_value & ~mask_value) == ~mask_value) {
      object(ConfigProblem::GATEWAY_BROADCAST);
    }
  }
  // 0.0.0.0 is the devices' own "no target", as they leave the factory.
  if (target_changed && Ipv4Value(problem.target) != 0) {
    const AddressRange target_range = UnusableRange(problem.target);
    if (target_range != AddressRange::NONE) object(ConfigProblem::TARGET_UNUSABLE, target_range);
  }
  if (ip_changed) {
    for (const KnownDevice& other : others) {
      if (other.mac != self && other.ip == problem.ip) {
        object(ConfigProblem::ADDRESS_TAKEN);
        problems.back().other = other.mac;
      }
    }
  }
  return problems;
}
