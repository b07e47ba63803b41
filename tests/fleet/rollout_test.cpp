// SPDX-License-Identifier: GPL-3.0-or-later
// The batch itself against emulated devices, driven as a front end drives it (the runner polled from
// an owner's loop, its events and the end of each run handed to the rollout): how far a batch goes
// and each row's verdict, the guard against two devices on one address (a swap refused, a chain
// written in its order, a taker held while the holder stays), the reboot slots a device that did not
// come back keeps, a stop between the reads and the writes, and the seam that hears each step before
// anything of it is sent. What reached the devices is read from the emulator's log and state.
#include "fleet/rollout.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "config/config_fields.h"
#include "fleet/fleet_runner.h"
#include "fleet/page_image.h"
#include "net/packet.h"
#include "tests/support/engine_harness.h"

namespace {

using testsupport::DefaultMac;
using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;
using testsupport::EngineHarness;
using testsupport::kPatienceMs;
using testsupport::NowMs;
using Kind = RowVerdict::Kind;

constexpr char kPassword[] = "pw";

// A plan from its CSV text, with "MACk" standing for emulated device k's MAC.
std::vector<PlanRow> Plan(std::string csv) {
  for (int k = 9; k >= 0; --k) {
    const std::string name = "MAC" + std::to_string(k);
    for (std::size_t at = csv.find(name); at != std::string::npos; at = csv.find(name)) {
      csv.replace(at, name.size(), DefaultMac(k));
    }
  }
  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  EXPECT_TRUE(ParsePlan(csv, &rows, &problems)) << csv;
  return rows;
}

int PortOf(const testsupport::EmulatedDeviceState& state) { return state.config[34] | (state.config[35] << 8); }

// What a row ended with, as a test names it.
struct Expected {
  Kind kind;
  FleetStep step = FleetStep::NONE;
};

std::string Describe(const RowVerdict& verdict) {
  return "kind " + std::to_string(static_cast<int>(verdict.kind)) + " step " +
         std::to_string(static_cast<int>(verdict.step)) + " failure " +
         std::to_string(static_cast<int>(verdict.failure)) + " refusal " +
         std::to_string(static_cast<int>(verdict.refusal));
}

// Hears every step the seam reports, with the emulator's log as it stood when a step began.
class StepRecorder : public Rollout::Observer {
 public:
  struct Step {
    std::size_t row;
    FleetStep step;
    bool began;   // StepBegins, else StepEnded
    bool sent_before = false;  // the emulator had a command of this step for the row's device already
  };
  // `proof`: sends a search and returns the emulator's log once it has logged it, so that the log
  // holds everything sent before.
  explicit StepRecorder(std::function<std::vector<EmulatorLogEntry>()> proof = nullptr) : proof_(std::move(proof)) {}

  bool StepBegins(std::size_t index, const RolloutRow& row, FleetStep step) override {
    Step seen{index, step, true};
    if (proof_ && step == FleetStep::CONFIG) {
      // The log is read by one job's thread at a time.
      std::lock_guard<std::mutex> lock(proof_mutex_);
      for (const EmulatorLogEntry& entry : proof_()) {
        seen.sent_before = seen.sent_before || (entry.mac == MacText(row.plan->mac) && entry.cmd == CMD_WRITE_CONFIG);
      }
    }
    Add(seen);
    return true;
  }
  void StepEnded(std::size_t index, const RolloutRow& row, FleetStep step) override {
    Add(Step{index, step, false});
    std::lock_guard<std::mutex> lock(mutex_);
    if (step == FleetStep::READ) read_alias[index] = FieldText(row.before, ConfigField::ALIAS);
    if (step == FleetStep::CONFIG) read_back_port[index] = FieldPort(row.config.readback, ConfigField::PORT);
  }

  std::vector<Step> Of(std::size_t row) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Step> of;
    for (const Step& step : steps_) {
      if (step.row == row) of.push_back(step);
    }
    return of;
  }

  std::map<std::size_t, std::string> read_alias;
  std::map<std::size_t, int> read_back_port;

 private:
  void Add(const Step& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(step);
  }

