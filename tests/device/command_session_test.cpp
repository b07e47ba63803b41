// SPDX-License-Identifier: GPL-3.0-or-later
// Command sessions against emulated devices. First sessions of several devices at once, each driven by a thread of its own that waits for its own
// session only: replies that come in any order reach the session of their device even when every
// device has the same password, a silent device fails only its own wait, and file transfers to
// several devices at once land byte for byte in each device's flash. Meanwhile the owner's thread goes
// on dispatching search replies, as the window's does. Then each single device command through one
// session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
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
      EXPECT_EQ(std::memcmp(done[k].mac.data(), kFakes[k].mac.data(), DEVICE_MAC_SIZE), 0);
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

// A read sent twice (its first answer came late) is answered twice. The answer to its second copy,
// however late, answers no read asked after it: a read-back after a write takes only the device's
// answer to the read-back itself, not the configuration from before the write.
TEST_F(SessionsTest, ALateAnswerToAResentReadIsNotTheReadBack) {
  Start({}, 1);  // the emulated device is a witness of every request
  faults::DeviceSidePeer peer(bed.network().options().device_namespace, bed.network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  const FakeDevice& fake = kFakes[0];
  ASSERT_TRUE(peer.Send(faults::SearchReply(fake.mac, fake.token, fake.ip, "f")));
  ASSERT_TRUE(h.WaitFor([&] { return h.DeviceIndex(faults::MacText(fake.mac)) >= 0; }, kPatienceMs));
  const auto session = SessionFor(h.DeviceIndex(faults::MacText(fake.mac)), kPassword);
  const auto requests = [&](long cmd) { return RequestsSeen(bed.emulator(), fake.mac, cmd); };
  const auto seen = [&](long cmd, size_t n) {
    return testsupport::WaitUntil([&] { return requests(cmd) >= n; }, std::chrono::milliseconds(kPatienceMs));
  };

  // The read, unanswered until it has gone a second time; then the first copy's answer.
  EngineEvent read;
  std::thread reader([&] { EXPECT_EQ(session->Run(DeviceRequest::ReadConfig(), kPatienceMs, &read), CommandOutcome::CONFIG_RECEIVED); });
  ASSERT_TRUE(seen(CMD_READ_CONFIG, 2));
  ASSERT_TRUE(peer.Send(ConfigReply(fake.mac, fake.token, Block(0, 0))));
  reader.join();
  EXPECT_EQ(std::vector<std::uint8_t>(read.config, read.config + CONFIG_BLOCK_SIZE), Block(0, 0));

  // The write, answered.
  const std::vector<std::uint8_t> written = Block(0, 1);
  std::thread writer([&] {
    EXPECT_EQ(session->Run(DeviceRequest::WriteConfig(written.data()), kPatienceMs), CommandOutcome::ACCEPTED);
  });
  ASSERT_TRUE(seen(CMD_WRITE_CONFIG, 1));
  ASSERT_TRUE(peer.Send(faults::Reply(REPLY_FLAG | CMD_WRITE_CONFIG, 0, fake.mac, fake.token, true, kPassword)));
  writer.join();

  // The read-back: the late answer to the first read's second copy arrives before its own.
  const size_t reads = requests(CMD_READ_CONFIG);
  EngineEvent back;
  std::thread reader_back([&] {
    EXPECT_EQ(session->Run(DeviceRequest::ReadConfig(), kPatienceMs, &back), CommandOutcome::CONFIG_RECEIVED);
  });
  ASSERT_TRUE(seen(CMD_READ_CONFIG, reads + 1));
  ASSERT_TRUE(peer.Send(ConfigReply(fake.mac, fake.token, Block(0, 0))));
  ASSERT_TRUE(peer.Send(ConfigReply(fake.mac, fake.token, written)));
  reader_back.join();
  EXPECT_EQ(std::vector<std::uint8_t>(back.config, back.config + CONFIG_BLOCK_SIZE), written)
      << "the configuration from before the write was taken for the read-back";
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
  int wakes[kDevices] = {};  // events that woke each waiter
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < kDevices; ++k) {
    workers.emplace_back([&, k] {
      ending[k] = EngineEventKind::DEVICE_CHANGED;
      if (sessions[k]->StartTransfer(images[k])) {
        EngineEvent event;
        while (sessions[k]->WaitEvent(event, kPatienceMs)) {
          ++wakes[k];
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
    EXPECT_EQ(wakes[k], 1) << "the waiter is woken by the end of its transfer, not by each block";
    EXPECT_EQ(sessions[k]->Progress().done, image.Progress().total);
    EXPECT_FALSE(sessions[k]->TransferRunning());
    const testsupport::EmulatedDeviceState state = bed.emulator().ReadState(k);
    ASSERT_EQ(state.flash.size(), IMAGE_SIZE);
    EXPECT_TRUE(std::equal(state.flash.begin(), state.flash.end(), image.image().bytes))
        << "the device's flash is the image, byte for byte";
  }
  EXPECT_EQ(shared->Progress().done, 0) << "the shared image itself is only read";
}

// A thousand sessions opened, used and closed from eight threads against 16 devices, as runs over many
// devices open and close them: each writes a small image to a device no other open session has and
// reads it back; every tenth is closed while its transfer runs, which leaves that transfer undriven
// and must not disturb the others. Everything ends, every write lands, and the engine is left as new.
TEST_F(SessionsTest, AThousandSessionsComeAndGoWritingAndReadingFromEightThreads) {
  constexpr int kDevices = 16;
  constexpr int kThreads = 8;
  constexpr int kSessions = 1000;
  Start({"--devices", std::to_string(kDevices), "--password", kPassword}, kDevices);
  const std::shared_ptr<const FlashImage> image = RandomImage(4, 300);  // the directory and two blocks
  // Copies taken here: the owner's thread goes on merging search answers into the table while the
  // workers run, so they must not read its records.
  std::vector<DeviceRecord> records;
  for (int k = 0; k < kDevices; ++k) records.push_back(h.engine.device(h.DeviceIndex(DefaultMac(k))));
  std::atomic<int> next{0};
  std::atomic<int> finished{0};
  std::atomic<int> written{0};
  std::atomic<int> read{0};
  std::atomic<int> cut{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t talks to devices t and t + 8 in turn: no two open sessions ever want one device.
    workers.emplace_back([&, t] {
      for (int n; (n = next.fetch_add(1)) < kSessions;) {
        const int device = t + kThreads * (n % 2);
        auto session = h.engine.OpenSession(SessionDelivery::WAIT);
        session->SetPassword(kPassword);
        if (!session->SetDevice(records[device]) || !session->StartTransfer(image)) {
          ++failed;
          h.engine.CloseSession(*session);
          continue;
        }
        if (n % 10 == 9) {
          h.engine.CloseSession(*session);
          ++cut;
          continue;
        }
        EngineEvent event;
        bool finished_write = false;
        while (session->WaitEvent(event, kPatienceMs)) {
          if (event.kind == EngineEventKind::TRANSFER_FINISHED) finished_write = true;
          if (event.kind == EngineEventKind::TRANSFER_FINISHED || event.kind == EngineEventKind::TRANSFER_FAILED) break;
        }
        if (finished_write) ++written;
        if (session->Run(DeviceRequest::ReadConfig(), kPatienceMs) == CommandOutcome::CONFIG_RECEIVED) ++read;
        h.engine.CloseSession(*session);
      }
      ++finished;
    });
  }
  EXPECT_TRUE(OwnerWaitsFor(finished, kThreads));
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(failed.load(), 0) << "a device was still held by a closed session";
  EXPECT_EQ(cut.load(), kSessions / 10);
  EXPECT_EQ(written.load(), kSessions - kSessions / 10);
  EXPECT_EQ(read.load(), kSessions - kSessions / 10);
  for (int k = 0; k < kDevices; ++k) {
    const testsupport::EmulatedDeviceState state = bed.emulator().ReadState(k);
    ASSERT_EQ(state.flash.size(), IMAGE_SIZE);
    EXPECT_TRUE(std::equal(state.flash.begin(), state.flash.end(), image->image().bytes)) << k;
  }
  // Nothing of them is left: a new session takes any device and is answered.
  auto last = SessionFor(h.DeviceIndex(DefaultMac(0)), kPassword);
  EXPECT_EQ(last->Run(DeviceRequest::ReadConfig(), kPatienceMs), CommandOutcome::CONFIG_RECEIVED);
}

}  // namespace

// The single device commands against emulated devices, through the engine alone: what reaches the
// device (sealed, addressed to it, with its code, parameter and payload) and which events come back.
// The commands go through a session whose events come through the owner, as the window's do.
namespace {

using testsupport::DefaultMac;
using testsupport::EmulatedDeviceState;
using testsupport::EmulatorLogEntry;
using testsupport::FrozenEmulator;
using testsupport::kPatienceMs;
using testsupport::LogOf;

constexpr const char* kToken0 = "a1b2c3d4e5f0";  // the emulator's default token of device 0

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

faults::Mac MacOf(const EngineEvent& event) {
  faults::Mac mac;
  std::copy(event.mac.begin(), event.mac.end(), mac.begin());
  return mac;
}

// Text bytes as a 256-byte block payload: the text, then zeros.
std::vector<std::uint8_t> TextBlock(const std::string& text) {
  std::vector<std::uint8_t> block(CONFIG_BLOCK_SIZE, 0);
  std::copy(text.begin(), text.end(), block.begin());
  return block;
}

// An outcome as a test expects it.
struct Reply {
  DeviceCommand command;
  CommandOutcome outcome;
};

void ExpectReplies(const std::vector<EngineEvent>& got, const std::vector<Reply>& want) {
  ASSERT_EQ(got.size(), want.size()) << "events that are not about the device table";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, EngineEventKind::COMMAND_DONE);
    EXPECT_EQ(got[i].command, want[i].command);
    EXPECT_EQ(got[i].outcome, want[i].outcome);
  }
}

class CommandsTest : public testsupport::EngineTest {};

TEST_F(CommandsTest, EachCommandReachesItsDeviceSealedAndComesBackAsItsEvents) {
  StartWith({"--devices", "2", "--password", "secret"}, 2, "secret");
  const int d0 = h.DeviceIndex(DefaultMac(0));
  ASSERT_GE(d0, 0);
  const EmulatedDeviceState other_before = bed.emulator().ReadState(1);

  // A configuration with a new alias that keeps the device's address, so its record stays put.
  std::uint8_t block[CONFIG_BLOCK_SIZE];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string alias = ToGb18030("新别名");
  std::memcpy(block, alias.c_str(), alias.size() + 1);
  const std::uint8_t ip[4] = {10, 77, 0, 2};
  std::memcpy(block + 22, ip, 4);
  const std::string uri = "http://10.77.0.2/读卡";
  const std::string long_uri(300, 'u');
  const std::string password = "密码pw";

  struct Case {
    const char* name;
    DeviceRequest request;
    long cmd;
    long param;
    const char* device_outcome;
    std::vector<Reply> replies;
    std::function<void(const EmulatedDeviceState&)> check;
  };
  const Case cases[] = {
      {"read configuration", DeviceRequest::ReadConfig(), CMD_READ_CONFIG, PARAM_READ_CONFIG, "config-read",
       {{DeviceCommand::READ_CONFIG, CommandOutcome::CONFIG_RECEIVED}},
       [&](const EmulatedDeviceState& s) {
         const std::vector<EngineEvent> got = h.Events(EngineEventKind::COMMAND_DONE);
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(std::vector<std::uint8_t>(got[0].config, got[0].config + CONFIG_BLOCK_SIZE), s.config)
             << "the block arrives opened";
         EXPECT_EQ(faults::MacText(MacOf(got[0])), DefaultMac(0));
       }},
      {"write configuration", DeviceRequest::WriteConfig(block), CMD_WRITE_CONFIG, 0, "config-written",
       {{DeviceCommand::WRITE_CONFIG, CommandOutcome::ACCEPTED}},
       [&](const EmulatedDeviceState& s) {
         EXPECT_EQ(s.config, std::vector<std::uint8_t>(block, block + CONFIG_BLOCK_SIZE));
       }},
      {"reboot", DeviceRequest::Reboot(), CMD_CONTROL, PARAM_REBOOT, "reboot",
       {{DeviceCommand::REBOOT, CommandOutcome::ACCEPTED}},
       [](const EmulatedDeviceState& s) { EXPECT_EQ(s.Counter("reboots"), 1); }},
      {"erase firmware", DeviceRequest::EraseFirmware(), CMD_CONTROL, PARAM_ERASE_FIRMWARE, "erase",
       {{DeviceCommand::ERASE_FIRMWARE, CommandOutcome::ACCEPTED}},
       [](const EmulatedDeviceState& s) {
         EXPECT_EQ(s.Counter("erases"), 1);
         EXPECT_EQ(s.Counter("reboots"), 1) << "the erase is not a reboot";
       }},
      {"URI, in the devices' encoding", DeviceRequest::WriteUri(uri), CMD_WRITE_BLOCK, BLOCK_URI, "uri-written",
       {{DeviceCommand::WRITE_URI, CommandOutcome::ACCEPTED}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.uri, TextBlock(ToGb18030(uri.c_str()))); }},
      {"URI of 300 bytes: the first 255 and a zero", DeviceRequest::WriteUri(long_uri), CMD_WRITE_BLOCK, BLOCK_URI,
       "uri-written", {{DeviceCommand::WRITE_URI, CommandOutcome::ACCEPTED}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.uri, TextBlock(long_uri.substr(0, DEVICE_TEXT_MAX_BYTES))); }},
      // The acknowledgement is sealed under the new password, which is how the engine knows it was taken.
      {"device password", DeviceRequest::WritePassword(password), CMD_WRITE_BLOCK, BLOCK_PASSWORD, "password-set",
       {{DeviceCommand::WRITE_PASSWORD, CommandOutcome::PASSWORD_CHANGED}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.password, Bytes(ToGb18030(password.c_str()))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Note();
    ASSERT_TRUE(h.Send(d0, c.request));
    const EmulatorLogEntry entry = WaitForRequest(c.cmd);
    EXPECT_EQ(entry.param, c.param);
    EXPECT_EQ(entry.outcome, c.device_outcome) << entry.line;
    EXPECT_EQ(entry.mac, DefaultMac(0));
    EXPECT_EQ(entry.token, kToken0);
    EXPECT_EQ(entry.device, 0);
    EXPECT_EQ(entry.verified, 1) << "sealed with the password";
    EXPECT_EQ(entry.length, static_cast<long>(NET_PACKET_SIZE));
    EXPECT_EQ(entry.replies, 1);
    // Every reply the device sent has been handled: exactly these events came of it.
    ExpectReplies(SettledOutcomes(), c.replies);
    for (const EmulatorLogEntry& e : bed.emulator().Log()) {
      if (e.seq > before && e.cmd != CMD_SEARCH) {
        EXPECT_EQ(e.seq, entry.seq) << "sent more than once: " << e.line;
      }
    }
    c.check(bed.emulator().ReadState(0));
  }

  // The other device was never addressed.
  const EmulatedDeviceState other = bed.emulator().ReadState(1);
  EXPECT_EQ(other.Counter("reboots"), 0);
  EXPECT_EQ(other.Counter("erases"), 0);
  EXPECT_EQ(other.password, Bytes("secret"));
  EXPECT_EQ(other.config, other_before.config);
  EXPECT_EQ(other.uri, other_before.uri);
}

// The device takes the new password at once: the old one is refused from then on, the new one works.
class NewPasswordTest : public CommandsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NewPasswordTest, IsAcknowledgedUnderItselfAndTakesOverTheDevice) {
  StartWith({"--password", "secret"}, 1, "secret");
  ASSERT_TRUE(h.Send(0, DeviceRequest::WritePassword(GetParam())));
  ExpectReplies(SettledOutcomes(), {{DeviceCommand::WRITE_PASSWORD, CommandOutcome::PASSWORD_CHANGED}});
  EXPECT_EQ(bed.emulator().ReadState(0).password, Bytes(ToGb18030(GetParam())))
      << "an empty one is an all-zero block";

  struct Step {
    const char* password;
    CommandOutcome outcome;
  };
  const Step steps[] = {{"secret", CommandOutcome::REFUSED}, {GetParam(), CommandOutcome::ACCEPTED}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.password);
    h.SetPassword(step.password);
    Note();
    ASSERT_TRUE(h.Send(0, DeviceRequest::Reboot()));
    ExpectReplies(SettledOutcomes(), {{DeviceCommand::REBOOT, step.outcome}});
  }
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 1);
}

