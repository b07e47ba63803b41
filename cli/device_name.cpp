// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/device_name.h"

#include "cli/cli_words.h"
#include "cli/translation.h"

bool ParseDeviceName(const std::string& text, DeviceName* name, std::string* error) {
  name->text = text;
  if (ParseMac(text, &name->mac)) {
    name->kind = DeviceName::MAC;
    return true;
  }
  Ipv4Problem problem;
  if (ParseIpv4(text, &name->ip, &problem)) {
    name->kind = DeviceName::IP;
    return true;
  }
  // A dotted text was meant as an address: its own message is the more useful one.
  if (text.find('.') != std::string::npos) {
    *error = Ipv4ProblemText(text, problem);
  } else {
    *error = Formatted(_("\"%s\" names no device: give its MAC (02:77:00:00:00:01, 02-77-00-00-00-01 or "
                         "027700000001) or the IPv4 address it reports"),
                       text.c_str());
  }
  return false;
}