  std::function<std::vector<EmulatorLogEntry>()> proof_;
  std::mutex proof_mutex_;
  std::mutex mutex_;
  std::vector<Step> steps_;
};

class RolloutTest : public ::testing::Test {
 protected:
  void StartWith(const std::vector<std::string>& args, int devices) {
    bed_ = std::make_unique<DeviceTestBed>();
    ASSERT_TRUE(bed_->Start(args)) << bed_->error();
    ASSERT_TRUE(h.engine.Start());
    ASSERT_TRUE(h.WaitForDevices(devices, kPatienceMs)) << h.engine.device_count();
  }

  // A batch over every device of the table.
  std::unique_ptr<Rollout> Batch(const std::string& csv, RolloutSettings settings,
                                 Rollout::Listener* listener = nullptr, Rollout::Observer* observer = nullptr) {
    RolloutRequest request;
    request.rows = Plan(csv);
    request.password.text() = kPassword;
    request.settings = std::move(settings);
    return std::make_unique<Rollout>(runner, std::move(request), listener, observer);
  }

  // Starts the batch and drives it to its end as a front end's loop does; false if it did not end
  // within the patience (a deadlock guard).
  bool Run(Rollout& rollout) {
    std::vector<int> answering(static_cast<std::size_t>(h.engine.device_count()));
    std::iota(answering.begin(), answering.end(), 0);
    rollout.Start(h.engine, answering);
    const std::int64_t deadline = NowMs() + kPatienceMs;
    while (!rollout.ended()) {
      const bool running = runner.Running();
      if (!runner.Poll([&](const JobEvent& event) { rollout.OnJobEvent(event); }) && running) rollout.OnRunEnded();
      if (rollout.ended()) break;
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      const int next = runner.NextPollMs();
      pollfd watch[2] = {{h.engine.event_fd(), POLLIN, 0}, {runner.wake_fd(), POLLIN, 0}};
      poll(watch, 2, next < 0 ? static_cast<int>(left) : std::min(next, static_cast<int>(left)));
      h.engine.Dispatch(h.Recorder());
    }
    return true;
  }

  void ExpectVerdicts(const Rollout& rollout, const std::vector<Expected>& expected) {
    ASSERT_EQ(rollout.rows().size(), expected.size());
    for (std::size_t r = 0; r < expected.size(); ++r) {
      const RowVerdict verdict = rollout.Verdict(r);
      EXPECT_EQ(verdict.kind, expected[r].kind) << "row " << r << ": " << Describe(verdict);
      EXPECT_EQ(verdict.step, expected[r].step) << "row " << r << ": " << Describe(verdict);
    }
  }

  // Commands (not searches) the devices received, with what came of them.
  std::vector<EmulatorLogEntry> Commands() {
    std::vector<EmulatorLogEntry> commands;
    for (const EmulatorLogEntry& entry : bed_->emulator().Log()) {
      if (entry.cmd >= 0 && entry.cmd != CMD_SEARCH) commands.push_back(entry);
    }
    return commands;
  }
  int CountOutcome(const std::string& outcome) {
    int count = 0;
    for (const EmulatorLogEntry& entry : Commands()) count += entry.outcome == outcome;
    return count;
  }
  // The most devices down at once, counting the emulator's down and up lines in log order.
  int MostDown() {
    int down = 0;
    int most = 0;
    for (const EmulatorLogEntry& entry : bed_->emulator().Log()) {
      down += entry.event == "down" ? 1 : entry.event == "up" ? -1 : 0;
      most = std::max(most, down);
    }
    return most;
  }
  // Sequence numbers of the lines that satisfy `match`, in log order.
  std::vector<long> SeqsOf(const std::function<bool(const EmulatorLogEntry&)>& match) {
    std::vector<long> seqs;
    for (const EmulatorLogEntry& entry : bed_->emulator().Log()) {
      if (match(entry)) seqs.push_back(entry.seq);
    }
    return seqs;
  }
  // The emulator's log once it has logged a search sent now: everything sent before is in it.
  std::vector<EmulatorLogEntry> ProvenLog() {
    const long last = testsupport::LatestSeq(bed_->emulator());
    h.engine.Search();
    EXPECT_TRUE(bed_->emulator().WaitForLog([&](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH && e.seq > last; },
                                            std::chrono::milliseconds(kPatienceMs), nullptr));
    return bed_->emulator().Log();
  }

