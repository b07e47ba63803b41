// Sessions of several devices at once, each driven by a thread of its own that waits for its own
// session only: replies that come in any order reach the session of their device even when every
// device has the same password, a silent device fails only its own wait, and file transfers to
// several devices at once land byte for byte in each device's flash. Meanwhile the owner's thread goes
// on dispatching search replies, as the window's does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/seal.h"
#include "tests/support/engine_harness.h"

namespace {

using testsupport::DefaultMac;
using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;
using testsupport::EngineHarness;
using testsupport::kPatienceMs;
using testsupport::LogOf;

constexpr const char* kPassword = "same";

// Devices that exist only as what a peer sends in their name: search replies, and replies sealed with
// the password that every one of them shares.
struct FakeDevice {
  faults::Mac mac;
  faults::Token token;
  std::uint8_t ip[4];
};

const FakeDevice kFakes[] = {
    {{0x02, 0x61, 0, 0, 0, 0x0A}, {0xA0, 1, 2, 3, 4, 5}, {10, 77, 0, 60}},
    {{0x02, 0x61, 0, 0, 0, 0x0B}, {0xB0, 1, 2, 3, 4, 5}, {10, 77, 0, 61}},
};

// The configuration block device `device` sends in round `round`: every byte tells both.
std::vector<std::uint8_t> Block(int device, int round) {
  return std::vector<std::uint8_t>(CONFIG_BLOCK_SIZE, static_cast<std::uint8_t>(0x10 * (device + 1) + round));
}

// A configuration reply from a fake device, or with its MAC and another device's token.
NetPacket ConfigReply(const faults::Mac& mac, const faults::Token& token, const std::vector<std::uint8_t>& block) {
  NetPacket reply;
  BuildCommand(&reply, REPLY_READ_CONFIG, PARAM_READ_CONFIG);
  SetPacketTarget(&reply, mac.data(), token.data());
  std::memcpy(reply.data, block.data(), block.size());
  PasswordBuffer key;
  key.Store(kPassword, std::strlen(kPassword));
  SealPacket(&reply, &key);
  return reply;
}

// Requests with code cmd addressed to a MAC that the emulator (a witness beside the fakes) has seen.
size_t RequestsSeen(const testsupport::EmulatorProcess& emulator, const faults::Mac& mac, long cmd) {
  size_t n = 0;
  for (const EmulatorLogEntry& e : LogOf(emulator, cmd)) n += e.mac == faults::MacText(mac);
  return n;
}

class SessionsTest : public ::testing::Test {
 protected:
  // Started, with the emulated devices (and the fakes) in the table.
  void Start(const std::vector<std::string>& args, int devices) {
    ASSERT_TRUE(bed.Start(args)) << bed.error();
    ASSERT_TRUE(h.engine.Start());
    ASSERT_TRUE(h.WaitForDevices(devices, kPatienceMs)) << h.engine.device_count();
  }

  // A WAIT session of its own for record `index`.
  std::shared_ptr<CommandSession> SessionFor(int index, const char* password) {
    auto session = h.engine.OpenSession(SessionDelivery::WAIT);
    session->SetPassword(password);
    EXPECT_TRUE(session->SetDevice(h.engine.device(index)));
    return session;
  }

  // Dispatches search replies on this thread (the owner's) until `done` of the workers have finished.
  bool OwnerWaitsFor(const std::atomic<int>& finished, int workers) {
    return h.WaitFor([&] { return finished.load() == workers; }, kPatienceMs * 2, 250);
  }

