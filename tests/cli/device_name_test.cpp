// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/device_name.h"

#include <gtest/gtest.h>

namespace {

struct MacCase {
  const char* text;
  bool valid;
};

class MacForms : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacForms, ParsesTheThreeFormsInAnyCaseOnly) {
  const MacCase& c = GetParam();
  MacAddress mac{};
  ASSERT_EQ(ParseMac(c.text, &mac), c.valid) << c.text;
  if (c.valid) {
    EXPECT_EQ(mac, (MacAddress{0x02, 0x77, 0xAB, 0x00, 0xcd, 0x01})) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, MacForms,
    ::testing::Values(MacCase{"02:77:AB:00:CD:01", true}, MacCase{"02:77:ab:00:cd:01", true},
                      MacCase{"02-77-Ab-00-cD-01", true}, MacCase{"0277ab00cd01", true},
                      MacCase{"02:77-ab:00:cd:01", false},   // separators mixed
                      MacCase{"02:77:ab:00:cd", false},      // five groups
                      MacCase{"02:77:ab:00:cd:0g", false},   // not hexadecimal
                      MacCase{"0277ab00cd011", false},       // thirteen digits
                      MacCase{"02.77.ab.00.cd.01", false},   // another separator
                      MacCase{"2:77:ab:00:cd:01:", false},   // groups of one digit
                      MacCase{"", false}));

struct AddressCase {
  const char* text;
  bool valid;
  const char* error_part;  // a piece of the message when invalid
};

class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, AcceptsFourOctetsUpTo255AndSaysWhatIsWrong) {
  const AddressCase& c = GetParam();
  Ipv4Address ip{};
  std::string error;
  ASSERT_EQ(ParseIpv4(c.text, &ip, &error), c.valid) << c.text;
  if (!c.valid) {
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Addresses,
    ::testing::Values(AddressCase{"10.77.0.255", true, ""}, AddressCase{"0.0.0.0", true, ""},
                      AddressCase{"10.77.0.256", false, "octet 4 (256) is above 255"},
                      AddressCase{"300.1.1.1", false, "octet 1 (300) is above 255"},
                      AddressCase{"10.77.0", false, "not an IPv4 address"},
                      AddressCase{"10.77.0.1.5", false, "not an IPv4 address"},
                      AddressCase{"10..0.1", false, "not an IPv4 address"},
                      AddressCase{" 10.77.0.1", false, "not an IPv4 address"},
                      AddressCase{"10.77.0.1x", false, "not an IPv4 address"},
                      AddressCase{"1.2.3.00004", false, "not an IPv4 address"},
                      AddressCase{"-1.2.3.4", false, "not an IPv4 address"}));

TEST(DeviceNames, AMacIsAMacAndADottedTextAnAddress) {
  DeviceName name;
  std::string error;
  ASSERT_TRUE(ParseDeviceName("027700000001", &name, &error));
  EXPECT_EQ(name.kind, DeviceName::MAC);
  ASSERT_TRUE(ParseDeviceName("10.77.0.2", &name, &error));
  EXPECT_EQ(name.kind, DeviceName::IP);
  EXPECT_EQ(name.ip, (Ipv4Address{10, 77, 0, 2}));
}

TEST(DeviceNames, TheMessageFitsWhatWasMeant) {
  DeviceName name;
  std::string error;
  EXPECT_FALSE(ParseDeviceName("10.77.0.999", &name, &error));
  EXPECT_NE(error.find("octet 4 (999)"), std::string::npos) << error;
  EXPECT_FALSE(ParseDeviceName("reader-1", &name, &error));
  EXPECT_NE(error.find("MAC"), std::string::npos) << error;
}

TEST(DeviceNames, TextsAreUpperCaseColonsAndDottedDecimal) {
  EXPECT_EQ(MacText(MacAddress{0x02, 0x77, 0xab, 0, 0, 0x0f}), "02:77:AB:00:00:0F");
  EXPECT_EQ(Ipv4Text(Ipv4Address{192, 168, 1, 10}), "192.168.1.10");
  EXPECT_EQ(Ipv4Value(Ipv4Address{192, 168, 1, 10}), 0xC0A8010Au);
}

}  // namespace
