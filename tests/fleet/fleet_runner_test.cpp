// SPDX-License-Identifier: GPL-3.0-or-later
// The runner against emulated devices, driven as its owners drive it: the test dispatches the
// engine's events (the runner hears the search answers itself) and polls the runner whenever its descriptor wakes or
// its time comes, as a GLib main loop or the command line's poll loop does. Jobs meet at gates instead
// of waiting for time to pass: a gate of N that opens proves N jobs ran at once.
#include "fleet/fleet_runner.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/text_encoding.h"
#include "config/config_fields.h"
#include "fleet/device_steps.h"
#include "tests/support/engine_harness.h"

namespace {

using testsupport::DefaultMac;
using testsupport::DeviceTestBed;
using testsupport::EngineHarness;
using testsupport::kPatienceMs;
using testsupport::NowMs;

constexpr char kPassword[] = "1234";

// Opens once `size` jobs have arrived; a job that waits longer than the patience gives up (false).
class Gate {
 public:
  explicit Gate(int size) : size_(size) {}
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [this] { return arrived_ >= size_; });
  }

 private:
  const int size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

// The owner: the engine's events and the runner's, until the run ends.
class Owner {
 public:
  Owner(EngineHarness& h, FleetRunner& runner) : h_(h), runner_(runner) {}

  // Drives the run to its end; false if it did not end within the patience (a deadlock guard).
  bool Drive(const std::function<void(const JobEvent&)>& on_event = nullptr) {
    const std::int64_t deadline = NowMs() + kPatienceMs;
    const FleetRunner::Listener listener = [&](const JobEvent& event) {
      events.push_back(event);
      if (on_event) on_event(event);
    };
    while (runner_.Poll(listener)) {
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      const int next = runner_.NextPollMs();
      pollfd watch[2] = {{h_.engine.event_fd(), POLLIN, 0}, {runner_.wake_fd(), POLLIN, 0}};
      poll(watch, 2, next < 0 ? static_cast<int>(left) : std::min(next, static_cast<int>(left)));
      h_.engine.Dispatch([&](EngineEvent& event) { h_.OnEngineEvent(event); });
    }
    return true;
  }

  // The events of one job, in the order they came.
  std::vector<JobEvent> Of(std::size_t job) const {
    std::vector<JobEvent> of;
    for (const JobEvent& event : events) {
      if (event.job == job) of.push_back(event);
    }
    return of;
  }

  // The most jobs that had begun and not ended at once.
  int MostAtOnce() const {
    int running = 0;
    int most = 0;
    for (const JobEvent& event : events) {
      running += event.kind == JobEventKind::BEGAN ? 1 : event.kind == JobEventKind::ENDED ? -1 : 0;
      most = std::max(most, running);
    }
    return most;
  }

  std::vector<JobEvent> events;

 private:
  EngineHarness& h_;
  FleetRunner& runner_;
};

class FleetRunnerTest : public ::testing::Test {
 protected:
  void StartWith(const std::vector<std::string>& args, int devices,
                 testsupport::TestNetworkOptions options = {}) {
    bed_ = std::make_unique<DeviceTestBed>(std::move(options));
    ASSERT_TRUE(bed_->Start(args)) << bed_->error();
    ASSERT_TRUE(h.engine.Start());
    ASSERT_TRUE(h.WaitForDevices(devices, kPatienceMs)) << h.engine.device_count();
    runner.SetPassword(kPassword);
  }

  // Copies of the records of emulated devices k..., in that order.
  std::vector<DeviceRecord> Records(const std::vector<int>& devices) const {
    std::vector<DeviceRecord> records;
    for (int k : devices) records.push_back(h.engine.device(h.DeviceIndex(DefaultMac(k))));
    return records;
  }

  testsupport::EmulatorProcess& emulator() { return bed_->emulator(); }

  std::unique_ptr<DeviceTestBed> bed_;
  EngineHarness h;
  FleetRunner runner{h.engine};
  Owner owner{h, runner};
};

