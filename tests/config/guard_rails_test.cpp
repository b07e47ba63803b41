// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/guard_rails.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/config_fields.h"
#include "tests/config/sample_block.h"

namespace {

// Checks what CheckConfigChange reports when a device's configuration block changes. The fixture
// holds the block before the change and the known devices; Check applies "field=value" assignments
// to a copy and passes both blocks on. The table cases expect one problem or none, and the single
// tests cover blocks of zeros, the device's own entry, oddities that were there before, and
// several problems at once. MaskIsContiguous is tested by itself at the end.
const MacAddress SELF{0x02, 0x77, 0, 0, 0, 1};
const MacAddress OTHER{0x02, 0x77, 0, 0, 0, 2};

// ASSERT_TRUE leaves this function alone, so after a refused assignment the test is marked failed
// but the caller goes on, with the block unchanged.
void Assign(const std::string& assignment, ConfigBlock& block) {
  ASSERT_TRUE(ApplyAssignment(assignment, block)) << assignment;
}

// A device on 10.77.0.2/24 with gateway 10.77.0.1; another device reports 10.77.0.3.
class GuardRails : public ::testing::Test {
 protected:
  GuardRails() {
    Assign("ip=10.77.0.2", before_);
    Assign("mask=255.255.255.0", before_);
    Assign("gateway=10.77.0.1", before_);
    others_.push_back({OTHER, {10, 77, 0, 3}});
  }

  // Assignments go onto a copy in the order given, so before_ keeps its values; a test that needs
  // another starting point changes before_ or others_ first.
  std::vector<ConfigProblem> Check(const std::vector<std::string>& assignments) {
    ConfigBlock after = before_;
    for (const std::string& assignment : assignments) Assign(assignment, after);
    return CheckConfigChange(before_, after, SELF, others_);
  }

