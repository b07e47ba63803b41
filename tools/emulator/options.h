// SPDX-License-Identifier: GPL-3.0-or-later
// Command line of the device emulator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/emulator/emulated_device.h"

namespace emulator {

struct DeviceSetup {
  DeviceIdentity identity;
  std::vector<uint8_t> password;  // GB18030 bytes
  DeviceBehaviour behaviour;
};

struct Options {
  std::vector<DeviceSetup> devices;
  uint8_t product_id[PRODUCT_ID_SIZE] = {};
  std::string bind_address = "0.0.0.0";
  uint16_t port = DEVICE_PORT;
  uint16_t reply_port = TOOL_PORT;  // destination port of broadcast replies
  bool broadcast_replies = true;    // false: unicast to the request's source
  int delay_ms = 0;
  int spread_ms = 0;  // each reply a further 0..spread_ms late, drawn per reply
  int reboot_ms = 0;  // how long a device answers nothing after a reboot command
  int http_head_ms = 10000;  // how long a web request's head may take to arrive
  double request_loss = 0.0;
  double reply_loss = 0.0;
  double duplicate = 0.0;
  uint64_t seed = 1;
  std::string log_path;   // empty: no log; "-": standard error
  std::string state_dir;  // empty: no state files
  bool lan = false;       // start even where the replies could reach a real LAN
  std::string reset_from;  // the options a reset (SIGHUP) starts over with; empty: none
};

// 0: run; 1: the help is asked for; 2: the version is; -1: error (message in *error).
int ParseOptions(int argc, char** argv, Options* options, std::string* error);
const char* UsageText();
// The options of a reset: `text` holds one option a line ("--set 1:mute=3"), of the devices and their
// faults only; the rest is kept from `running`, and so must the number of devices be. False with *error.
bool ParseResetOptions(const std::string& text, const Options& running, Options* options, std::string* error);

// UTF-8 to GB18030 (the devices' encoding); text that does not convert is kept as it is.
std::vector<uint8_t> ToDeviceText(const std::string& utf8);

}  // namespace emulator
