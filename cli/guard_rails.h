// SPDX-License-Identifier: GPL-3.0-or-later
// Checks of a configuration change that stop a mistake before it reaches a device: clashing or
// unusable addresses, a gateway the device cannot reach, a mask with holes. `--force` overrides
// them; they are checked before anything is written.
#pragma once

#include <string>
#include <vector>

#include "config/config_block.h"
#include "cli/device_name.h"

// Another device and the address it reports (or will report once a plan has run).
struct KnownDevice {
  MacAddress mac{};
  Ipv4Address ip{};
};

bool MaskIsContiguous(const Ipv4Address& mask);

// The problems of changing device `self` from `before` to `after`, one sentence each. A rule is
// checked only when one of its fields changes, so a device already set up oddly can still get a
// new alias.
std::vector<std::string> CheckConfigChange(const ConfigBlock& before, const ConfigBlock& after,
                                           const MacAddress& self, const std::vector<KnownDevice>& others);
