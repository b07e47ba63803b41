// SPDX-License-Identifier: GPL-3.0-or-later
// Records of the device table as tests of what is drawn or reported from it make them: device k
// (02:77:00:00:00:kk, "reader-k", version bytes 1.3) at `ip`, last answering when `answered_at_search`
// searches had left.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "device/device_record.h"

namespace testsupport {

inline DeviceRecord Record(int k, const std::string& ip, std::uint64_t answered_at_search) {
  DeviceRecord record;
  const std::uint8_t mac[6] = {0x02, 0x77, 0, 0, 0, static_cast<std::uint8_t>(k)};
  std::memcpy(record.mac.data(), mac, sizeof mac);
  record.ip = ip;
  record.alias = "reader-" + std::to_string(k);
  record.version[0] = 1;
  record.version[1] = 3;
  record.last_answer_search = answered_at_search;
  return record;
}

}  // namespace testsupport