INSTANTIATE_TEST_SUITE_P(Passwords, NewPasswordTest, ::testing::Values("密码pw", ""));

TEST_F(CommandsTest, WrongPasswordIsRefusedByTheDeviceWhichDoesNothing) {
  StartWith({"--password", "secret"}, 1, "not-it");
  ASSERT_TRUE(h.Send(0, DeviceRequest::Reboot()));
  const EmulatorLogEntry entry = WaitForRequest(CMD_CONTROL);
  EXPECT_EQ(entry.verified, 0);
  EXPECT_EQ(entry.outcome, "bad-tag");
  ExpectReplies(SettledOutcomes(), {{DeviceCommand::REBOOT, CommandOutcome::REFUSED}});
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 0);
}

// The password changes between the request and its reply: the reply no longer opens, and its block
// must not reach the owner.
TEST_F(CommandsTest, ReplyThatNoLongerOpensIsABadReplyWithoutItsConfiguration) {
  StartWith({"--password", "secret"}, 1, "secret");
  {
    FrozenEmulator frozen(bed.emulator());
    ASSERT_TRUE(frozen.frozen());
    ASSERT_TRUE(h.Send(0, DeviceRequest::ReadConfig()));
    h.SetPassword("changed");
  }
  const EmulatorLogEntry entry = WaitForRequest(CMD_READ_CONFIG);
  EXPECT_EQ(entry.verified, 1) << "sent under the password of its time";
  EXPECT_EQ(entry.replies, 1);
  const std::vector<EngineEvent> got = SettledOutcomes();
  ExpectReplies(got, {{DeviceCommand::READ_CONFIG, CommandOutcome::BAD_REPLY}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(got[0].config, got[0].config + CONFIG_BLOCK_SIZE),
            std::vector<std::uint8_t>(CONFIG_BLOCK_SIZE, 0))
      << "nothing of an unverified block reaches the owner";
}

TEST_F(CommandsTest, LateReplyFromAnEarlierTargetIsIgnored) {
  // Device 1 acts on control commands but never answers them.
  StartWith({"--devices", "2", "--password", "secret", "--set", "1:mute=3"}, 2, "secret");
  const int d0 = h.DeviceIndex(DefaultMac(0));
  const int d1 = h.DeviceIndex(DefaultMac(1));
  {
    // Device 0 answers only once the command to device 1 has left.
    FrozenEmulator frozen(bed.emulator());
    ASSERT_TRUE(frozen.frozen());
    ASSERT_TRUE(h.Send(d0, DeviceRequest::Reboot()));
    ASSERT_TRUE(h.Send(d1, DeviceRequest::Reboot()));
  }
  ASSERT_TRUE(bed.emulator().WaitForLog(
      [&](const EmulatorLogEntry& e) { return e.seq > before && e.cmd == CMD_CONTROL && e.device == 1; },
      std::chrono::milliseconds(kPatienceMs)));
  const std::vector<EmulatorLogEntry> controls = LogOf(bed.emulator(), CMD_CONTROL);
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].device, 0);
  EXPECT_EQ(controls[0].replies, 1) << "device 0 did answer";
  EXPECT_EQ(controls[1].replies, 0);
  ExpectReplies(SettledOutcomes(), {});
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 1);
  EXPECT_EQ(bed.emulator().ReadState(1).Counter("reboots"), 1);
}

