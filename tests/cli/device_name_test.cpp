// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/device_name.h"

#include <gtest/gtest.h>

namespace {

// Hands texts to ParseDeviceName and checks two results: the kind it sets, MAC for twelve hex
// digits without separators and IP for a dotted quad, and the message it leaves when it returns
// false. Messages are matched by a fragment only, so the words around it may change.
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

TEST(DeviceNames, AnAddressThatIsNoneSaysWhatIsWrong) {
  DeviceName name;
  std::string error;
  for (const auto& [text, part] : {std::pair<const char*, const char*>{"10.77.0.256", "octet 4 (256) is above 255"},
                                   {"300.1.1.1", "octet 1 (300) is above 255"},
                                   {"10.77.0", "not an IPv4 address"},
                                   {"10..0.1", "not an IPv4 address"}}) {
    EXPECT_FALSE(ParseDeviceName(text, &name, &error));
    EXPECT_NE(error.find(part), std::string::npos) << error;
  }
}

}  // namespace
