// SPDX-License-Identifier: GPL-3.0-or-later
// What the device table shows beyond its texts: tooltips, the page address and the CSV export.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "window/device_table.h"
#include "tests/support/device_records.h"

namespace {

using testsupport::Record;

TEST(DeviceTooltip, TheTooltipSaysWhenWhereAndWithWhomTheAddressIsShared) {
  std::vector<DeviceRecord> devices = {Record(1, "10.0.0.5", 10), Record(2, "10.0.0.5", 10)};
  devices[0].last_answer_us = 50'000'000;
  devices[0].interface = 0;
  InterfaceAddress eth;
  eth.name = "eth<0>";  // a name that needs escaping in markup
  eth.address = "10.0.0.1";
  const std::vector<DevicePresence> states = DevicePresences(devices.data(), 2, 10);
  // 12 s after the answer; the local time of day of the answer depends on the zone, so only its form.
  const std::string tip = DeviceTooltip(devices.data(), 0, states[0], {eth}, 62'000'000, 1'700'000'000);
  EXPECT_NE(tip.find("（12 秒前）"), std::string::npos) << tip;
  EXPECT_NE(tip.find("网卡：eth&lt;0&gt; (10.0.0.1)"), std::string::npos) << tip;
  EXPECT_NE(tip.find("IP 与 02:77:00:00:00:02 相同"), std::string::npos) << tip;
  // A record that never answered and has no interface has nothing to say.
  DeviceRecord quiet = Record(3, "10.0.0.9", 0);
  EXPECT_EQ(DeviceTooltip(&quiet, 0, DevicePresence{}, {eth}, 62'000'000, 1'700'000'000), "");
}

TEST(DevicePage, AddressCarriesThePortOnlyWhenItIsKnownAndNotTheDefault) {
  EXPECT_EQ(DevicePageUrl("10.77.0.2", -1), "http://10.77.0.2/");
  EXPECT_EQ(DevicePageUrl("10.77.0.2", 80), "http://10.77.0.2/");
  EXPECT_EQ(DevicePageUrl("10.77.0.2", 8080), "http://10.77.0.2:8080/");
}

TEST(DeviceExport, CsvHasAHeaderAndOneQuotedWhereNeededRowPerDevice) {
  std::vector<DeviceRecord> devices = {Record(1, "10.0.0.5", 1), Record(2, "10.0.0.6", 1), Record(3, "10.0.0.7", 1)};
  devices[0].alias = "读卡器,一楼";
  devices[1].alias = "say \"hi\"";
  devices[2].alias = "bad\xFF";  // raw bytes a failed conversion left behind
  devices[2].version[0] = devices[2].version[1] = 0xFF;
  EXPECT_EQ(DeviceListCsv(devices.data(), 3),
            "alias,IP,MAC,version\r\n"
            "\"读卡器,一楼\",10.0.0.5,02:77:00:00:00:01,2.3\r\n"
            "\"say \"\"hi\"\"\",10.0.0.6,02:77:00:00:00:02,2.3\r\n"
            "bad\\xff,10.0.0.7,02:77:00:00:00:03,\r\n");
  EXPECT_EQ(DeviceListCsv(devices.data(), 0), "alias,IP,MAC,version\r\n");
}

TEST(DeviceExport, AnAliasASpreadsheetWouldRunOrTrimIsGuardedAndQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"@SUM(1)", "'@SUM(1)"},
      {"+1", "'+1"},
      {"-cmd", "'-cmd"},
      {"'quoted", "''quoted"},
      {"\tname\t", "\"'\tname\t\""},
      {"\rname", "\"'\rname\""},
      {" 门 ", "\" 门 \""},
      {"a;b", "\"a;b\""},
  };
  for (const auto& [alias, cell] : cases) {
    std::vector<DeviceRecord> devices = {Record(1, "10.0.0.5", 1)};
    devices[0].alias = alias;
    EXPECT_EQ(DeviceListCsv(devices.data(), 1),
              "alias,IP,MAC,version\r\n" + cell + ",10.0.0.5,02:77:00:00:00:01,2.3\r\n");
  }
}

}  // namespace
