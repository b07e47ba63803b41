// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/config_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The form as it stands after start-up.
ConfigFormValues DefaultForm() {
  // Most tests start from this form and change the one member they are about.
  // DefaultFormEncodesToTheKnownBytes spells these values out as bytes, so a change here needs the
  // same change there.
  ConfigFormValues form;
  form.alias = "USB-TO-ETHNET";
  const uint8_t device_ip[4] = {192, 168, 1, 10};
  const uint8_t netmask[4] = {255, 255, 255, 0};
  const uint8_t gateway[4] = {192, 168, 1, 1};
  const uint8_t target_ip[4] = {192, 168, 1, 5};
  std::memcpy(form.device_ip, device_ip, 4);
  std::memcpy(form.netmask, netmask, 4);
  std::memcpy(form.gateway, gateway, 4);
  std::memcpy(form.target_ip, target_ip, 4);
  form.service_port = "80";
  form.target_port = "1001";
  form.work_mode = 1;
  return form;
}

ConfigBlock Encode(const ConfigFormValues& form) {
  ConfigBlock block;
  // The encoder does not touch the bytes after the last field, so they must be cleared before the
  // call or the comparisons would read leftovers.
  std::memset(&block, 0, sizeof block);
  EncodeConfigBlock(form, block);
  return block;
}

std::vector<uint8_t> Bytes(const ConfigBlock& block) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&block);
  return std::vector<uint8_t>(p, p + sizeof block);
}

std::string AliasBytes(const ConfigBlock& block) {
  // The limit of 21 is the size of the field, so an alias without a terminator does not run on
  // into work_mode.
  return std::string(reinterpret_cast<const char*>(block.alias), strnlen(reinterpret_cast<const char*>(block.alias), 21));
}

TEST(ConfigBlockTest, LayoutMatchesTheDevicePayload) {
  // The fields follow each other without padding: 21 alias bytes, one mode byte, then addresses of
  // four bytes and ports of two. The last one ends at 42, where the unused tail begins.
  EXPECT_EQ(offsetof(ConfigBlock, alias), 0u);
  EXPECT_EQ(offsetof(ConfigBlock, work_mode), 21u);
  EXPECT_EQ(offsetof(ConfigBlock, device_ip), 22u);
  EXPECT_EQ(offsetof(ConfigBlock, netmask), 26u);
  EXPECT_EQ(offsetof(ConfigBlock, gateway), 30u);
  EXPECT_EQ(offsetof(ConfigBlock, service_port), 34u);
  EXPECT_EQ(offsetof(ConfigBlock, target_ip), 36u);
  EXPECT_EQ(offsetof(ConfigBlock, target_port), 40u);
}

TEST(ConfigBlockTest, DefaultFormEncodesToTheKnownBytes) {
  std::vector<uint8_t> expected(256, 0);
  const char alias[] = "USB-TO-ETHNET";
  // Copies the 13 letters only; the rest of the alias is already zero.
  std::memcpy(expected.data(), alias, 13);
  // In order: mode 1, device address, netmask, gateway, port 80 as 50 00, target address, and port
  // 1001, which is 0x03E9, as E9 03. Addresses keep their written order, while ports go low byte
  // first.
  const uint8_t tail[] = {0x01, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8,
                          0x01, 0x01, 0x50, 0x00, 0xC0, 0xA8, 0x01, 0x05, 0xE9, 0x03};
  std::memcpy(expected.data() + 21, tail, sizeof tail);
  EXPECT_EQ(Bytes(Encode(DefaultForm())), expected);
}

struct PortCase {
  const char* text;
  uint16_t value;
};

class PortTextTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortTextTest, IsStoredAsLowSixteenBitsOfStrtol) {
  const PortCase& c = GetParam();
  // The parser is checked alone first, then through both port fields, so a failure shows which of
  // the two steps is wrong.
  EXPECT_EQ(ParsePortText(c.text), c.value);

