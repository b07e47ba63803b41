// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/guard_rails.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cli/config_fields.h"

namespace {

// Checks what CheckConfigChange objects to when one configuration becomes another. The fixture
// holds the configuration before the change and the other devices known; Check copies the former,
// applies assignments to the copy and passes both on, with SELF as the device's own MAC. The table
// expects one problem or none, and the tests after it cover oddities present beforehand and two
// problems at once.
const MacAddress SELF{0x02, 0x77, 0, 0, 0, 1};
const MacAddress OTHER{0x02, 0x77, 0, 0, 0, 2};

// A device on 10.77.0.2/24 with gateway 10.77.0.1; another device reports 10.77.0.3.
class GuardRails : public ::testing::Test {
 protected:
  GuardRails() {
    Change("ip=10.77.0.2", before_);
    Change("mask=255.255.255.0", before_);
    Change("gateway=10.77.0.1", before_);
    others_.push_back({OTHER, {10, 77, 0, 3}});
  }

  // Returns void because ASSERT macros need that. A failed assertion leaves only this function, so
  // the caller carries on with the block unchanged.
  static void Change(const std::string& assignment, ConfigBlock& block) {
    FieldChange change;
    std::string error;
    ASSERT_TRUE(ParseAssignment(assignment, &change, &error)) << error;
    ApplyChange(change, block);
  }

  std::vector<std::string> Check(const std::vector<std::string>& assignments) {
    // Only the state after the last assignment is judged, so a new ip and a new mask in one row
    // are checked together, whatever their order.
    ConfigBlock after = before_;
    for (const std::string& assignment : assignments) Change(assignment, after);
    return CheckConfigChange(before_, after, SELF, others_);
  }

  ConfigBlock before_{};
  std::vector<KnownDevice> others_;
};

struct RailCase {
  std::vector<std::string> changes;
  const char* problem;  // a piece of the one problem expected, or null for none
};

// Uses WithParamInterface because TestWithParam would bring in a second ::testing::Test base
// beside the one from GuardRails.
class Rails : public GuardRails, public ::testing::WithParamInterface<RailCase> {};

TEST_P(Rails, ObjectOnlyToWhatIsWrong) {
  const RailCase& c = GetParam();
  const std::vector<std::string> problems = Check(c.changes);
  if (c.problem == nullptr) {
    // The streamed problems[0] is evaluated only if the expectation fails, which is when the list
    // has a first element.
    EXPECT_TRUE(problems.empty()) << problems[0];
    return;
  }
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Rails,
    ::testing::Values(
        RailCase{{"ip=10.77.0.20"}, nullptr},
        RailCase{{"ip=10.77.0.3"}, "ip 10.77.0.3 is already reported by 02:77:00:00:00:02"},
        RailCase{{"ip=10.77.0.0"}, "network address of 10.77.0.0/24"},
        RailCase{{"ip=10.77.0.255"}, "broadcast address of 10.77.0.0/24"},
        RailCase{{"mask=255.255.255.252"}, nullptr},                              // .2 in .0/30: a host
        RailCase{{"ip=10.77.0.3", "mask=255.255.255.254", "gateway=10.77.0.2"}, "already reported"},  // /31: no broadcast
        RailCase{{"mask=255.255.255.128", "ip=10.77.0.127"}, "broadcast address of 10.77.0.0/25"},
        RailCase{{"ip=10.77.0.1", "mask=255.255.255.254", "gateway=0.0.0.0"}, nullptr},
        RailCase{{"gateway=10.78.0.1"}, "gateway 10.78.0.1 is outside the device's subnet 10.77.0.0/24"},
        RailCase{{"ip=10.78.0.5"}, "gateway 10.77.0.1 is outside the device's subnet 10.78.0.0/24"},
        RailCase{{"gateway=0.0.0.0"}, nullptr},                                   // no gateway at all
        RailCase{{"mask=255.0.255.0"}, "not contiguous"},
        RailCase{{"mask=255.255.255.255"}, "gateway 10.77.0.1 is outside the device's subnet 10.77.0.2/32"},
        RailCase{{"mask=0.0.0.0"}, nullptr}));

TEST_F(GuardRails, ADeviceMayKeepItsOwnAddress) {
  // The address is listed under the device's own MAC, so comparing addresses alone would wrongly
  // report a conflict.
  others_.push_back({SELF, {10, 77, 0, 20}});
  EXPECT_TRUE(Check({"ip=10.77.0.20"}).empty());
}

TEST_F(GuardRails, ASetUpAlreadyOddStillTakesANewAlias) {
  // Both blocks inherit this gateway, since Check copies before_. Changing the alias and port must
  // not bring up problems in fields left as they were.
  Change("gateway=192.168.9.1", before_);
  others_.push_back({OTHER, {10, 77, 0, 2}});  // another device on our own address already
  EXPECT_TRUE(Check({"alias=door", "port=8080"}).empty());
}

TEST_F(GuardRails, EveryProblemIsNamed) {
  const std::vector<std::string> problems = Check({"ip=10.77.0.3", "gateway=10.99.0.1"});
  EXPECT_EQ(problems.size(), 2u);
}

TEST(MaskContiguity, OnesThenZeros) {
  EXPECT_TRUE(MaskIsContiguous({255, 255, 240, 0}));
  EXPECT_TRUE(MaskIsContiguous({0, 0, 0, 0}));
  EXPECT_TRUE(MaskIsContiguous({255, 255, 255, 255}));
  EXPECT_FALSE(MaskIsContiguous({255, 255, 0, 255}));
  EXPECT_FALSE(MaskIsContiguous({0, 0, 0, 255}));
  // 254 ends in a zero bit, so the 255 after it puts ones behind a zero.
  EXPECT_FALSE(MaskIsContiguous({255, 254, 255, 0}));
}

}  // namespace