// Each job talks to its own device, at most N at once: a gate of N opens, and the reads bring back each
// device's own block, or its refusal when it has another password.
TEST_F(FleetRunnerTest, RunsAtMostNJobsAtOnceEachWithItsOwnDevice) {
  StartWith({"--devices", "5", "--password", kPassword, "--set", "3:password=other"}, 5);
  constexpr int N = 2;
  Gate gate(N);
  std::mutex count_mutex;
  int running = 0;
  int most = 0;
  std::vector<CommandOutcome> outcomes(5, CommandOutcome::NOT_SENT);
  std::vector<std::string> aliases(5);
  std::vector<int> met(5, 0);  // one element per job: no two threads share a word
  ASSERT_TRUE(runner.Start(Records({0, 1, 2, 3, 4}), N, [&](DeviceLink& link, std::size_t job) {
    {
      std::lock_guard<std::mutex> lock(count_mutex);
      most = std::max(most, ++running);
    }
    // The first two meet: two jobs at once.
    if (job < N) met[job] = gate.Arrive();
    link.Step(FleetStep::READ);
    ConfigBlock block{};
    outcomes[job] = link.ReadConfig(&block, 5000);
    aliases[job] = FieldText(block, ConfigField::ALIAS);
    std::lock_guard<std::mutex> lock(count_mutex);
    --running;
  }));
  ASSERT_TRUE(owner.Drive());
  EXPECT_TRUE(met[0] && met[1]) << "the first two jobs did not run at once";
  EXPECT_EQ(most, N);
  EXPECT_EQ(owner.MostAtOnce(), N);
  for (std::size_t job = 0; job < 5; ++job) {
    SCOPED_TRACE(job);
    if (job == 3) {
      EXPECT_EQ(outcomes[job], CommandOutcome::REFUSED);
      continue;
    }
    EXPECT_EQ(outcomes[job], CommandOutcome::CONFIG_RECEIVED);
    EXPECT_EQ(aliases[job], job == 0 ? "读卡器" : "读卡器-" + std::to_string(job));
    // Began, went on with its read, ended: in that order.
    const std::vector<JobEvent> events = owner.Of(job);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, JobEventKind::BEGAN);
    EXPECT_EQ(events[1].kind, JobEventKind::STEP);
    EXPECT_EQ(events[1].step, FleetStep::READ);
    EXPECT_EQ(events[2].kind, JobEventKind::ENDED);
  }
  EXPECT_EQ(runner.Started(), std::vector<bool>(5, true));
  EXPECT_FALSE(runner.Running());
}

// Devices on two interface items: every job's commands leave on its own device's item, and N jobs run
// at once across both items rather than N per item, one item after the other.
TEST_F(FleetRunnerTest, NIsNAcrossInterfaces) {
  testsupport::TestNetworkOptions options;
  options.tool_addresses = {"10.77.0.1/24", "10.77.5.1/24"};
  StartWith({"--devices", "4", "--password", kPassword, "--set", "2:ip=10.77.5.4", "--set", "3:ip=10.77.5.5"}, 4,
            options);
  ASSERT_EQ(h.engine.Interfaces()->items.size(), 2u);
  const long before = testsupport::LatestSeq(emulator());
  Gate gate(4);
  std::vector<int> met(4, 0);  // one element per job: no two threads share a word
  std::vector<CommandOutcome> outcomes(4, CommandOutcome::NOT_SENT);
  ASSERT_TRUE(runner.Start(Records({0, 2, 1, 3}), 4, [&](DeviceLink& link, std::size_t job) {
    met[job] = gate.Arrive();
    ConfigBlock block{};
    outcomes[job] = link.ReadConfig(&block, 5000);
  }));
  ASSERT_TRUE(owner.Drive());
  for (std::size_t job = 0; job < 4; ++job) {
    EXPECT_TRUE(met[job]) << job;
    EXPECT_EQ(outcomes[job], CommandOutcome::CONFIG_RECEIVED) << job;
  }
  // Each read left through the address of its device's subnet.
  std::map<long, std::string> read_from;
  for (const testsupport::EmulatorLogEntry& e : emulator().Log()) {
    if (e.seq > before && e.outcome == "config-read") read_from[e.device] = e.from.substr(0, e.from.find(':'));
  }
  EXPECT_EQ(read_from, (std::map<long, std::string>{
                           {0, "10.77.0.1"}, {1, "10.77.0.1"}, {2, "10.77.5.1"}, {3, "10.77.5.1"}}));
}