  ConfigFormValues form = DefaultForm();
  form.service_port = c.text;
  form.target_port = c.text;
  ConfigBlock block = Encode(form);
  // Low byte first: 4464 is 0x1170 and is stored as 70 11.
  EXPECT_EQ(block.service_port[0], c.value & 0xFF);
  EXPECT_EQ(block.service_port[1], c.value >> 8);
  EXPECT_EQ(block.target_port[0], c.value & 0xFF);
  EXPECT_EQ(block.target_port[1], c.value >> 8);
}

// Nothing is refused; the number is cut to 16 bits. 70000 - 65536 leaves 4464, and -1 is all ones,
// so 65535. Reading is decimal and stops at the first character that does not fit, so "12ab" gives
// 12 and "0x10" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, PortTextTest,
    ::testing::Values(PortCase{"80", 80}, PortCase{"70000", 4464}, PortCase{"-1", 65535},
                      PortCase{"", 0}, PortCase{"65535", 65535}, PortCase{"65536", 0},
                      PortCase{"  +42", 42}, PortCase{"12ab", 12}, PortCase{"abc", 0},
                      PortCase{"0x10", 0}, PortCase{"-65536", 0},
                      // strtol saturates at LONG_MAX, whose low 16 bits are all ones.
                      PortCase{"99999999999999999999999", 65535}));

struct AliasCase {
  const char* name;
  std::string utf8;
  // Bytes rather than text, since the cut may leave half a character at the end.
  std::string gb18030_kept;
};

class AliasTest : public ::testing::TestWithParam<AliasCase> {};

TEST_P(AliasTest, KeepsAtMostTwentyBytesAndTerminates) {
  const AliasCase& c = GetParam();
  ConfigFormValues form = DefaultForm();
  form.alias = c.utf8;
  ConfigBlock block = Encode(form);
  EXPECT_EQ(AliasBytes(block), c.gb18030_kept);
  // Twenty bytes of text at most, so the last of the 21 is the terminator even when the alias was
  // cut.
  EXPECT_EQ(block.alias[20], 0);
  EXPECT_EQ(block.work_mode, 1) << "the alias must not run into the next field";
}

// "一" is D2 BB in GB18030.
const std::string kYi = "\xE4\xB8\x80";
// Three bytes in UTF-8 but two here, so ten of these characters fill the alias. The limit counts
// encoded bytes, not characters.
const std::string kYiGb = "\xD2\xBB";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ElevenChinese is 22 bytes and is cut to ten whole characters. In CutInsideCharacter, "x" and
// nine characters take 19 bytes, which leaves room for only the D2 of the next one.
INSTANTIATE_TEST_SUITE_P(
    Aliases, AliasTest,
    ::testing::Values(AliasCase{"Empty", "", ""},
                      AliasCase{"TwentyAscii", std::string(20, 'a'), std::string(20, 'a')},
                      AliasCase{"TwentyOneAscii", std::string(21, 'b'), std::string(20, 'b')},
                      AliasCase{"ElevenChinese", Repeat(kYi, 11), Repeat(kYiGb, 10)},
                      // An odd start puts the cut inside the tenth character: its first byte stays.
                      AliasCase{"CutInsideCharacter", "x" + Repeat(kYi, 10),
                                "x" + Repeat(kYiGb, 9) + "\xD2"}),
    [](const ::testing::TestParamInfo<AliasCase>& param_info) { return std::string(param_info.param.name); });

TEST(ConfigBlockTest, NoChosenWorkModeIsSentAsFF) {
  ConfigFormValues form = DefaultForm();
  // -1 stands for no choice, and its low eight bits are 0xFF.
  form.work_mode = -1;
  EXPECT_EQ(Encode(form).work_mode, 0xFF);
}

