// SPDX-License-Identifier: GPL-3.0-or-later
// What the device table shows beyond its texts: tooltips, the page address and the CSV export.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "fleet/plan.h"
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

// The device list is a plan: a byte-order mark for spreadsheets, a plan's columns, and read back by
// the plan reader every device with the alias and address it reports, so that importing it changes
// nothing.
TEST(DeviceExport, TheListIsAPlanThatReadsBackAsTheDevicesAreWithItsByteOrderMark) {
  std::vector<DeviceRecord> devices = {Record(1, "10.0.0.5", 1), Record(2, "10.0.0.6", 1), Record(3, "10.0.0.7", 1)};
  devices[0].alias = "读卡器,一楼";
  devices[1].alias = "say \"hi\"";
  devices[2].alias = "bad\xFF";  // raw bytes a failed conversion left behind: not text, so its cell stays empty
  devices[2].version[0] = devices[2].version[1] = 0xFF;
  const std::string csv = DeviceListCsv(devices.data(), 3);
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "mac,alias,ip,version\r\n"
            "02:77:00:00:00:01,\"读卡器,一楼\",10.0.0.5,2.3\r\n"
            "02:77:00:00:00:02,\"say \"\"hi\"\"\",10.0.0.6,2.3\r\n"
            "02:77:00:00:00:03,,10.0.0.7,\r\n");
  EXPECT_EQ(DeviceListCsv(devices.data(), 0), "\xEF\xBB\xBFmac,alias,ip,version\r\n");

  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  ASSERT_TRUE(ParsePlan(csv, &rows, &problems)) << problems.size() << " problems, the first of kind "
                                                << (problems.empty() ? -1 : problems[0].kind);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].mac, devices[i].mac);
    ConfigBlock block{};
    for (const FieldChange& change : rows[i].changes) ApplyChange(change, block);
    EXPECT_EQ(FieldText(block, ConfigField::IP), devices[i].ip);
    if (i < 2) EXPECT_EQ(FieldText(block, ConfigField::ALIAS), devices[i].alias);
    // Nothing but the alias and the address: no step, no password.
    EXPECT_EQ(rows[i].changes.size(), i < 2 ? 2u : 1u);
    EXPECT_TRUE(PlannedSteps(rows[i]).empty());
  }
}

// Read back, a guarded alias is the alias again, whatever a spreadsheet would have made of it.
TEST(DeviceExport, AnAliasASpreadsheetWouldRunOrTrimIsGuardedQuotedAndReadBackAsItWas) {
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
    const std::string csv = DeviceListCsv(devices.data(), 1);
    EXPECT_EQ(csv, "\xEF\xBB\xBFmac,alias,ip,version\r\n02:77:00:00:00:01," + cell + ",10.0.0.5,2.3\r\n");
    std::vector<PlanRow> rows;
    std::vector<PlanProblem> problems;
    ASSERT_TRUE(ParsePlan(csv, &rows, &problems)) << alias;
    ConfigBlock block{};
    for (const FieldChange& change : rows[0].changes) ApplyChange(change, block);
    EXPECT_EQ(FieldText(block, ConfigField::ALIAS), alias);
  }
}

}  // namespace
