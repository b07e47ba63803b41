// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/addresses.h"

#include <gtest/gtest.h>

namespace {

// Checks that texts are parsed into MAC and IPv4 addresses, or refused, and that addresses turn
// back into text. Each row of a table becomes one run of a parameterized test, which first
// compares the parser's verdict and then checks either the parsed address or the reported problem.
// A plain test at the end ties octets to 32-bit values.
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
    // All valid rows spell this one address, so a new valid row has to spell it too.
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
  int octet_too_large;  // the octet above 255 (1..4), 0 when the text is no address at all
  unsigned value;       // its value
};

class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, AcceptsFourOctetsUpTo255AndSaysWhatIsWrong) {
  const AddressCase& c = GetParam();
  Ipv4Address ip{};
  Ipv4Problem problem;
  ASSERT_EQ(ParseIpv4(c.text, &ip, &problem), c.valid) << c.text;
  if (c.valid) {
    // The round trip needs an accepted text to be exactly what Ipv4Text prints.
    EXPECT_EQ(Ipv4Text(ip), c.text);
    return;
  }
  EXPECT_EQ(problem.octet_too_large, c.octet_too_large > 0) << c.text;
  EXPECT_EQ(problem.octet, c.octet_too_large) << c.text;
  EXPECT_EQ(problem.value, c.value) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Addresses,
    ::testing::Values(AddressCase{"10.77.0.255", true, 0, 0}, AddressCase{"0.0.0.0", true, 0, 0},
                      AddressCase{"10.77.0.256", false, 4, 256}, AddressCase{"300.1.1.1", false, 1, 300},
                      AddressCase{"10.77.0", false, 0, 0}, AddressCase{"10.77.0.1.5", false, 0, 0},
                      AddressCase{"10..0.1", false, 0, 0}, AddressCase{" 10.77.0.1", false, 0, 0},
                      AddressCase{"10.77.0.1x", false, 0, 0}, AddressCase{"1.2.3.00004", false, 0, 0},
                      AddressCase{"-1.2.3.4", false, 0, 0}));

TEST(Addresses, ValuesAndTextsGoBothWays) {
  // The first octet is the most significant byte: 10, 77, 1, 2 are 0A, 4D, 01, 02.
  EXPECT_EQ(Ipv4Value(Ipv4Address{10, 77, 1, 2}), 0x0A4D0102u);
  EXPECT_EQ(Ipv4FromValue(0x0A4D0102u), (Ipv4Address{10, 77, 1, 2}));
  EXPECT_EQ(MacText(MacAddress{0x02, 0x77, 0xab, 0, 0xcd, 1}), "02:77:AB:00:CD:01");
}

}  // namespace
