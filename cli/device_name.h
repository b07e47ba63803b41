// SPDX-License-Identifier: GPL-3.0-or-later
// How a user names a device on the command line: by its MAC or by the IPv4 address it reports.
#pragma once

#include <string>

#include "base/addresses.h"

struct DeviceName {
  enum Kind { MAC, IP } kind = MAC;
  MacAddress mac{};
  Ipv4Address ip{};
  std::string text;  // as given, for messages
};

// A MAC in any of its forms, else an IPv4 address.
bool ParseDeviceName(const std::string& text, DeviceName* name, std::string* error);
