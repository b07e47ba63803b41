// SPDX-License-Identifier: GPL-3.0-or-later
// Command line of the emulator: derived device identities and rejected values.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tools/emulator/options.h"

namespace {

using emulator::Options;

// Runs the parser as main would. The arguments are taken by value because ParseOptions wants
// writable char pointers, and the copy gives it strings that live until it returns. The tests
// below use the three results it hands back: 0 for parsed, 1 for help, -1 for refused with a text
// in *error.
int Parse(std::vector<std::string> args, Options* options, std::string* error) {
  args.insert(args.begin(), "torvexa-device-emulator");
  std::vector<char*> argv;
  // These pointers go into the strings of args itself, so the program name has to be inserted
  // before this loop: an insertion afterwards could move the strings and leave the pointers
  // dangling.
  for (std::string& arg : args) argv.push_back(arg.data());
  // The closing null that argv has in main. The count passed on is taken from args, so it leaves
  // this entry out.
  argv.push_back(nullptr);
  return emulator::ParseOptions(static_cast<int>(args.size()), argv.data(), options, error);
}

TEST(EmulatorOptions, DevicesDeriveFromDeviceZeroAndTakeOverrides) {
  Options options;
  std::string error;
  // A --set value is device:key=value with devices counted from 0, so -n 3 allows 0 to 2. Some
  // keys take a comma-separated list.
  ASSERT_EQ(Parse({"-n", "3", "--mac", "02-00-00-00-00-10", "--ip", "192.168.1.10", "--alias", "A",
                   "--password", "pw", "--set", "2:password-hex=00ff", "--set", "1:alias-hex=4142",
                   "--set", "2:refuse=1,5", "--set", "1:store-wrong=ip,target-port", "--set",
                   "0:forged-refusal=3", "--set", "1:reboot-ms=1500", "--set", "2:address-at-reboot=1"},
                  &options, &error),
            0)
      << error;
  ASSERT_EQ(options.devices.size(), 3u);
  EXPECT_EQ(options.devices[0].identity.mac[5], 0x10);
  // Device 2 adds 2 to the last byte: 0x10 becomes 0x12 in the MAC, and 10 becomes 12 in the
  // address.
  EXPECT_EQ(options.devices[2].identity.mac[5], 0x12);
  EXPECT_EQ(options.devices[2].identity.ip[3], 12);
  EXPECT_EQ(options.devices[0].identity.alias, std::vector<uint8_t>({'A'}));
  // An alias given for one device is used whole, without the "-1" that a derived alias would get;
  // device 2 below shows the derived form.
  EXPECT_EQ(options.devices[1].identity.alias, std::vector<uint8_t>({'A', 'B'}));
  EXPECT_EQ(options.devices[2].identity.alias, std::vector<uint8_t>({'A', '-', '2'}));
  // Unlike the alias, the password is the same for all devices that have none of their own. The
  // hex form used for device 2 can hold bytes such as 0x00 that a command-line argument cannot
  // carry.
  EXPECT_EQ(options.devices[1].password, std::vector<uint8_t>({'p', 'w'}));
  EXPECT_EQ(options.devices[2].password, std::vector<uint8_t>({0x00, 0xff}));
  EXPECT_EQ(options.devices[2].behaviour.refuse, (std::set<uint16_t>{1, 5}));
  EXPECT_TRUE(options.devices[0].behaviour.refuse.empty());
  EXPECT_EQ(options.devices[1].behaviour.store_wrong,
            (std::set<emulator::ConfigField>{emulator::ConfigField::IP, emulator::ConfigField::TARGET_PORT}));
  EXPECT_TRUE(options.devices[0].behaviour.store_wrong.empty());
  EXPECT_EQ(options.devices[0].behaviour.forged_refusal, (std::set<uint16_t>{3}));
  EXPECT_TRUE(options.devices[1].behaviour.forged_refusal.empty());
  EXPECT_EQ(options.devices[1].behaviour.reboot_ms, 1500);
  // -1 marks a device without a reboot time of its own, which keeps it apart from a given time of
  // 0.
  EXPECT_EQ(options.devices[0].behaviour.reboot_ms, -1) << "the emulator's --reboot-ms";
  EXPECT_TRUE(options.devices[2].behaviour.address_at_reboot);
  EXPECT_FALSE(options.devices[1].behaviour.address_at_reboot);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(options.product_id)), "TORVEXA_ID_READER");
}