  // Fields the constructor does not set, such as the target address, start as zeros.
  ConfigBlock before_{};
  std::vector<KnownDevice> others_;
};

constexpr int NONE = -1;

// The kind is an int so that it can hold NONE beside the enumerators. A null subnet skips the
// network check, but the range is compared for every expected problem: a case that leaves it out
// expects AddressRange::NONE.
struct RailCase {
  std::vector<std::string> changes;
  int kind;              // the one problem expected (ConfigProblem::Kind), or NONE
  const char* subnet;    // its network/prefix, where it names one
  AddressRange range = AddressRange::NONE;  // the range it names
};

class Rails : public GuardRails, public ::testing::WithParamInterface<RailCase> {};

TEST_P(Rails, ObjectOnlyToWhatIsWrong) {
  const RailCase& c = GetParam();
  const std::vector<ConfigProblem> problems = Check(c.changes);
  if (c.kind == NONE) {
    // The message is evaluated on failure alone, when the list is not empty, so problems[0] exists
    // then.
    EXPECT_TRUE(problems.empty()) << problems[0].kind;
    return;
  }
  // Guards the index below, and also fails when one mistake is reported under two kinds.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, c.kind);
  if (c.subnet != nullptr) {
    EXPECT_EQ(Ipv4Text(problems[0].network) + "/" + std::to_string(problems[0].prefix), c.subnet);
  }
  if (c.kind == ConfigProblem::ADDRESS_TAKEN) {
    EXPECT_EQ(problems[0].other, OTHER);
  }
  EXPECT_EQ(problems[0].range, c.range);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Rails,
    ::testing::Values(
        RailCase{{"ip=10.77.0.20"}, NONE, nullptr},
        RailCase{{"ip=10.77.0.3"}, ConfigProblem::ADDRESS_TAKEN, nullptr},
        RailCase{{"ip=10.77.0.0"}, ConfigProblem::NETWORK_ADDRESS, "10.77.0.0/24"},
        RailCase{{"ip=10.77.0.255"}, ConfigProblem::BROADCAST_ADDRESS, "10.77.0.0/24"},
        RailCase{{"mask=255.255.255.252"}, NONE, nullptr},  // .2 in .0/30: a host
        // /31: no broadcast address, only the clash.
        RailCase{{"ip=10.77.0.3", "mask=255.255.255.254", "gateway=10.77.0.2"}, ConfigProblem::ADDRESS_TAKEN, nullptr},
        RailCase{{"mask=255.255.255.128", "ip=10.77.0.127"}, ConfigProblem::BROADCAST_ADDRESS, "10.77.0.0/25"},
        RailCase{{"ip=10.77.0.1", "mask=255.255.255.254", "gateway=0.0.0.0"}, NONE, nullptr},
        RailCase{{"gateway=10.78.0.1"}, ConfigProblem::GATEWAY_OUTSIDE, "10.77.0.0/24"},
        RailCase{{"ip=10.78.0.5"}, ConfigProblem::GATEWAY_OUTSIDE, "10.78.0.0/24"},
        RailCase{{"gateway=0.0.0.0"}, NONE, nullptr},  // no gateway at all
        RailCase{{"mask=255.0.255.0"}, ConfigProblem::MASK_NOT_CONTIGUOUS, nullptr},
        RailCase{{"mask=255.255.255.255"}, ConfigProblem::GATEWAY_OUTSIDE, "10.77.0.2/32"},
        // Addresses that are no one host's, for the device, its gateway and its target.
        RailCase{{"ip=127.0.0.5", "gateway=0.0.0.0"}, ConfigProblem::IP_UNUSABLE, nullptr, AddressRange::LOOPBACK},
        RailCase{{"ip=224.0.0.5", "gateway=0.0.0.0"}, ConfigProblem::IP_UNUSABLE, nullptr, AddressRange::MULTICAST},
        RailCase{{"ip=239.255.255.250", "gateway=0.0.0.0"}, ConfigProblem::IP_UNUSABLE, nullptr, AddressRange::MULTICAST},
        RailCase{{"ip=240.0.0.5", "gateway=0.0.0.0"}, ConfigProblem::IP_UNUSABLE, nullptr, AddressRange::RESERVED},
        RailCase{{"ip=0.1.2.3", "gateway=0.0.0.0"}, ConfigProblem::IP_UNUSABLE, nullptr, AddressRange::THIS_NETWORK},
        RailCase{{"ip=255.255.255.255", "gateway=0.0.0.0"}, ConfigProblem::IP_UNUSABLE, nullptr, AddressRange::BROADCAST},
        RailCase{{"ip=126.255.255.254", "mask=255.0.0.0", "gateway=0.0.0.0"}, NONE, nullptr},  // the last below loopback
        RailCase{{"ip=223.255.255.254", "mask=255.255.255.0", "gateway=0.0.0.0"}, NONE, nullptr},  // below multicast
        RailCase{{"mask=0.0.0.0"}, ConfigProblem::MASK_EMPTY, nullptr},
        RailCase{{"gateway=127.0.0.1"}, ConfigProblem::GATEWAY_UNUSABLE, nullptr, AddressRange::LOOPBACK},
        RailCase{{"gateway=224.0.0.1"}, ConfigProblem::GATEWAY_UNUSABLE, nullptr, AddressRange::MULTICAST},
        RailCase{{"gateway=250.1.1.1"}, ConfigProblem::GATEWAY_UNUSABLE, nullptr, AddressRange::RESERVED},
        RailCase{{"gateway=0.0.0.1"}, ConfigProblem::GATEWAY_UNUSABLE, nullptr, AddressRange::THIS_NETWORK},
        RailCase{{"gateway=10.77.0.0"}, ConfigProblem::GATEWAY_NETWORK, "10.77.0.0/24"},
        RailCase{{"gateway=10.77.0.255"}, ConfigProblem::GATEWAY_BROADCAST, "10.77.0.0/24"},
        RailCase{{"gateway=10.77.0.2"}, ConfigProblem::GATEWAY_IS_DEVICE, nullptr},
        RailCase{{"ip=10.77.0.1"}, ConfigProblem::GATEWAY_IS_DEVICE, nullptr},  // moved onto its gateway
        // /31: both addresses are hosts, the other one a gateway.
        RailCase{{"ip=10.77.0.4", "mask=255.255.255.254", "gateway=10.77.0.5"}, NONE, nullptr},
        RailCase{{"target-ip=255.255.255.255"}, ConfigProblem::TARGET_UNUSABLE, nullptr, AddressRange::BROADCAST},
        RailCase{{"target-ip=127.0.0.1"}, ConfigProblem::TARGET_UNUSABLE, nullptr, AddressRange::LOOPBACK},
        RailCase{{"target-ip=239.1.1.1"}, ConfigProblem::TARGET_UNUSABLE, nullptr, AddressRange::MULTICAST},
        RailCase{{"target-ip=0.0.0.0"}, NONE, nullptr},  // unchanged: the devices' "no target"
        RailCase{{"target-ip=10.77.0.9"}, NONE, nullptr},
        RailCase{{"target-ip=192.0.2.7"}, NONE, nullptr}));  // another network: reached through the gateway

// What the window fills its form with, and what the README's examples write, pass: written onto a
// block of zeros, so that every rule is asked.
TEST(GuardRailDefaults, TheWindowsFormAndTheReadmesExamplesPass) {
  const std::vector<std::vector<std::string>> writes{
      {"ip=192.168.1.10", "mask=255.255.255.0", "gateway=192.168.1.1", "target-ip=192.168.1.5"},
      {"ip=10.77.0.2", "mask=255.255.255.0", "gateway=10.77.0.1", "target-ip=0.0.0.0"},
  };
  for (const auto& assignments : writes) {
    ConfigBlock before{};
    ConfigBlock after{};
    for (const std::string& assignment : assignments) Assign(assignment, after);
    EXPECT_TRUE(CheckConfigChange(before, after, SELF, {}).empty()) << assignments[0];
  }
}

// The list of known devices may include the device being changed; an entry with its own MAC is no
// clash.
TEST_F(GuardRails, ADeviceMayKeepItsOwnAddress) {
  others_.push_back({SELF, {10, 77, 0, 20}});
  EXPECT_TRUE(Check({"ip=10.77.0.20"}).empty());
}

TEST_F(GuardRails, ASetUpAlreadyOddStillTakesANewAlias) {
  Assign("gateway=192.168.9.1", before_);
  others_.push_back({OTHER, {10, 77, 0, 2}});  // another device on our own address already
  EXPECT_TRUE(Check({"alias=door", "port=8080"}).empty());
}

TEST_F(GuardRails, EveryProblemIsNamed) {
  const std::vector<ConfigProblem> problems = Check({"ip=10.77.0.3", "gateway=10.99.0.1"});
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].kind, ConfigProblem::GATEWAY_OUTSIDE);
  EXPECT_EQ(problems[1].kind, ConfigProblem::ADDRESS_TAKEN);
}

TEST(MaskContiguity, OnesThenZeros) {
  EXPECT_TRUE(MaskIsContiguous({255, 255, 240, 0}));
  EXPECT_TRUE(MaskIsContiguous({0, 0, 0, 0}));
  EXPECT_TRUE(MaskIsContiguous({255, 255, 255, 255}));
  EXPECT_FALSE(MaskIsContiguous({255, 255, 0, 255}));
  EXPECT_FALSE(MaskIsContiguous({0, 0, 0, 255}));
  EXPECT_FALSE(MaskIsContiguous({255, 254, 255, 0}));
}

}  // namespace
