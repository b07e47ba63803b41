// SPDX-License-Identifier: GPL-3.0-or-later
// Checks of a configuration change that stop a mistake before it reaches a device: clashing or
// unusable addresses, a gateway the device cannot reach, a mask with holes. Both front ends check the
// same way, before anything is written; the command line's --force overrides them.
#pragma once

#include <vector>

#include "base/addresses.h"
#include "config/config_block.h"

// Another device and the address it reports (or will report once a plan has run).
struct KnownDevice {
  MacAddress mac{};
  Ipv4Address ip{};
};

// One objection to a change.
struct ConfigProblem {
  enum Kind {
    MASK_NOT_CONTIGUOUS,  // `mask`
    NETWORK_ADDRESS,      // `ip` is the network address of network/prefix
    BROADCAST_ADDRESS,    // `ip` is the broadcast address of network/prefix
    GATEWAY_OUTSIDE,      // `gateway` is outside network/prefix
    ADDRESS_TAKEN,        // `ip` is already reported by `other`
  } kind = MASK_NOT_CONTIGUOUS;
  Ipv4Address ip{};
  Ipv4Address mask{};
  Ipv4Address gateway{};
  Ipv4Address network{};
  int prefix = 0;
  MacAddress other{};
};

bool MaskIsContiguous(const Ipv4Address& mask);

// The problems of changing device `self` from `before` to `after`. A rule is checked only when one
// of its fields changes, so a device already set up oddly can still get a new alias.
std::vector<ConfigProblem> CheckConfigChange(const ConfigBlock& before, const ConfigBlock& after,
                                             const MacAddress& self, const std::vector<KnownDevice>& others);