// A reset takes the devices and their faults, for as many devices as run; where the emulator listens
// and writes stays.
TEST(EmulatorOptions, AResetTakesTheDevicesAndTheirFaultsOnly) {
  Options running;
  std::string error;
  ASSERT_EQ(Parse({"-n", "3", "--port", "50001", "--log", "/tmp/x.jsonl", "--reset-from", "/tmp/r", "--loss", "0.5"},
                  &running, &error),
            0)
      << error;
  Options reset;
  // The text holds one option a line, its value after a space or an equals sign, and an empty line
  // is skipped. The running options supply the device count to match and the settings that stay.
  ASSERT_TRUE(emulator::ParseResetOptions("--devices 3\n--mac=02:00:00:00:00:10\n--set 1:mute=3\n\n--reboot-ms 200\n",
                                          running, &reset, &error))
      << error;
  EXPECT_EQ(reset.devices[1].identity.mac[5], 0x11);
  EXPECT_EQ(reset.devices[1].behaviour.mute, (std::set<uint16_t>{3}));
  EXPECT_EQ(reset.reboot_ms, 200);
  EXPECT_EQ(reset.request_loss, 0.0) << "what the reset does not say is as at a start without it";
  EXPECT_EQ(reset.port, 50001);
  EXPECT_EQ(reset.log_path, "/tmp/x.jsonl");
  EXPECT_EQ(reset.reset_from, "/tmp/r");
  // Apart from the first, each text repeats the running count of 3, so that it is refused for its
  // second line and not for a wrong number of devices.
  const char* refused[] = {"-n 2\n", "-n 3\n--port 50002\n", "-n 3\n--log /tmp/y\n", "-n 3\n--lan\n",
                           "-n 3\n--set 7:mute=3\n", "-n 3\n--help\n", "-n 3\nstray\n"};
  for (const char* text : refused) {
    Options options;
    // The string is shared by all rounds; without clearing it, a message left from an earlier text
    // would satisfy the check below.
    error.clear();
    EXPECT_FALSE(emulator::ParseResetOptions(text, running, &options, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Takes int so that the tables can hold plain numbers. Each must lie in 0 to 255, as the
// conversion to a byte drops higher bits without a word.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) { return std::vector<uint8_t>(values.begin(), values.end()); }

// Taking the array by reference keeps its length N, so a comparison covers the whole field and
// also fails when the sizes differ.
template <size_t N>
std::vector<uint8_t> Bytes(const uint8_t (&array)[N]) {
  return std::vector<uint8_t>(array, array + N);
}

// Device k adds k to each number of device 0 with carry, so that thousands of devices stay distinct.
TEST(EmulatorOptions, DeviceKAddsKWithCarry) {
  struct Case {
    std::vector<std::string> args;
    size_t k;
    std::vector<uint8_t> mac, token, ip, uid_tail;  // uid_tail: its last two bytes
    std::string alias;
  };
  const Case cases[] = {
      {{"-n", "4096"}, 0, Bytes({2, 0x77, 0, 0, 0, 1}), Bytes({0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0}), Bytes({10, 77, 0, 2}),
       Bytes({0x0a, 0x0b}), "读卡器"},
      {{"-n", "4096"}, 300, Bytes({2, 0x77, 0, 0, 1, 0x2d}), Bytes({0xa1, 0xb2, 0xc3, 0xd4, 0xe7, 0x1c}),
       Bytes({10, 77, 1, 46}), Bytes({0x0b, 0x37}), "读卡器-300"},
      {{"-n", "4096"}, 4095, Bytes({2, 0x77, 0, 0, 0x10, 0}), Bytes({0xa1, 0xb2, 0xc3, 0xd4, 0xf5, 0xef}),
       Bytes({10, 77, 16, 1}), Bytes({0x1a, 0x0a}), "读卡器-4095"},
      // A carry that runs through several bytes; a token past its highest value starts again at zero.
      {{"-n", "3", "--mac", "02:77:00:ff:ff:ff", "--ip", "10.0.255.255", "--token", "ffffffffffff", "--alias", "X"},
       2, Bytes({2, 0x77, 1, 0, 0, 1}), Bytes({0, 0, 0, 0, 0, 1}), Bytes({10, 1, 0, 1}), Bytes({0x0a, 0x0d}), "X-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), 0) << error;
    const emulator::DeviceIdentity& id = options.devices.at(c.k).identity;
    EXPECT_EQ(Bytes(id.mac), c.mac);
    EXPECT_EQ(Bytes(id.token), c.token);
    EXPECT_EQ(Bytes(id.ip), c.ip);
    EXPECT_EQ(std::vector<uint8_t>(id.uid + 10, id.uid + 12), c.uid_tail);
    // Both sides go through the same conversion, so this checks the suffix only; the encoded bytes
    // are pinned in TextIsSentInGb18030.
    EXPECT_EQ(id.alias, emulator::ToDeviceText(c.alias));
  }
}

// What --firmware-version and a device's version= say is the version as the tool shows it: the
// device's first byte plus one.
TEST(EmulatorOptions, VersionIsTheOneTheToolShows) {
  struct Case {
    std::vector<std::string> args;
    std::vector<uint8_t> bytes;  // empty: refused
  };
  // The first number runs from 1 to 256 and is stored less one, the second from 0 to 255 and is
  // stored as it is. So 2.7 gives 1, 7, while 0.5 would need a first byte of -1 and 257.0 one of
  // 256.
  const Case cases[] = {
      {{}, Bytes({1, 3})},
      {{"--firmware-version", "1.3"}, Bytes({0, 3})},
      {{"--firmware-version", "2.7"}, Bytes({1, 7})},
      {{"--firmware-version", "256.255"}, Bytes({0xFF, 0xFF})},  // the bytes of a device that reports none
      {{"--set", "0:version=1.5"}, Bytes({0, 5})},
      {{"--firmware-version", "0.5"}, {}},
      {{"--firmware-version", "257.0"}, {}},
      {{"--firmware-version", "1.256"}, {}},
      {{"--set", "0:version=0.0"}, {}},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, and the first case has no arguments.
    SCOPED_TRACE(c.args.empty() ? "default" : c.args.back());
    Options options;
    std::string error;
    if (c.bytes.empty()) {
      EXPECT_EQ(Parse(c.args, &options, &error), -1);
      continue;
    }
    ASSERT_EQ(Parse(c.args, &options, &error), 0) << error;
    EXPECT_EQ(Bytes(options.devices[0].identity.version), c.bytes);
  }
}

TEST(EmulatorOptions, TextIsSentInGb18030) {
  EXPECT_EQ(emulator::ToDeviceText("前台"), std::vector<uint8_t>({0xC7, 0xB0, 0xCC, 0xA8}));
  EXPECT_EQ(emulator::ToDeviceText("abc"), std::vector<uint8_t>({'a', 'b', 'c'}));
}

TEST(EmulatorOptions, BadValuesAreRejected) {
  const std::vector<std::vector<std::string>> bad = {
      {"--devices", "0"},         {"--devices", "x"},          {"--mac", "02:00:00"},
      {"--token", "12345"},       {"--ip", "300.1.1.1"},       {"--firmware-version", "1"},
      {"--loss", "1.5"},          {"--duplicate", "-0.1"},     {"--reply", "multicast"},
      {"--port", "70000"},        {"--set", "5:alias=x"},      {"--set", "0:colour=red"},
      {"--set", "0alias=x"},      {"--product-id", std::string(23, 'P')},
      {"--bogus"},                {"stray"},                   {"--delay"},
      {"--spread", "-1"},         {"--spread", "1s"},
      {"--set", "0:store-wrong=colour"}, {"--set", "0:store-wrong=ip,"},
      {"--set", "0:forged-refusal=x"},  {"--set", "0:reboot-ms=-2"},  {"--reset-from", ""},
      {"--reboot-ms", "-1"},      {"--reboot-ms", "2s"},       {"--reboot-ms", "3600001"},
      {"--devices", "4097"},      {"-n", "4096", "--set", "4096:alias=x"},  {"--http-head-ms", "0"},
      // A MAC or an address that would run past its highest value.
      {"-n", "2", "--mac", "ff:ff:ff:ff:ff:ff"},  {"-n", "10", "--ip", "255.255.255.250"},
  };
  for (const auto& args : bad) {
    // Fresh objects for each case, so neither a setting nor a message can carry over from the one
    // before.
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
  // Help has a result of its own, neither success nor error, so a caller can tell it from both. In
  // a reset text the same option is refused.
  EXPECT_EQ(Parse({"--help"}, &options, &error), 1);
}

TEST(EmulatorOptions, LanIsOnlyOnRequest) {
  Options options;
  std::string error;
  // The default is checked before --lan is parsed into the same object; the other way round, a
  // leftover true could be mistaken for the default.
  ASSERT_EQ(Parse({}, &options, &error), 0) << error;
  EXPECT_FALSE(options.lan);
  ASSERT_EQ(Parse({"--lan"}, &options, &error), 0) << error;
  EXPECT_TRUE(options.lan);
  EXPECT_NE(std::string(emulator::UsageText()).find("--lan"), std::string::npos);
}

}  // namespace