  DeviceTestBed bed;
  EngineHarness h;
};

TEST_F(SessionsTest, RepliesInAnyOrderReachTheSessionOfTheirDeviceThoughThePasswordsAreTheSame) {
  // The emulator's device is a witness: it logs every request, the fakes' too.
  Start({}, 1);
  faults::DeviceSidePeer peer(bed.network().options().device_namespace, bed.network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  for (const FakeDevice& fake : kFakes) ASSERT_TRUE(peer.Send(faults::SearchReply(fake.mac, fake.token, fake.ip, "f")));
  ASSERT_TRUE(h.WaitFor([&] { return h.DeviceIndex(faults::MacText(kFakes[1].mac)) >= 0 &&
                                     h.DeviceIndex(faults::MacText(kFakes[0].mac)) >= 0; },
                        kPatienceMs));
  std::shared_ptr<CommandSession> sessions[2];
  for (int k = 0; k < 2; ++k) sessions[k] = SessionFor(h.DeviceIndex(faults::MacText(kFakes[k].mac)), kPassword);

  struct Round {
    const char* name;
    bool asks[2];     // which fakes have a read in flight
    int answers[3];   // what the peer sends, in order: fake k's reply; -1: fake 0's MAC with fake 1's token;
                      // -2: nothing
  };
  const Round rounds[] = {
      {"the second device answers first", {true, true}, {1, 0, -2}},
      {"the first device answers first", {true, true}, {0, 1, -2}},
      // The first device's answer comes while only the second asks: it must not end the second's wait.
      {"an answer from a device that was not asked", {false, true}, {0, -1, 1}},
  };
  for (int r = 0; r < 3; ++r) {
    const Round& round = rounds[r];
    SCOPED_TRACE(round.name);
    EngineEvent done[2];
    CommandOutcome outcome[2] = {CommandOutcome::NOT_SENT, CommandOutcome::NOT_SENT};
    size_t reads_before[2];
    for (int k = 0; k < 2; ++k) reads_before[k] = RequestsSeen(bed.emulator(), kFakes[k].mac, CMD_READ_CONFIG);
    std::vector<std::thread> workers;
    for (int k = 0; k < 2; ++k) {
      if (!round.asks[k]) continue;
      workers.emplace_back(
          [&, k] { outcome[k] = sessions[k]->Run(DeviceRequest::ReadConfig(), kPatienceMs, &done[k]); });
    }
    // Every request has left before the first answer.
    for (int k = 0; k < 2; ++k) {
      if (!round.asks[k]) continue;
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] { return RequestsSeen(bed.emulator(), kFakes[k].mac, CMD_READ_CONFIG) > reads_before[k]; },
          std::chrono::milliseconds(kPatienceMs)));
    }
    for (int answer : round.answers) {
      if (answer == -2) continue;
      const NetPacket reply = answer == -1 ? ConfigReply(kFakes[0].mac, kFakes[1].token, Block(1, 9))
                                           : ConfigReply(kFakes[answer].mac, kFakes[answer].token, Block(answer, r));
      ASSERT_TRUE(peer.Send(reply));
    }
    for (std::thread& worker : workers) worker.join();
    for (int k = 0; k < 2; ++k) {
      if (!round.asks[k]) continue;
      SCOPED_TRACE(k);
      EXPECT_EQ(outcome[k], CommandOutcome::CONFIG_RECEIVED);
      EXPECT_EQ(std::vector<std::uint8_t>(done[k].config, done[k].config + CONFIG_BLOCK_SIZE), Block(k, r));
      EXPECT_EQ(done[k].session, sessions[k]->id());
      EXPECT_EQ(std::memcmp(done[k].mac, kFakes[k].mac.data(), DEVICE_MAC_SIZE), 0);
    }
  }
  // Nothing of theirs went to the owner: WAIT sessions keep their events.
  EXPECT_TRUE(h.OutcomesSince(0).empty());
}

TEST_F(SessionsTest, ARunSendsARepeatableCommandAgainWhileItWaitsAndARebootOnlyOnce) {
  Start({}, 1);
  faults::DeviceSidePeer peer(bed.network().options().device_namespace, bed.network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  const FakeDevice& fake = kFakes[0];
  ASSERT_TRUE(peer.Send(faults::SearchReply(fake.mac, fake.token, fake.ip, "f")));
  ASSERT_TRUE(h.WaitFor([&] { return h.DeviceIndex(faults::MacText(fake.mac)) >= 0; }, kPatienceMs));
  const auto session = SessionFor(h.DeviceIndex(faults::MacText(fake.mac)), kPassword);

  // A read goes again after a second without an answer; the answer to either copy ends the wait.
  EngineEvent done;
  CommandOutcome read = CommandOutcome::NOT_SENT;
  std::thread reader([&] { read = session->Run(DeviceRequest::ReadConfig(), kPatienceMs, &done); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return RequestsSeen(bed.emulator(), fake.mac, CMD_READ_CONFIG) >= 2; },
                                     std::chrono::milliseconds(kPatienceMs)));
  ASSERT_TRUE(peer.Send(ConfigReply(fake.mac, fake.token, Block(0, 7))));
  reader.join();
  EXPECT_EQ(read, CommandOutcome::CONFIG_RECEIVED);
  EXPECT_EQ(std::vector<std::uint8_t>(done.config, done.config + CONFIG_BLOCK_SIZE), Block(0, 7));

  // A reboot is never repeated: a second would cut the first short. Unanswered, it ends at its time.
  EXPECT_EQ(session->Run(DeviceRequest::Reboot(), 2500), CommandOutcome::NO_REPLY);
  ASSERT_TRUE(h.SearchSeen(bed.emulator()));  // everything sent before it has arrived
  EXPECT_EQ(RequestsSeen(bed.emulator(), fake.mac, CMD_CONTROL), 1u);

  // A session with no device sends nothing.
  const auto lost = h.engine.OpenSession(SessionDelivery::WAIT);
  EXPECT_EQ(lost->Run(DeviceRequest::Reboot(), kPatienceMs), CommandOutcome::NOT_SENT);
}