// A command the session cannot send leaves nothing and changes nothing: the command in flight stays
// the one whose answer counts.
TEST_F(CommandsTest, CommandsThatCannotLeaveSendNothingAndKeepTheCommandInFlight) {
  StartWith({"--password", "secret"}, 1, "secret");
  const auto unaddressed = h.engine.OpenSession(SessionDelivery::DISPATCH);
  unaddressed->SetPassword("secret");
  const auto rival = h.engine.OpenSession(SessionDelivery::DISPATCH);
  std::uint8_t zeros[CONFIG_BLOCK_SIZE] = {};
  const struct {
    const char* name;
    std::function<bool()> send;
  } refused[] = {
      {"a session without a device", [&] { return unaddressed->Send(DeviceRequest::Reboot()); }},
      {"a device another session has",
       [&] { return rival->SetDevice(h.engine.device(0)) || rival->Send(DeviceRequest::WriteConfig(zeros)); }},
      {"search on an item without a socket",
       [&] { return h.engine.Search(static_cast<int>(h.engine.Interfaces()->items.size())) >= 0; }},
      {"search on item -1", [&] { return h.engine.Search(-1) >= 0; }},
  };
  {
    FrozenEmulator frozen(bed.emulator());
    ASSERT_TRUE(frozen.frozen());
    ASSERT_TRUE(h.Send(0, DeviceRequest::Reboot()));
    for (const auto& r : refused) EXPECT_FALSE(r.send()) << r.name;
  }
  // The reboot is still in flight: its answer counts, and nothing else reached the device.
  ExpectReplies(SettledOutcomes(), {{DeviceCommand::REBOOT, CommandOutcome::ACCEPTED}});
  std::vector<std::string> reached;
  for (const EmulatorLogEntry& e : bed.emulator().Log()) {
    if (e.seq > before && e.cmd != CMD_SEARCH) reached.push_back(e.outcome);
  }
  EXPECT_EQ(reached, std::vector<std::string>{"reboot"});

  // Closed, the session frees its device for another.
  h.engine.CloseSession(*h.session);
  EXPECT_TRUE(rival->SetDevice(h.engine.device(0)));
  EXPECT_FALSE(h.session->SetDevice(h.engine.device(0))) << "a closed session takes no device";
}

}  // namespace