TEST(ConfigBlockTest, EncodingLeavesTheUnusedTailAsTheCallerZeroedIt) {
  ConfigFormValues form = DefaultForm();
  // Twice the length that fits, so an alias written past its field has a chance to show up.
  form.alias = std::string(40, 'z');
  std::vector<uint8_t> bytes = Bytes(Encode(form));
  for (size_t i = 42; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(ConfigBlockTest, DecodesEveryFieldOfAReply) {
  ConfigBlock block;
  // A filler other than zero shows that the decoder depends on each field's own bytes and not on a
  // cleared block.
  std::memset(&block, 0xEE, sizeof block);
  std::memcpy(block.alias, "\xC9\xE8\xB1\xB8-7", 7);  // "设备-7" in GB18030
  // The text is six bytes long. Filler follows this zero, so the alias must end here and not at
  // the end of the field.
  block.alias[6] = 0;
  block.work_mode = 3;
  const uint8_t device_ip[4] = {10, 0, 0, 7}, netmask[4] = {255, 255, 0, 0};
  const uint8_t gateway[4] = {10, 0, 0, 1}, target_ip[4] = {10, 0, 0, 200};
  std::memcpy(block.device_ip, device_ip, 4);
  std::memcpy(block.netmask, netmask, 4);
  std::memcpy(block.gateway, gateway, 4);
  std::memcpy(block.target_ip, target_ip, 4);
  // Both bytes full must read as 65535, not as a negative number.
  block.service_port[0] = 0xFF;
  block.service_port[1] = 0xFF;
  block.target_port[0] = 0x05;
  block.target_port[1] = 0x00;

  ConfigFormValues form;
  DecodeConfigBlock(block, form);
  EXPECT_EQ(form.alias, "设备-7");
  EXPECT_EQ(form.work_mode, 3);
  EXPECT_EQ(0, std::memcmp(form.device_ip, device_ip, 4));
  EXPECT_EQ(0, std::memcmp(form.netmask, netmask, 4));
  EXPECT_EQ(0, std::memcmp(form.gateway, gateway, 4));
  EXPECT_EQ(0, std::memcmp(form.target_ip, target_ip, 4));
  EXPECT_EQ(form.service_port, "65535");
  EXPECT_EQ(form.target_port, "5");
}

TEST(ConfigBlockTest, AliasFillingAllTwentyOneBytesShowsTheFirstTwenty) {
  ConfigBlock block;
  std::memset(&block, 0, sizeof block);
  std::memset(block.alias, 'q', sizeof block.alias);
  // With 'q' in all 21 bytes and this after them, a search for the terminator would run past the
  // alias unless the decoder sets one first.
  block.work_mode = 'r';  // no zero right after the alias either
  ConfigFormValues form;
  DecodeConfigBlock(block, form);
  EXPECT_EQ(form.alias, std::string(20, 'q'));
  // Decoding writes to the block it is given: this byte was 'q' before the call. A caller that
  // needs the reply's original bytes has to copy them first.
  EXPECT_EQ(block.alias[20], 0);
}

TEST(ConfigBlockTest, WorkModeBeyondTheListIsPassedOnUnchecked) {
  ConfigBlock block;
  std::memset(&block, 0, sizeof block);
  block.work_mode = 0xC8;
  ConfigFormValues form;
  DecodeConfigBlock(block, form);
  // 0xC8 comes out as 200, so whoever uses the mode as a position in a list must check its range.
  EXPECT_EQ(form.work_mode, 200);
}

TEST(ConfigBlockTest, WhatIsSentReadsBackAsTheSameForm) {
  ConfigFormValues sent = DefaultForm();
  // Nine bytes in GB18030, below the limit of twenty; a longer alias would be cut and would not
  // read back the same.
  sent.alias = "门禁-" + Repeat(kYi, 2);
  sent.service_port = "-1";  // shown as 65535 afterwards
  ConfigBlock block = Encode(sent);
  ConfigFormValues shown;
  DecodeConfigBlock(block, shown);
  EXPECT_EQ(shown.alias, sent.alias);
  // Ports come back as the number stored, not as the text typed, so this member alone differs from
  // the form sent.
  EXPECT_EQ(shown.service_port, "65535");
  EXPECT_EQ(shown.target_port, "1001");
  EXPECT_EQ(shown.work_mode, 1);
  EXPECT_EQ(0, std::memcmp(shown.device_ip, sent.device_ip, 4));
  EXPECT_EQ(0, std::memcmp(shown.target_ip, sent.target_ip, 4));
}

}  // namespace
