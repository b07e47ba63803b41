// SPDX-License-Identifier: GPL-3.0-or-later
// Command line of the emulator: derived device identities and rejected values.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tools/emulator/options.h"

namespace {

using emulator::Options;

int Parse(std::vector<std::string> args, Options* options, std::string* error) {
  args.insert(args.begin(), "torvexa-device-emulator");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return emulator::ParseOptions(static_cast<int>(args.size()), argv.data(), options, error);
}

TEST(EmulatorOptions, DevicesDeriveFromDeviceZeroAndTakeOverrides) {
  Options options;
  std::string error;
  ASSERT_EQ(Parse({"-n", "3", "--mac", "02-00-00-00-00-10", "--ip", "192.168.1.10", "--alias", "A",
                   "--password", "pw", "--set", "2:password-hex=00ff", "--set", "1:alias-hex=4142",
                   "--set", "2:refuse=1,5", "--set", "1:store-wrong=ip,target-port"},
                  &options, &error),
            0)
      << error;
  ASSERT_EQ(options.devices.size(), 3u);
  EXPECT_EQ(options.devices[0].identity.mac[5], 0x10);
  EXPECT_EQ(options.devices[2].identity.mac[5], 0x12);
  EXPECT_EQ(options.devices[2].identity.ip[3], 12);
  EXPECT_EQ(options.devices[0].identity.alias, std::vector<uint8_t>({'A'}));
  EXPECT_EQ(options.devices[1].identity.alias, std::vector<uint8_t>({'A', 'B'}));
  EXPECT_EQ(options.devices[2].identity.alias, std::vector<uint8_t>({'A', '-', '2'}));
  EXPECT_EQ(options.devices[1].password, std::vector<uint8_t>({'p', 'w'}));
  EXPECT_EQ(options.devices[2].password, std::vector<uint8_t>({0x00, 0xff}));
  EXPECT_EQ(options.devices[2].behaviour.refuse, (std::set<uint16_t>{1, 5}));
  EXPECT_TRUE(options.devices[0].behaviour.refuse.empty());
  EXPECT_EQ(options.devices[1].behaviour.store_wrong,
            (std::set<emulator::ConfigField>{emulator::ConfigField::IP, emulator::ConfigField::TARGET_PORT}));
  EXPECT_TRUE(options.devices[0].behaviour.store_wrong.empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(options.product_id)), "TORVEXA_ID_READER");
}

TEST(EmulatorOptions, TextIsSentInGb18030) {
  EXPECT_EQ(emulator::ToDeviceText("前台"), std::vector<uint8_t>({0xC7, 0xB0, 0xCC, 0xA8}));
  EXPECT_EQ(emulator::ToDeviceText("abc"), std::vector<uint8_t>({'a', 'b', 'c'}));
}

TEST(EmulatorOptions, BadValuesAreRejected) {
  const std::vector<std::vector<std::string>> bad = {
      {"--devices", "0"},         {"--devices", "x"},          {"--mac", "02:00:00"},
      {"--token", "12345"},       {"--ip", "300.1.1.1"},       {"--version", "1"},
      {"--loss", "1.5"},          {"--duplicate", "-0.1"},     {"--reply", "multicast"},
      {"--port", "70000"},        {"--set", "5:alias=x"},      {"--set", "0:colour=red"},
      {"--set", "0alias=x"},      {"--product-id", std::string(23, 'P')},
      {"--bogus"},                {"stray"},                   {"--delay"},
      {"--spread", "-1"},         {"--spread", "1s"},
      {"--set", "0:store-wrong=colour"}, {"--set", "0:store-wrong=ip,"},
      {"--reboot-ms", "-1"},      {"--reboot-ms", "2s"},       {"--reboot-ms", "3600001"},
  };
  for (const auto& args : bad) {
    Options options;
    std::string error;
    EXPECT_EQ(Parse(args, &options, &error), -1) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

TEST(EmulatorOptions, RebootTimeIsZeroUnlessGiven) {
  Options options;
  std::string error;
  ASSERT_EQ(Parse({}, &options, &error), 0) << error;
  EXPECT_EQ(options.reboot_ms, 0);
  ASSERT_EQ(Parse({"--reboot-ms", "2000"}, &options, &error), 0) << error;
  EXPECT_EQ(options.reboot_ms, 2000);
}

TEST(EmulatorOptions, HelpIsRecognised) {
  Options options;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, &options, &error), 1);
}

TEST(EmulatorOptions, LanIsOnlyOnRequest) {
  Options options;
  std::string error;
  ASSERT_EQ(Parse({}, &options, &error), 0) << error;
  EXPECT_FALSE(options.lan);
  ASSERT_EQ(Parse({"--lan"}, &options, &error), 0) << error;
  EXPECT_TRUE(options.lan);
  EXPECT_NE(std::string(emulator::UsageText()).find("--lan"), std::string::npos);
}

}  // namespace