// A small image: a 600-byte page as file 0.
std::shared_ptr<const FlashImage> SmallImage() {
  std::vector<std::uint8_t> bytes(600, 'p');
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  auto image = std::make_shared<FlashImage>();
  image->PlaceFile(0, cursor, bytes.data(), static_cast<std::uint32_t>(bytes.size()), true);
  return image;
}

struct StopCase {
  const char* name;
  bool cut_short;
  const char* device;  // the first device's options
};

class StopCases : public FleetRunnerTest, public ::testing::WithParamInterface<StopCase> {};

// Stopped once the first job has begun its file write: no further job begins (nothing reaches their
// devices) and that job starts no further step. The write ends by itself, or is cut short: a device
// that acknowledges no block cannot finish it, so only the cut ends it.
TEST_P(StopCases, NoFurtherJobBeginsAndTheStepUnderWayEndsOrIsCutShort) {
  const StopCase& c = GetParam();
  StartWith({"--devices", "3", "--password", kPassword, "--set", c.device}, 3);
  const long before = testsupport::LatestSeq(emulator());
  TransferResult result;
  bool next_step = true;
  // The write goes on once the stop has come: the step began before it.
  Gate stopped(2);
  bool stop_seen = false;
  ASSERT_TRUE(runner.Start(Records({0, 1, 2}), 1, [&](DeviceLink& link, std::size_t job) {
    if (job != 0) return;
    link.Step(FleetStep::WRITE_FILES);
    stop_seen = stopped.Arrive();
    result = link.WriteFiles(SmallImage(), true);
    next_step = !link.stopped();
  }));
  ASSERT_TRUE(owner.Drive([&](const JobEvent& event) {
    if (event.job == 0 && event.kind == JobEventKind::STEP) {
      runner.Stop(c.cut_short);
      stopped.Arrive();
    }
  }));
  ASSERT_TRUE(stop_seen);
  EXPECT_FALSE(next_step);
  EXPECT_EQ(result.finished, !c.cut_short);
  EXPECT_EQ(result.interrupted, c.cut_short);
  EXPECT_EQ(runner.Started(), (std::vector<bool>{true, false, false}));
  for (const testsupport::EmulatorLogEntry& e : emulator().Log()) {
    if (e.seq > before) {
      EXPECT_TRUE(e.device == -1 || e.device == 0) << e.line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopCases,
    ::testing::Values(StopCase{"LetsTheStepEnd", false, "0:alias=a"}, StopCase{"CutsItShort", true, "0:mute=5"}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// A job that waits for its device to answer a search gets the runner searching, and its wait ends
// at once when the run is cut short.
TEST_F(FleetRunnerTest, AWaitForADeviceSearchesAndEndsWhenCutShort) {
  StartWith({"--devices", "1", "--password", kPassword}, 1);
  AwaitResult result;
  ASSERT_TRUE(runner.Start(Records({0}), 1, [&](DeviceLink& link, std::size_t) {
    link.Step(FleetStep::REBOOTING);
    // An address it never reports: only the stop ends the wait.
    const auto now = DeviceLink::Clock::now();
    result = link.AwaitAnswer("10.77.0.99", now, now + std::chrono::milliseconds(kPatienceMs));
  }));
  // Searches sent when the wait began; the device's answer to a later one (the runner's) ends the run:
  // its answer to the runner's second search, since this listener hears each answer before the
  // runner's board does, and a stop at the first could end the wait before the board had it.
  std::uint64_t searches_at_wait = 0;
  bool waiting = false;
  h.on_event = [&](EngineEvent& event) {
    if (!waiting || event.kind != EngineEventKind::DEVICE_CHANGED) return;
    if (h.engine.device(event.device).last_answer_search > searches_at_wait + 1) runner.Stop(true);
  };
  ASSERT_TRUE(owner.Drive([&](const JobEvent& event) {
    if (event.kind != JobEventKind::STEP) return;
    searches_at_wait = h.engine.searches_sent();
    waiting = true;
  }));
  EXPECT_GT(h.engine.searches_sent(), searches_at_wait) << "nobody searched while the job waited";
  EXPECT_EQ(result.end, AwaitEnd::STOPPED);
  EXPECT_TRUE(result.seen) << "the device's answer at its own address was counted";
  EXPECT_EQ(result.answer.ip, "10.77.0.2");
}

// What the steps bring back, typed: the front ends put it into words.
TEST_F(FleetRunnerTest, StepsReturnWhatCameOfThem) {
  StartWith({"--devices", "4", "--password", kPassword, "--reboot-ms", "1500", "--set", "1:store-wrong=port",
             "--set", "2:refuse=5"},
            4);
  ConfigWriteResult good;
  ConfigWriteResult wrong;
  PasswordChangeResult changed;
  PasswordChangeResult refused;
  RebootResult back;
  RebootResult late;
  ASSERT_TRUE(runner.Start(Records({0, 1, 2, 3}), 4, [&](DeviceLink& link, std::size_t job) {
    ConfigBlock before{};
    ASSERT_TRUE(Succeeded(link.ReadConfig(&before, 5000)));
    ConfigBlock after = WritableBlock(before);
    after.service_port[0] = 0x51;  // 81
    switch (job) {
      case 0:
        good = WriteAndVerify(link, before, after, 5000, 2000);
        changed = ChangePassword(link, "n3w", 5000);
        break;
      case 1:
        wrong = WriteAndVerify(link, before, after, 5000, 2000);
        break;
      case 2:
        refused = ChangePassword(link, "n3w", 5000);
        break;
      case 3:
        back = RebootAndReturn(link, "", 5000, kPatienceMs);
        late = RebootAndReturn(link, "", 5000, 200);
        break;
    }
  }));
  ASSERT_TRUE(owner.Drive());
  EXPECT_TRUE(good.ok());
  EXPECT_FALSE(good.moves);
  EXPECT_TRUE(changed.ok());
  EXPECT_EQ(changed.write, CommandOutcome::PASSWORD_CHANGED);
  EXPECT_TRUE(wrong.written() && wrong.read());
  EXPECT_EQ(wrong.differing, std::vector<ConfigField>{ConfigField::PORT});
  EXPECT_EQ(refused.write, CommandOutcome::REFUSED);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(back.ok());
  // Down for the emulator's 1.5 s at least.
  EXPECT_GE(back.gone_seconds, 1.5);
  EXPECT_EQ(back.ip, "10.77.0.5");
  EXPECT_TRUE(late.acknowledged());
  EXPECT_EQ(late.back, AwaitEnd::TIMED_OUT);
  EXPECT_EQ(emulator().ReadState(0).password, std::vector<std::uint8_t>({'n', '3', 'w'}));
}

// The runner borrows the engine: its owner's own session keeps answering while a run is under way.
TEST_F(FleetRunnerTest, TheOwnersOwnSessionWorksDuringARun) {
  StartWith({"--devices", "2", "--password", kPassword}, 2);
  h.SetPassword(kPassword);
  std::size_t from = 0;
  bool read_during_run = false;
  ASSERT_TRUE(runner.Start(Records({1}), 1, [&](DeviceLink& link, std::size_t) {
    const auto now = DeviceLink::Clock::now();
    link.Step(FleetStep::REBOOTING);
    link.AwaitAnswer("10.77.0.99", now, now + std::chrono::milliseconds(kPatienceMs));
  }));
  ASSERT_TRUE(owner.Drive([&](const JobEvent& event) {
    if (event.kind != JobEventKind::STEP) return;
    from = h.events.size();
    ASSERT_TRUE(h.Send(h.DeviceIndex(DefaultMac(0)), DeviceRequest::ReadConfig()));
    ASSERT_TRUE(h.WaitFor([&] {
      for (const EngineEvent& e : h.OutcomesSince(from)) {
        if (e.kind == EngineEventKind::COMMAND_DONE && e.outcome == CommandOutcome::CONFIG_RECEIVED) return true;
      }
      return false;
    }, kPatienceMs));
    read_during_run = runner.Running();
    runner.Stop(true);
  }));
  EXPECT_TRUE(read_during_run);
}

}  // namespace
