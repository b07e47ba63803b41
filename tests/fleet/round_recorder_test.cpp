// SPDX-License-Identifier: GPL-3.0-or-later
// The devices every search round finds, into the store: as they answer, with the interface they
// answered on; a device that answers unchanged is not written again within the refresh time, one
// whose answer changed is written at its next round.
#include "fleet/round_recorder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/config_fields.h"
#include "tests/store/store_fixture.h"
#include "tests/support/engine_harness.h"

namespace {

using testsupport::DeviceTestBed;
using testsupport::kPatienceMs;

std::vector<StoredDevice> Inventory(StoreWorker& worker) {
  std::vector<StoredDevice> devices;
  EXPECT_TRUE(worker.Call([&](FleetStore& s) { return s.Inventory(&devices); }).ok());
  return devices;
}

TEST(RoundRecorder, RoundsAreRecordedAndUnchangedAnswersNotRewritten) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "pw"})) << bed.error();
  testsupport::EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  storetest::TempFolder folder;
  StoreWorker worker(folder / "fleet.db", StoreAccess::WRITE);
  RoundRecorder recorder(h.engine, worker);
  ASSERT_TRUE(h.WaitForDevices(2, kPatienceMs));
  recorder.Flush();
  const std::vector<StoredDevice> first = Inventory(worker);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].last.alias, "读卡器");
  EXPECT_EQ(first[1].last.ip, "10.77.0.3");
  EXPECT_EQ(first[0].last.version, "2.3");
  EXPECT_EQ(first[0].last.interface, "tvtool0");

  // Three more rounds, every device answering each as before: nothing is written again.
  const std::uint64_t searched = h.engine.searches_sent();
  ASSERT_TRUE(h.WaitFor([&] { return h.engine.searches_sent() >= searched + 3 && h.engine.device(1).last_answer_search >= searched + 3; },
                        kPatienceMs, 100));
  recorder.Flush();
  const std::vector<StoredDevice> later = Inventory(worker);
  EXPECT_EQ(later[0].last_seen_us, first[0].last_seen_us);
  EXPECT_EQ(later[1].last_seen_us, first[1].last_seen_us);

  // A new alias is written at the round that brings it.
  h.SetPassword("pw");
  ConfigBlock block{};
  std::memcpy(block.alias, "gate", 4);
  block.work_mode = 0;
  const std::uint8_t ip[4] = {10, 77, 0, 2};
  std::memcpy(block.device_ip, ip, 4);
  const std::uint8_t mask[4] = {255, 255, 255, 0};
  std::memcpy(block.netmask, mask, 4);
  StoreConfigPort(block.service_port, 80);
  ASSERT_TRUE(h.Send(0, DeviceRequest::WriteConfig(reinterpret_cast<const std::uint8_t*>(&block))));
  ASSERT_TRUE(h.WaitFor([&] { return h.engine.device(0).alias == "gate"; }, kPatienceMs, 100));
  recorder.Flush();
  const std::vector<StoredDevice> changed = Inventory(worker);
  EXPECT_EQ(changed[0].last.alias, "gate");
  EXPECT_GT(changed[0].last_seen_us, first[0].last_seen_us);
  EXPECT_EQ(changed[1].last_seen_us, first[1].last_seen_us);
}

}  // namespace