  std::unique_ptr<DeviceTestBed> bed_;
  EngineHarness h;
  FleetRunner runner{h.engine};
};

// One batch of the table below: its devices, its plan and what it is asked, how far it goes, how
// each row ends and how many configurations reached a device.
struct BatchCase {
  const char* name;
  std::vector<std::string> emulator;
  int devices;  // records the table holds once every device answered
  const char* plan;
  RolloutGoal goal;
  bool image;
  RolloutEnd end;
  std::vector<Expected> rows;
  int configs_written;
};

class RolloutEnds : public RolloutTest, public ::testing::WithParamInterface<BatchCase> {};

// How far a batch goes decides what the rows that passed end as; each row ends with the first check
// it does not pass, and only rows that were written reached their devices' configuration.
TEST_P(RolloutEnds, EachRowEndsWithTheFirstCheckItFails) {
  const BatchCase& c = GetParam();
  StartWith(c.emulator, c.devices);
  if (c.devices < std::stoi(c.emulator[1])) {
    // Both answers to one search are in: the table knows the MAC is shared.
    ASSERT_TRUE(h.WaitFor([&] { return h.engine.device(0).shared_mac; }, kPatienceMs, 250));
  }
  RolloutSettings settings;
  settings.goal = c.goal;
  if (c.image) {
    PageImageResult result;
    const std::uint8_t page[] = "<p>page</p>";
    settings.image = BuildPageImage(page, sizeof page - 1, &result);
  } else {
    settings.image_result = PAGE_IMAGE_TOO_LARGE;
  }
  auto rollout = Batch(c.plan, settings);
  ASSERT_TRUE(Run(*rollout));
  EXPECT_EQ(rollout->end(), c.end);
  ExpectVerdicts(*rollout, c.rows);
  // Nothing at all is sent when the plan itself is refused.
  if (c.end == RolloutEnd::REFUSED && c.rows[0].kind == Kind::REFUSED) EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(CountOutcome("config-written"), c.configs_written);
  if (c.rows[0].kind == Kind::DONE) {
    EXPECT_EQ(PortOf(bed_->emulator().ReadState(0)), 8080);
    EXPECT_EQ(rollout->rows()[0].acknowledged, std::vector<FleetStep>{FleetStep::CONFIG});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, RolloutEnds,
    ::testing::Values(
        BatchCase{"WrittenWithAWrongPasswordADeviceNotFoundAndAReadBackThatDiffers",
                  {"--devices", "3", "--password", kPassword, "--set", "1:password=other", "--set",
                   "2:store-wrong=port"},
                  3, "mac,port\nMAC0,8080\nMAC1,8080\n02:77:00:00:00:99,8080\nMAC2,8080\n", RolloutGoal::WRITE, true,
                  RolloutEnd::WRITTEN,
                  {{Kind::DONE}, {Kind::WRONG_PASSWORD, FleetStep::READ}, {Kind::NOT_FOUND}, {Kind::FAILED, FleetStep::CONFIG}},
                  2},
        BatchCase{"AGuardRailHoldsEveryRowBack", {"--devices", "2", "--password", kPassword}, 2,
                  "mac,port,gateway\nMAC0,8080,\nMAC1,,10.99.0.1\n", RolloutGoal::WRITE, true, RolloutEnd::REFUSED,
                  {{Kind::READY}, {Kind::REFUSED}}, 0},
        BatchCase{"ADryRunWritesNothing", {"--devices", "2", "--password", kPassword}, 2,
                  "mac,port\nMAC0,8080\nMAC1,8081\n", RolloutGoal::DRY_RUN, true, RolloutEnd::PREVIEWED,
                  {{Kind::READY}, {Kind::READY}}, 0},
        BatchCase{"TwoRowsTakingOneAddressAreRefusedBeforeAnyRead", {"--devices", "3", "--password", kPassword}, 3,
                  "mac,ip\nMAC0,10.77.0.40\nMAC1,10.77.0.40\nMAC2,10.77.0.41\n", RolloutGoal::WRITE, true,
                  RolloutEnd::REFUSED, {{Kind::REFUSED}, {Kind::REFUSED}, {Kind::NOT_STARTED}}, 0},
        BatchCase{"FilesWithoutAnImageAreRefusedBeforeAnyRead", {"--devices", "2", "--password", kPassword}, 2,
                  "mac,port,write-files\nMAC0,8080,yes\nMAC1,8080,\n", RolloutGoal::WRITE, false, RolloutEnd::REFUSED,
                  {{Kind::REFUSED}, {Kind::NOT_STARTED}}, 0},
        BatchCase{"AMacTwoDevicesAnswerWithIsSentNothing",
                  {"--devices", "2", "--password", kPassword, "--set", "1:mac=02:77:00:00:00:01"}, 1,
                  "mac,port\nMAC0,8080\n", RolloutGoal::WRITE, true, RolloutEnd::WRITTEN, {{Kind::SHARED_MAC}}, 0}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// Two devices swapping addresses would share one on the way: both are refused. A chain goes in its
// order, the row that takes an address after the row that gives it up; and a row whose holder did
// not move is held, never written.
TEST_F(RolloutTest, NoTwoDevicesEverAnswerAtOneAddress) {
  StartWith({"--devices", "3", "--password", kPassword, "--set", "2:refuse=1"}, 3);
  RolloutSettings settings;
  settings.parallel = 3;
  {
    SCOPED_TRACE("a swap");
    auto swap = Batch("mac,ip\nMAC0,10.77.0.3\nMAC1,10.77.0.2\n", settings);
    ASSERT_TRUE(Run(*swap));
    EXPECT_EQ(swap->end(), RolloutEnd::REFUSED);
    ExpectVerdicts(*swap, {{Kind::REFUSED}, {Kind::REFUSED}});
    EXPECT_EQ(swap->rows()[0].problems[0].kind, ConfigProblem::ADDRESS_TAKEN);
    EXPECT_EQ(CountOutcome("config-written"), 0);
  }
  // Row 0 takes device 0's address: it is written once device 0 has moved away.
  auto chain = Batch("mac,ip\nMAC1,10.77.0.2\nMAC0,10.77.0.40\n", settings);
  ASSERT_TRUE(Run(*chain));
  EXPECT_EQ(chain->end(), RolloutEnd::WRITTEN);
  ExpectVerdicts(*chain, {{Kind::DONE}, {Kind::DONE}});
  std::vector<std::string> written;
  for (const EmulatorLogEntry& entry : Commands()) {
    if (entry.outcome == "config-written") written.push_back(entry.mac);
  }
  EXPECT_EQ(written, (std::vector<std::string>{DefaultMac(0), DefaultMac(1)}));

  // Device 1 is at 10.77.0.2 now and device 0 at 10.77.0.40; device 2 refuses every write.
  auto held = Batch("mac,ip\nMAC2,10.77.0.60\nMAC0,10.77.0.4\n", settings);
  ASSERT_TRUE(Run(*held));
  ExpectVerdicts(*held, {{Kind::WRONG_PASSWORD, FleetStep::CONFIG}, {Kind::HELD, FleetStep::CONFIG}});
  EXPECT_EQ(held->rows()[1].held, RolloutRow::Held::ADDRESS_STILL_HELD);
  EXPECT_EQ(held->rows()[1].holder, held->rows()[0].plan->mac);
  EXPECT_EQ(CountOutcome("config-written"), 2) << "the held row reached its device";
}

// Every address of a MAC that several devices answer with is taken: a row moving another device to
// any of them is refused, in a dry run as in a rollout. The table shows two of the three.
TEST_F(RolloutTest, AnAddressAnyDeviceBehindASharedMacReportsIsTaken) {
  StartWith({"--devices", "4", "--password", kPassword, "--set", "1:mac=" + DefaultMac(0), "--set",
             "2:mac=" + DefaultMac(0)},
            2);
  ASSERT_TRUE(h.WaitFor([&] { return h.engine.device(0).shared_ips.size() == 3; }, kPatienceMs, 250));
  for (const char* ip : {"10.77.0.2", "10.77.0.3", "10.77.0.4"}) {
    SCOPED_TRACE(ip);
    RolloutSettings settings;
    settings.goal = RolloutGoal::DRY_RUN;
    auto rollout = Batch(std::string("mac,ip\nMAC3,") + ip + "\n", settings);
    ASSERT_TRUE(Run(*rollout));
    ExpectVerdicts(*rollout, {{Kind::REFUSED}});
    ASSERT_EQ(rollout->rows()[0].problems.size(), 1u);
    EXPECT_EQ(rollout->rows()[0].problems[0].kind, ConfigProblem::ADDRESS_TAKEN);
    EXPECT_EQ(MacText(rollout->rows()[0].problems[0].other), DefaultMac(0));
  }
}

// Two devices give up one address and a third takes it: the taker waits for both, and is not written
// when one of them did not move (here it refuses the write).
TEST_F(RolloutTest, ARowTakingAnAddressTwoDevicesGiveUpWaitsForBoth) {
  StartWith({"--devices", "3", "--password", kPassword, "--set", "1:ip=10.77.0.2", "--set", "0:refuse=1"}, 3);
  RolloutSettings settings;
  settings.parallel = 3;
  auto rollout = Batch("mac,ip\nMAC0,10.77.0.40\nMAC1,10.77.0.41\nMAC2,10.77.0.2\n", settings);
  ASSERT_TRUE(Run(*rollout));
  ExpectVerdicts(*rollout, {{Kind::WRONG_PASSWORD, FleetStep::CONFIG}, {Kind::DONE}, {Kind::HELD, FleetStep::CONFIG}});
  EXPECT_EQ(MacText(rollout->rows()[2].holder), DefaultMac(0));
  EXPECT_EQ(bed_->emulator().ReadState(2).status.at("ip"), "10.77.0.4") << "written beside the device that stayed";
}

// A device that takes its new address only when it reboots has not moved once its write is
// acknowledged: the row that takes its old address waits until it is seen at its new one (back from
// its reboot), and without a reboot is never written.
TEST_F(RolloutTest, ARowTakingTheAddressOfADeviceThatMovesOnlyAtItsRebootWaitsUntilItIsSeenElsewhere) {
  StartWith({"--devices", "2", "--password", kPassword, "--reboot-ms", "300", "--set", "0:address-at-reboot=1"}, 2);
  RolloutSettings settings;
  settings.parallel = 2;
  settings.search_ms = 600;
  {
    SCOPED_TRACE("rebooted");
    auto rollout = Batch("mac,ip,reboot\nMAC0,10.77.0.40,yes\nMAC1,10.77.0.2,\n", settings);
    ASSERT_TRUE(Run(*rollout));
    ExpectVerdicts(*rollout, {{Kind::DONE}, {Kind::DONE}});
    const std::vector<long> back = SeqsOf([](const EmulatorLogEntry& e) { return e.event == "up" && e.device == 0; });
    const std::vector<long> taken =
        SeqsOf([](const EmulatorLogEntry& e) { return e.outcome == "config-written" && e.device == 1; });
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_LT(back[0], taken[0]) << "10.77.0.2 was written while device 0 still answered there";
  }
  {
    SCOPED_TRACE("not rebooted");
    // Device 0 is at 10.77.0.40 now, and device 1 at 10.77.0.2.
    auto rollout = Batch("mac,ip\nMAC0,10.77.0.60\nMAC1,10.77.0.40\n", settings);
    ASSERT_TRUE(Run(*rollout));
    EXPECT_EQ(rollout->end(), RolloutEnd::WRITTEN);
    EXPECT_EQ(rollout->Verdict(0).kind, Kind::DONE);
    EXPECT_TRUE(rollout->Verdict(0).new_address_unseen) << "device 0 takes 10.77.0.60 only at its reboot";
    EXPECT_EQ(rollout->Verdict(1).kind, Kind::HELD);
    EXPECT_EQ(rollout->rows()[1].held, RolloutRow::Held::ADDRESS_STILL_HELD);
    EXPECT_EQ(bed_->emulator().ReadState(0).status.at("ip"), "10.77.0.40");
    EXPECT_EQ(bed_->emulator().ReadState(1).status.at("ip"), "10.77.0.2");
  }
}

// A reboot whose acknowledgement never came (lost, or a refusal any host could have forged) may have
// been carried out: its device is watched for until it answers again, and keeps its slot meanwhile,
// so that with one slot no two devices are ever down at once; the row says it may have rebooted.
TEST_F(RolloutTest, ARebootWithoutAnAcknowledgementKeepsItsSlotUntilTheDeviceAnswersAgain) {
  StartWith({"--devices", "3", "--password", kPassword, "--reboot-ms", "1200", "--set", "0:mute=3", "--set",
             "1:forged-refusal=3"},
            3);
  RolloutSettings settings;
  settings.parallel = 1;
  settings.command_ms = 400;
  settings.reboot_timeout_ms = kPatienceMs;
  auto rollout = Batch("mac,reboot\nMAC0,yes\nMAC1,yes\nMAC2,yes\n", settings);
  ASSERT_TRUE(Run(*rollout));
  ExpectVerdicts(*rollout, {{Kind::FAILED, FleetStep::REBOOT}, {Kind::WRONG_PASSWORD, FleetStep::REBOOT}, {Kind::DONE}});
  for (std::size_t row : {0u, 1u}) {
    SCOPED_TRACE(row);
    const RolloutRow& r = rollout->rows()[row];
    EXPECT_TRUE(r.reboot.possibly_sent());
    EXPECT_TRUE(rollout->Verdict(row).possibly_rebooted);
    EXPECT_EQ(r.reboot.back, AwaitEnd::ANSWERED);
    EXPECT_GE(r.reboot.gone_seconds, 1.2);
  }
  EXPECT_EQ(CountOutcome("reboot"), 3);
  EXPECT_EQ(MostDown(), 1);
}

// A device that does not come back from its reboot keeps its slot: no further reboot starts, and when
// forced the next row waits its whole reboot time for a slot and is held. Held steps never begin. So
// does a device whose reboot was sent but not acknowledged, and which does not answer again.
struct NotBackCase {
  const char* name;
  std::vector<std::string> fault;  // of device 0
  Expected first;
};

void PrintTo(const NotBackCase& c, std::ostream* out) { *out << c.name; }

class NotBack : public RolloutTest, public ::testing::WithParamInterface<NotBackCase> {};

TEST_P(NotBack, ADeviceNotBackKeepsItsRebootSlot) {
  // Down for ten minutes: no wait of these sees them back.
  std::vector<std::string> args = {"--devices", "3", "--password", kPassword, "--reboot-ms", "600000"};
  args.insert(args.end(), GetParam().fault.begin(), GetParam().fault.end());
  StartWith(args, 3);
  RolloutSettings settings;
  settings.parallel = 1;
  settings.command_ms = 300;
  settings.reboot_timeout_ms = 1500;
  StepRecorder steps;
  auto stopped = Batch("mac,reboot\nMAC0,yes\nMAC1,yes\nMAC2,yes\n", settings, nullptr, &steps);
  ASSERT_TRUE(Run(*stopped));
  ExpectVerdicts(*stopped, {GetParam().first, {Kind::HELD, FleetStep::REBOOT}, {Kind::HELD, FleetStep::REBOOT}});
  EXPECT_EQ(stopped->rows()[1].held, RolloutRow::Held::REBOOTS_STOPPED);
  EXPECT_EQ(CountOutcome("reboot"), 1);
  for (std::size_t row : {1u, 2u}) {
    for (const StepRecorder::Step& step : steps.Of(row)) EXPECT_NE(step.step, FleetStep::REBOOT) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reboots, NotBack,
    ::testing::Values(NotBackCase{"Acknowledged", {}, {Kind::FAILED, FleetStep::REBOOT}},
                      NotBackCase{"AcknowledgementLost", {"--set", "0:mute=3"}, {Kind::FAILED, FleetStep::REBOOT}},
                      NotBackCase{"RefusalForged", {"--set", "0:forged-refusal=3"}, {Kind::WRONG_PASSWORD, FleetStep::REBOOT}}),
    [](const ::testing::TestParamInfo<NotBackCase>& info) { return std::string(info.param.name); });

TEST_F(RolloutTest, ForcedRebootsWaitForASlotThatNeverComesFree) {
  StartWith({"--devices", "2", "--password", kPassword, "--reboot-ms", "600000"}, 2);
  RolloutSettings settings;
  settings.parallel = 1;
  settings.reboot_timeout_ms = 200;
  settings.force = true;
  auto forced = Batch("mac,reboot\nMAC0,yes\nMAC1,yes\n", settings);
  ASSERT_TRUE(Run(*forced));
  ExpectVerdicts(*forced, {{Kind::FAILED, FleetStep::REBOOT}, {Kind::HELD, FleetStep::REBOOT}});
  EXPECT_EQ(forced->rows()[1].held, RolloutRow::Held::ALL_DOWN);
  EXPECT_EQ(CountOutcome("reboot"), 1);
}

// A stop once the reads are checked: the batch ends before its writes, its rows never began, and no
// device received anything but its read.
TEST_F(RolloutTest, AStopBetweenTheReadsAndTheWritesWritesNothing) {
  StartWith({"--devices", "2", "--password", kPassword}, 2);
  struct StopWhenChecked : Rollout::Listener {
    Rollout* rollout = nullptr;
    std::vector<RolloutPhase> runs;
    void RunBegan(RolloutPhase phase, const std::vector<std::size_t>&) override { runs.push_back(phase); }
    void Checked() override { rollout->Stop(true); }
  } listener;
  auto rollout = Batch("mac,port\nMAC0,8080\nMAC1,8081\n", RolloutSettings{}, &listener);
  listener.rollout = rollout.get();
  ASSERT_TRUE(Run(*rollout));
  EXPECT_EQ(rollout->end(), RolloutEnd::STOPPED);
  EXPECT_EQ(listener.runs, std::vector<RolloutPhase>{RolloutPhase::READ});
  ExpectVerdicts(*rollout, {{Kind::NOT_STARTED}, {Kind::NOT_STARTED}});
  for (const EmulatorLogEntry& entry : Commands()) EXPECT_EQ(entry.outcome, "config-read") << entry.line;
}

// The seam a journal stands on: each step of a row is heard before anything of it leaves, then once
// its result is in the row, in the row's order; the read's configuration and the read-back come with
// them.
TEST_F(RolloutTest, EachStepIsHeardBeforeItIsSentAndOnceItEnded) {
  StartWith({"--devices", "2", "--password", kPassword, "--alias", "门"}, 2);
  StepRecorder steps([this] { return ProvenLog(); });
  RolloutSettings settings;
  settings.parallel = 2;
  auto rollout = Batch("mac,port,uri\nMAC0,8080,/a\nMAC1,8081,\n", settings, nullptr, &steps);
  ASSERT_TRUE(Run(*rollout));
  ExpectVerdicts(*rollout, {{Kind::DONE}, {Kind::DONE}});
  const std::vector<std::vector<std::pair<FleetStep, bool>>> order = {
      {{FleetStep::READ, true}, {FleetStep::READ, false}, {FleetStep::CONFIG, true}, {FleetStep::CONFIG, false},
       {FleetStep::URI, true}, {FleetStep::URI, false}},
      {{FleetStep::READ, true}, {FleetStep::READ, false}, {FleetStep::CONFIG, true}, {FleetStep::CONFIG, false}},
  };
  for (std::size_t row = 0; row < order.size(); ++row) {
    SCOPED_TRACE(row);
    std::vector<std::pair<FleetStep, bool>> seen;
    for (const StepRecorder::Step& step : steps.Of(row)) {
      seen.emplace_back(step.step, step.began);
      EXPECT_FALSE(step.sent_before) << "the configuration left before its step was heard";
    }
    EXPECT_EQ(seen, order[row]);
  }
  EXPECT_EQ(steps.read_alias[0], "门");
  EXPECT_EQ(steps.read_alias[1], "门-1");
  EXPECT_EQ(steps.read_back_port[0], 8080);
  EXPECT_EQ(steps.read_back_port[1], 8081);
}

}  // namespace
