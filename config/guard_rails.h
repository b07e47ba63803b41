// SPDX-License-Identifier: GPL-3.0-or-later
// Checks of a configuration change that stop a mistake before it reaches a device: clashing or
// unusable addresses (loopback, multicast, reserved, "this network", a subnet's own network and
// broadcast addresses), a gateway the device cannot reach or that is no other host, a mask with holes
// or none at all, a target no device can send to. Both front ends check the same way, before anything
// is written; the command line's --force overrides them.
#pragma once

#include <vector>

#include "base/addresses.h"
#include "config/config_block.h"

// Another device and the address it reports (or will report once a plan has run).
struct KnownDevice {
  MacAddress mac{};
  Ipv4Address ip{};
};

// Addresses no device can use as its own, its gateway or where it sends: never one host on a LAN.
enum class AddressRange {
  NONE,
  THIS_NETWORK,  // 0.0.0.0/8
  LOOPBACK,      // 127.0.0.0/8: the device itself
  MULTICAST,     // 224.0.0.0/4
  RESERVED,      // 240.0.0.0/4 but the broadcast address
  BROADCAST,     // 255.255.255.255
};
// Which of them an address is in.
AddressRange UnusableRange(const Ipv4Address& address);

// One objection to a change.
struct ConfigProblem {
  enum Kind {
    MASK_NOT_CONTIGUOUS,   // `mask`
    NETWORK_ADDRESS,       // `ip` is the network address of network/prefix
    BROADCAST_ADDRESS,     // `ip` is the broadcast address of network/prefix
    GATEWAY_OUTSIDE,       // `gateway` is outside network/prefix
    ADDRESS_TAKEN,         // `ip` is already reported by `other`
    IP_UNUSABLE,           // `ip` is in `range`
    MASK_EMPTY,            // mask 0.0.0.0: every address would count as the device's own network
    GATEWAY_UNUSABLE,      // `gateway` is in `range`
    GATEWAY_NETWORK,       // `gateway` is the network address of network/prefix
    GATEWAY_BROADCAST,     // `gateway` is the broadcast address of network/prefix
    GATEWAY_IS_DEVICE,     // `gateway` is the device's own address `ip`
    TARGET_UNUSABLE,       // `target` is in `range` (0.0.0.0, no target, is allowed)
  } kind = MASK_NOT_CONTIGUOUS;
  Ipv4Address ip{};
  Ipv4Address mask{};
  Ipv4Address gateway{};
  Ipv4Address target{};
  Ipv4Address network{};
  int prefix = 0;
  MacAddress other{};
  AddressRange range = AddressRange::NONE;
};

bool MaskIsContiguous(const Ipv4Address& mask);

// The problems of changing device `self` from `before` to `after`. A rule is checked only when one
// of its fields changes, so a device already set up oddly can still get a new alias.
std::vector<ConfigProblem> CheckConfigChange(const ConfigBlock& before, const ConfigBlock& after,
                                             const MacAddress& self, const std::vector<KnownDevice>& others);
