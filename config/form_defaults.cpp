// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/form_defaults.h"

#include <cstring>

namespace {

void SetOctets(std::uint8_t (&field)[4], std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t octets[4] = {a, b, c, d};
  std::memcpy(field, octets, sizeof octets);
}

}  // namespace

ConfigFormValues DefaultFormValues() {
  ConfigFormValues form;
  form.alias = "USB-TO-ETHNET";
  SetOctets(form.device_ip, 192, 168, 1, 10);
  form.service_port = "80";
  SetOctets(form.netmask, 255, 255, 255, 0);
  SetOctets(form.gateway, 192, 168, 1, 1);
  form.work_mode = 1;
  SetOctets(form.target_ip, 192, 168, 1, 5);
  form.target_port = "1001";
  return form;
}
