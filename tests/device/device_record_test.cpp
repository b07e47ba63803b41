// SPDX-License-Identifier: GPL-3.0-or-later
// Merging search replies into the device table, and the checks of a new password: no window needed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_record.h"
#include "device/device_engine.h"

namespace {

// Holds the fields of a search reply that the cases vary; MakeReply lays them out as a packet. It
// is copied by value, so a case takes kDevice, changes one field and merges the copy: whatever
// differs in the result then comes from that field.
struct Reply {
  std::uint8_t mac[6];
  std::uint8_t token[6];
  std::uint8_t ip[4];
  std::vector<std::uint8_t> alias;  // GB18030 bytes at 48.., at most 22
  std::uint8_t version[2];
};

// Nothing checks the alias length here, so callers must keep to 22 bytes. A full alias takes bytes
// 48..69, and the version follows at 70 and 71; a longer one would have its tail overwritten by
// the version or run on past it.
NetPacket MakeReply(const Reply& r) {
  NetPacket packet;
  // Zeroing first is what ends a short alias: "reader-1" fills bytes 48..55 and byte 56 stays 0.
  std::memset(&packet, 0, sizeof packet);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&packet);
  std::memcpy(packet.dev_mac, r.mac, 6);
  SetPacketCmd(&packet, 0x84);
  std::memcpy(packet.dev_token, r.token, 6);
  // Rising values A0..AB in bytes 32..43, so a copy that is shifted or too short shows at uid[0]
  // or uid[11].
  for (int i = 0; i < 12; ++i) bytes[32 + i] = static_cast<std::uint8_t>(0xA0 + i);
  std::memcpy(bytes + 44, r.ip, 4);
  std::memcpy(bytes + 48, r.alias.data(), r.alias.size());
  bytes[70] = r.version[0];
  bytes[71] = r.version[1];
  return packet;
}

// The terminating zero is left out; MakeReply's zeroed packet supplies it. ASCII bytes are the
// same in GB18030, so plain names can be written as text.
std::vector<std::uint8_t> Bytes(const char* text) { return {text, text + std::strlen(text)}; }

// The window's table size.
constexpr int ROWS = 256;

class DeviceTableTest : public ::testing::Test {
 protected:
  // Builds a new packet for each call, because DeviceTable::Merge may write into the one it gets.
  // No search number is passed; the shared MAC cases below call the table directly to give one.
  DeviceMerge Merge(const Reply& r) {
    NetPacket packet = MakeReply(r);
    return table.Merge(packet);
  }
  DeviceTable table{ROWS};
  DeviceTable& devices = table;
};

const Reply kDevice{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {1, 2, 3, 4, 5, 6}, {192, 168, 1, 10},
                    Bytes("reader-1"), {0, 5}};