TEST_F(SessionsTest, ASilentDeviceFailsOnlyItsOwnWait) {
  // Device 2 reboots but never says so.
  Start({"--devices", "4", "--password", kPassword, "--set", "2:mute=3"}, 4);
  std::vector<std::shared_ptr<CommandSession>> sessions;
  for (int k = 0; k < 4; ++k) sessions.push_back(SessionFor(h.DeviceIndex(DefaultMac(k)), kPassword));
  CommandOutcome outcome[4];
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < 4; ++k) {
    // The silent one has a short time; the others would wait as long as it takes.
    const int timeout_ms = k == 2 ? 2000 : kPatienceMs;
    workers.emplace_back([&, k, timeout_ms] {
      outcome[k] = sessions[k]->Run(DeviceRequest::Reboot(), timeout_ms);
      ++finished;
    });
  }
  EXPECT_TRUE(OwnerWaitsFor(finished, 4));
  for (std::thread& worker : workers) worker.join();
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(outcome[k], k == 2 ? CommandOutcome::NO_REPLY : CommandOutcome::ACCEPTED);
    EXPECT_EQ(bed.emulator().ReadState(k).Counter("reboots"), 1) << "every device got its reboot, once";
  }
  EXPECT_EQ(LogOf(bed.emulator(), CMD_CONTROL).size(), 4u) << "a reboot is never sent twice";
  // The owner went on with the table meanwhile.
  EXPECT_EQ(h.engine.device_count(), 4);
}

std::shared_ptr<FlashImage> RandomImage(unsigned seed, std::uint32_t length) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  auto image = std::make_shared<FlashImage>();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  EXPECT_GE(image->PlaceFile(0, cursor, bytes.data(), length, true), 0);
  return image;
}

TEST_F(SessionsTest, FilesWrittenToSeveralDevicesAtOnceLandByteForByteInEachFlash) {
  constexpr int kDevices = 4;
  Start({"--devices", std::to_string(kDevices), "--password", kPassword}, kDevices);
  // Two devices share one image; the others get images of their own, so that a block that reached the
  // wrong device shows.
  const std::shared_ptr<const FlashImage> shared = RandomImage(1, 30000);
  const std::shared_ptr<const FlashImage> images[kDevices] = {shared, shared, RandomImage(2, 12000),
                                                             RandomImage(3, 45000)};
  std::vector<std::shared_ptr<CommandSession>> sessions;
  for (int k = 0; k < kDevices; ++k) sessions.push_back(SessionFor(h.DeviceIndex(DefaultMac(k)), kPassword));

  EngineEventKind ending[kDevices];
  int progress_notes[kDevices] = {};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < kDevices; ++k) {
    workers.emplace_back([&, k] {
      ending[k] = EngineEventKind::DEVICE_CHANGED;
      if (sessions[k]->StartTransfer(images[k])) {
        EngineEvent event;
        while (sessions[k]->WaitEvent(event, kPatienceMs)) {
          if (event.kind == EngineEventKind::TRANSFER_PROGRESS) ++progress_notes[k];
          if (event.kind == EngineEventKind::TRANSFER_FINISHED || event.kind == EngineEventKind::TRANSFER_FAILED) {
            ending[k] = event.kind;
            break;
          }
        }
      }
      ++finished;
    });
  }
  EXPECT_TRUE(OwnerWaitsFor(finished, kDevices));
  for (std::thread& worker : workers) worker.join();

  for (int k = 0; k < kDevices; ++k) {
    SCOPED_TRACE(k);
    const FlashImage& image = *images[k];
    EXPECT_EQ(ending[k], EngineEventKind::TRANSFER_FINISHED);
    EXPECT_GT(progress_notes[k], 0);
    EXPECT_EQ(sessions[k]->Progress().done, image.Progress().total);
    EXPECT_FALSE(sessions[k]->TransferRunning());
    const testsupport::EmulatedDeviceState state = bed.emulator().ReadState(k);
    ASSERT_EQ(state.flash.size(), IMAGE_SIZE);
    EXPECT_TRUE(std::equal(state.flash.begin(), state.flash.end(), image.image().bytes))
        << "the device's flash is the image, byte for byte";
  }
  EXPECT_EQ(shared->Progress().done, 0) << "the shared image itself is only read";
}

}  // namespace