TEST_F(DeviceTableTest, FirstReplyAppendsARecordAndWritesEveryCell) {
  const DeviceMerge merge = Merge(kDevice);
  EXPECT_EQ(merge.index, 0);
  EXPECT_TRUE(merge.added);
  // The mask is compared as a whole, so a missing bit fails as well as an extra one.
  EXPECT_EQ(merge.changed, CELL_MAC | CELL_IP | CELL_ALIAS | CELL_VERSION);
  ASSERT_EQ(table.size(), 1);
  const DeviceRecord& d = devices[0];
  EXPECT_EQ(DeviceMacText(d), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(d.ip, "192.168.1.10");
  EXPECT_EQ(d.alias, "reader-1");
  // Version bytes 0 and 5 read "1.5": the first is shown plus one, the second as it is. Bytes 1
  // and 0 give "2.0" further down.
  EXPECT_EQ(DeviceVersionText(d), "1.5");
  EXPECT_EQ(0, std::memcmp(d.dev_token.data(), kDevice.token, 6));
  EXPECT_EQ(d.uid[0], 0xA0);
  EXPECT_EQ(d.uid[11], 0xAB);
}

TEST_F(DeviceTableTest, UnchangedDeviceWritesNoCell) {
  Merge(kDevice);
  const DeviceMerge again = Merge(kDevice);
  EXPECT_EQ(again.index, 0);
  EXPECT_FALSE(again.added);
  EXPECT_EQ(again.changed, 0u);
  EXPECT_EQ(table.size(), 1);
}

TEST_F(DeviceTableTest, EachChangedFieldRewritesOnlyItsCell) {
  struct Case {
    const char* what;
    void (*change)(Reply&);
    unsigned cell;
  };
  // The token has no cell of its own, so the last case expects an empty mask even though the
  // record does take the new token.
  const Case cases[] = {
      {"ip", [](Reply& r) { r.ip[3] = 77; }, CELL_IP},
      {"alias", [](Reply& r) { r.alias = Bytes("renamed"); }, CELL_ALIAS},
      {"version", [](Reply& r) { r.version[1] = 6; }, CELL_VERSION},
      {"token only", [](Reply& r) { r.token[0] = 0xEE; }, 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty table for each case makes index 0 and size 1 the result of that case alone.
    table.Clear();
    Merge(kDevice);
    Reply changed = kDevice;
    c.change(changed);
    const DeviceMerge merge = Merge(changed);
    EXPECT_EQ(merge.index, 0);
    EXPECT_EQ(merge.changed, c.cell);
    EXPECT_EQ(table.size(), 1);
  }
}

// Only the MAC identifies a device. All six token bytes change, and the last one is read back from
// the record.
TEST_F(DeviceTableTest, SameMacWithAnotherTokenIsTheSameDeviceAndFollowsTheLatestToken) {
  Merge(kDevice);
  Reply other = kDevice;
  std::memset(other.token, 0x99, 6);
  EXPECT_EQ(Merge(other).index, 0);
  EXPECT_EQ(table.size(), 1);
  EXPECT_EQ(devices[0].dev_token[5], 0x99);
}

TEST_F(DeviceTableTest, VersionFfFfLeavesTheCellUnwrittenUntilItChanges) {
  Reply r = kDevice;
  r.version[0] = r.version[1] = 0xFF;
  EXPECT_EQ(Merge(r).changed & CELL_VERSION, 0u);
  r.version[0] = 1;
  r.version[1] = 0;
  // MAC, address and alias already match the record, so the version bit must stand alone.
  EXPECT_EQ(Merge(r).changed, CELL_VERSION);
  EXPECT_EQ(DeviceVersionText(devices[0]), "2.0");
}

// This is the device's first reply, which otherwise sets every bit; a zero at byte 48 keeps the
// alias bit clear.
TEST_F(DeviceTableTest, EmptyAliasLeavesTheAliasCellUnwritten) {
  Reply r = kDevice;
  r.alias.clear();
  EXPECT_EQ(Merge(r).changed & CELL_ALIAS, 0u);
  EXPECT_EQ(devices[0].alias, "");
}

TEST_F(DeviceTableTest, AliasWithoutTerminatorIsCutAtByte68AndVersionStillRead) {
  Reply r = kDevice;
  NetPacket packet = MakeReply(r);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&packet);
  // Writes 'a'..'x' over bytes 48..71, leaving no zero in the alias. Byte 68 gets 'u', byte 69
  // 'v', and the version bytes 'w' and 'x', which are 'a' + 22 and 'a' + 23.
  for (int i = 48; i <= 71; ++i) bytes[i] = static_cast<std::uint8_t>('a' + (i - 48));
  ASSERT_EQ(table.Merge(packet).index, 0);
  EXPECT_EQ(devices[0].alias, "abcdefghijklmnopqrstu");  // bytes 48..68
  EXPECT_EQ(devices[0].version[0], 'a' + 22);
  EXPECT_EQ(devices[0].version[1], 'a' + 23);
  // This byte held 'v' before the call: Merge ends the text inside the caller's packet, so a
  // caller can't expect its packet back unchanged.
  EXPECT_EQ(bytes[69], 0);
}

TEST_F(DeviceTableTest, Gb18030AliasIsShownAsUtf8) {
  Reply r = kDevice;
  r.alias = {0xB1, 0xF0, 0xC3, 0xFB};  // "别名"
  Merge(r);
  EXPECT_EQ(devices[0].alias, "别名");
}

TEST_F(DeviceTableTest, DevicesKeepTheOrderOfTheirFirstAnswer) {
  for (int i = 0; i < 5; ++i) {
    Reply r = kDevice;
    // The last MAC byte falls from 50 to 46 while the index rises, so a table sorted by MAC would
    // fail here. kDevice ends in 0x5E, which is none of these, and so counts as a sixth device.
    r.mac[5] = static_cast<std::uint8_t>(50 - i);
    EXPECT_EQ(Merge(r).index, i);
  }
  EXPECT_EQ(Merge(kDevice).index, 5);  // a sixth MAC goes to the end
  Reply second = kDevice;
  second.mac[5] = 49;
  EXPECT_EQ(Merge(second).index, 1);
}

TEST_F(DeviceTableTest, FullTableIgnoresNewDevicesButUpdatesKnownOnes) {
  for (int i = 0; i < ROWS; ++i) {
    Reply r = kDevice;
    // Runs through 0..255, one distinct MAC for each of the 256 rows, so row i belongs to the
    // device whose fifth byte is i.
    r.mac[4] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(Merge(r).index, i);
  }
  Reply extra = kDevice;
  // Every row has 0 as its first MAC byte, so this device can't match a known one.
  extra.mac[0] = 0xFF;
  const DeviceMerge refused = Merge(extra);
  EXPECT_EQ(refused.index, -1);
  EXPECT_FALSE(refused.added);
  EXPECT_EQ(table.size(), ROWS);
  EXPECT_EQ(table.left_out(), 1u);
  EXPECT_EQ(Merge(extra).index, -1);
  EXPECT_EQ(table.left_out(), 1u) << "one device, however often it answers";

  Reply known = kDevice;
  known.mac[4] = 200;
  known.ip[3] = 250;
  const DeviceMerge update = Merge(known);
  EXPECT_EQ(update.index, 200);
  EXPECT_EQ(update.changed, CELL_IP);
  EXPECT_EQ(devices[200].ip, "192.168.1.250");
}

TEST_F(DeviceTableTest, ReusedRecordStartsFromEmptyTexts) {
  Merge(kDevice);
  table.Clear();  // what "刷新" does
  // Address, alias and version equal those of the cleared record. Had row 0 kept its old texts,
  // their bits would be missing from the mask.
  Reply other = kDevice;
  other.mac[0] = 0x77;
  const DeviceMerge merge = Merge(other);
  EXPECT_EQ(merge.index, 0);
  EXPECT_TRUE(merge.added);
  EXPECT_EQ(merge.changed, CELL_MAC | CELL_IP | CELL_ALIAS | CELL_VERSION);
}

// A table holds what its owner chose; a device the owner keeps is taken however full it is, and
// devices left out are counted until the table is emptied.
TEST(DeviceTableSize, IsTheOwnersChoiceAndKeptDevicesAreNeverLeftOut) {
  for (const int capacity : {1, 4096}) {
    DeviceTable table(capacity);
    Reply kept = kDevice;
    kept.mac[0] = 0x42;
    // Kept before the table fills, and by the same MAC as the reply in kept, which is merged only
    // once there is no room left.
    table.Keep({0x42, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    for (int i = 0; i < capacity + 10; ++i) {
      Reply r = kDevice;
      // The counter is split over two bytes because one would repeat after 256 devices: i = 4105
      // gives 0x10 and 0x09.
      r.mac[3] = static_cast<std::uint8_t>(i >> 8);
      r.mac[4] = static_cast<std::uint8_t>(i);
      NetPacket packet = MakeReply(r);
      EXPECT_EQ(table.Merge(packet).index, i < capacity ? i : -1) << capacity << " " << i;
    }
    EXPECT_EQ(table.size(), capacity);
    EXPECT_EQ(table.left_out(), 10u);
    NetPacket packet = MakeReply(kept);
    const DeviceMerge merge = table.Merge(packet);
    // The kept device gets the row just past the chosen capacity, so an index can equal capacity
    // and size can exceed it.
    EXPECT_EQ(merge.index, capacity);
    EXPECT_TRUE(merge.added);
    EXPECT_EQ(table.Find(table[capacity].mac), capacity);
    table.Clear();
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(table.left_out(), 0u);
  }
}

// Whether answers of one MAC come from two devices, by the search they came in and what they carry;
// and which search last heard the same device twice (a device named by MAC is taken only then).
TEST(DeviceTableSharedMac, TwoDevicesAnsweringByTurnsAreToldFromOneThatChanged) {
  struct Answer {
    std::uint64_t search;
    std::uint8_t token;  // last byte
    std::uint8_t ip;     // last octet
  };
  const struct {
    const char* name;
    std::vector<Answer> answers;
    bool shared;
    std::uint64_t repeat;
    std::vector<std::string> addresses;  // every address of the devices behind it, once shared
  } cases[] = {
      {"another address within one search", {{1, 6, 10}, {1, 6, 11}}, true, 1, {"192.168.1.10", "192.168.1.11"}},
      {"another token within one search", {{1, 6, 10}, {1, 7, 10}}, true, 0, {"192.168.1.10"}},
      {"the same answer twice", {{1, 6, 10}, {1, 6, 10}}, false, 1, {}},
      {"a new address by the next search", {{1, 6, 10}, {2, 6, 11}, {3, 6, 11}}, false, 3, {}},
      {"a new token after a reboot", {{1, 6, 10}, {2, 7, 10}, {3, 7, 10}}, false, 3, {}},
      {"tokens by turns, a search apart", {{1, 6, 10}, {2, 7, 11}, {3, 6, 10}}, true, 0, {"192.168.1.11", "192.168.1.10"}},
      // The second device's answer to search 1, taken in only after search 2 left: nothing says yet
      // that one device answered twice.
      {"another device's late answer to the search before", {{1, 6, 10}, {2, 7, 11}}, false, 0, {}},
      // Three devices behind one MAC: the table's two addresses are the last two, but none is lost.
      {"three devices at three addresses", {{1, 6, 10}, {1, 7, 11}, {1, 8, 12}, {2, 6, 10}},
       true, 0, {"192.168.1.10", "192.168.1.11", "192.168.1.12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTable table(ROWS);
    for (const Answer& answer : c.answers) {
      Reply r = kDevice;
      r.token[5] = answer.token;
      r.ip[3] = answer.ip;
      NetPacket packet = MakeReply(r);
      const DeviceMerge merge = table.Merge(packet, answer.search);
      // The engine notes the search an answer came in once it is merged.
      table[merge.index].last_answer_search = answer.search;
    }
    ASSERT_EQ(table.size(), 1);
    EXPECT_EQ(table[0].shared_mac, c.shared);
    EXPECT_EQ(table[0].repeat_answer_search, c.repeat);
    EXPECT_EQ(table[0].shared_ips, c.addresses);
  }
}

TEST(NewPassword, ChecksInTheirOrder) {
  constexpr NewPasswordCheck ok = NewPasswordCheck::OK;
  constexpr NewPasswordCheck mismatch = NewPasswordCheck::MISMATCH;
  constexpr NewPasswordCheck too_long = NewPasswordCheck::TOO_LONG;
  struct Case {
    std::string a, b;
    NewPasswordCheck expected;
  };
  // The limit is 15 bytes, not characters: six characters of three bytes each make 18 and are too
  // long.
  const Case cases[] = {
      {"", "", ok},                                         // empty password is sent
      {"secret", "secret", ok},
      {"secret", "secreT", mismatch},                       // same length, one character differs
      {"secret", "secret1", mismatch},                      // lengths differ
      {"", "x", mismatch},
      {"123456789012345", "123456789012345", ok},           // 15 bytes
      {"1234567890123456", "1234567890123456", too_long},   // 16 bytes
      {"1234567890123456", "1234567890123457", mismatch},   // equality before length
      {"密码密码密", "密码密码密", ok},                      // 5 characters, 15 UTF-8 bytes
      {"密码密码密码", "密码密码密码", too_long},            // 6 characters, 18 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(CheckNewPassword(c.a, c.b), c.expected);
  }
}

}  // namespace
