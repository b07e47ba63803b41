// SPDX-License-Identifier: GPL-3.0-or-later
// The transfer's rules without a network: what a pass sends and when, and which acknowledgements
// count, with both clocks in the test's hand; then the same transfer through the engine against an
// emulated device.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <signal.h>
#include <string>
#include <vector>

#include "device/deadline_queue.h"
#include "device/file_transfer.h"
#include "tests/support/engine_harness.h"

namespace {

std::time_t g_now = 1000;
std::int64_t g_now_ms = 5000;
std::time_t Now() { return g_now; }
std::int64_t NowMs() { return g_now_ms; }

const std::uint8_t kMac[NET_MAC_SIZE] = {0x02, 0x77, 0, 0, 0, 1};
const std::uint8_t kToken[NET_TOKEN_SIZE] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF0};

class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    g_now_ms = 5000;
    transfer_.SetClock(&Now);
    transfer_.SetPaceClock(&NowMs);
    send_ = [this](NetPacket& packet) { sent_.push_back(packet); };
  }

  // A 600-byte file as file 0: the directory (31), then blocks 32..34.
  void PlaceSmallFile() {
    std::vector<std::uint8_t> bytes(600);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    std::uint32_t cursor = FIRST_FILE_OFFSET;
    image_ = std::make_shared<FlashImage>();
    ASSERT_EQ(image_->PlaceFile(0, cursor, bytes.data(), static_cast<std::uint32_t>(bytes.size()), true), 768);
  }

  // The device's echo of block b.
  NetPacket Echo(int block) const {
    NetPacket ack;
    BuildCommand(&ack, REPLY_WRITE_BLOCK, static_cast<std::uint16_t>(block));
    SetPacketTarget(&ack, kMac, kToken);
    std::memcpy(ack.data, image_->Block(block), BLOCK_SIZE);
    return ack;
  }

  std::vector<int> SentBlocks() const {
    std::vector<int> blocks;
    for (const NetPacket& p : sent_) blocks.push_back(PacketParam(p));
    return blocks;
  }

  std::shared_ptr<FlashImage> image_;
  FileTransfer transfer_;
  FileTransfer::BlockSender send_;
  std::vector<NetPacket> sent_;
};

TEST_F(FileTransferTest, FirstPassSendsTheDirectoryAddressedToTheTargetAndStampsTheTime) {
  PlaceSmallFile();
  transfer_.Start(image_, kMac, kToken);
  ASSERT_TRUE(transfer_.Running());
  EXPECT_EQ(transfer_.Drive(send_), TransferStep::NONE);
  ASSERT_EQ(SentBlocks(), std::vector<int>{DIRECTORY_BLOCK});
  const NetPacket& block = sent_[0];
  EXPECT_EQ(PacketCmd(block), CMD_WRITE_BLOCK);
  EXPECT_EQ(std::memcmp(block.dev_mac, kMac, sizeof kMac), 0);
  EXPECT_EQ(std::memcmp(block.dev_token, kToken, sizeof kToken), 0);
  EXPECT_EQ(std::memcmp(block.data, image_->Block(DIRECTORY_BLOCK), BLOCK_SIZE), 0);
  EXPECT_EQ(transfer_.last_ack_time(), 1000);
}

// The thread may be held up between the send and the stamp (seen on a loaded machine): the stamp is
// still the second the block left in, so the resend is not put off.
TEST_F(FileTransferTest, TheFirstBlockIsStampedWithTheSecondItLeftInHoweverLateTheStamp) {
  PlaceSmallFile();
  transfer_.Start(image_, kMac, kToken);
  const FileTransfer::BlockSender held_up = [this](NetPacket& packet) {
    sent_.push_back(packet);
    g_now += 3;
  };
  transfer_.Drive(held_up);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(transfer_.last_ack_time(), 1000);
  g_now_ms += RESEND_INTERVAL_MS;
  transfer_.Drive(send_);
  EXPECT_EQ(SentBlocks(), (std::vector<int>{DIRECTORY_BLOCK, DIRECTORY_BLOCK}));
}

TEST_F(FileTransferTest, SilenceResendsFromTheThirdSecondAtAPaceAndGivesUpAtTheSeventh) {
  PlaceSmallFile();
  transfer_.Start(image_, kMac, kToken);
  transfer_.Drive(send_);
  ASSERT_EQ(sent_.size(), 1u);

  struct Pass {
    std::time_t now;
    std::int64_t ms;
    size_t sent_after;  // blocks sent in all after the pass
    TransferStep step;
  };
  const Pass passes[] = {
      {1001, 5100, 1, TransferStep::NONE},   // within 2 s: wait
      {1002, 5200, 1, TransferStep::NONE},
      {1003, 5300, 2, TransferStep::NONE},   // the third second: resend
      {1003, 5320, 2, TransferStep::NONE},   // but not faster than the pace
      {1003, 5349, 2, TransferStep::NONE},
      {1003, 5350, 3, TransferStep::NONE},
      {1006, 5400, 4, TransferStep::NONE},   // still resending at the end of the sixth
      {1007, 5500, 4, TransferStep::FAILED}, // the seventh: give up, nothing sent
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.ms);
    g_now = pass.now;
    g_now_ms = pass.ms;
    EXPECT_EQ(transfer_.Drive(send_), pass.step);
    EXPECT_EQ(sent_.size(), pass.sent_after);
  }
  for (int block : SentBlocks()) EXPECT_EQ(block, DIRECTORY_BLOCK);
  EXPECT_FALSE(transfer_.Running());
  EXPECT_EQ(transfer_.BlockState(DIRECTORY_BLOCK), BLOCK_PENDING) << "a failed transfer leaves its blocks pending";
}

TEST_F(FileTransferTest, ClockSetBackEndsTheTransferAtOnce) {
  PlaceSmallFile();
  transfer_.Start(image_, kMac, kToken);
  transfer_.Drive(send_);
  g_now = 990;
  EXPECT_EQ(transfer_.Drive(send_), TransferStep::FAILED);
  EXPECT_FALSE(transfer_.Running());
}

TEST_F(FileTransferTest, EachAcknowledgementSendsTheNextBlockAndTheLastFinishes) {
  PlaceSmallFile();
  transfer_.Start(image_, kMac, kToken);
  transfer_.Drive(send_);
  g_now = 1002;
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(31), send_), TransferStep::PROGRESS);
  EXPECT_EQ(transfer_.last_ack_time(), 1002);
  g_now = 1004;
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(32), send_), TransferStep::PROGRESS);
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(33), send_), TransferStep::PROGRESS);
  EXPECT_EQ(transfer_.Progress().done, 3);
  EXPECT_EQ(transfer_.Progress().total, 4);
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(34), send_), TransferStep::FINISHED);
  EXPECT_FALSE(transfer_.Running());
  EXPECT_EQ(SentBlocks(), (std::vector<int>{31, 32, 33, 34}));
  EXPECT_EQ(transfer_.Progress().done, 4);
}

TEST_F(FileTransferTest, AcknowledgementsThatDoNotEchoThePendingBlockAreDropped) {
  struct Case {
    const char* name;
    void (*spoil)(NetPacket& ack);
  };
  const Case cases[] = {
      {"other device", [](NetPacket& a) { a.dev_mac[5] ^= 1; }},
      {"other token", [](NetPacket& a) { a.dev_token[0] ^= 1; }},
      {"one data byte differs", [](NetPacket& a) { a.data[200] ^= 0x40; }},
      {"block past the image", [](NetPacket& a) { SetPacketParam(&a, BLOCK_COUNT); }},
      {"another block's number", [](NetPacket& a) { SetPacketParam(&a, 32); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    g_now = 1000;
    PlaceSmallFile();
    transfer_.Start(image_, kMac, kToken);
    transfer_.Drive(send_);
    NetPacket ack = Echo(31);
    c.spoil(ack);
    g_now = 1002;
    EXPECT_EQ(transfer_.OnAcknowledgement(ack, send_), TransferStep::NONE);
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(transfer_.BlockState(31), BLOCK_PENDING);
    EXPECT_EQ(transfer_.last_ack_time(), 1000);
    g_now = 1007;
    ASSERT_EQ(transfer_.Drive(send_), TransferStep::FAILED);
  }
}

TEST_F(FileTransferTest, LateEchoesOfAResentBlockNeitherRestartTheClockNorResendTheNext) {
  PlaceSmallFile();
  transfer_.Start(image_, kMac, kToken);
  transfer_.Drive(send_);
  g_now = 1003;  // block 31 goes out twice more
  g_now_ms += 100;
  transfer_.Drive(send_);
  g_now_ms += 100;
  transfer_.Drive(send_);
  ASSERT_EQ(SentBlocks(), (std::vector<int>{31, 31, 31}));

  // Three echoes of 31 arrive; only the first counts.
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(31), send_), TransferStep::PROGRESS);
  g_now = 1004;
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(31), send_), TransferStep::NONE);
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(31), send_), TransferStep::NONE);
  EXPECT_EQ(SentBlocks(), (std::vector<int>{31, 31, 31, 32}));
  EXPECT_EQ(transfer_.last_ack_time(), 1003);
}

TEST_F(FileTransferTest, AnImageWithNothingPlacedEndsAtTheFirstPassWithoutSending) {
  image_ = std::make_shared<FlashImage>();
  transfer_.Start(image_, kMac, kToken);
  EXPECT_EQ(transfer_.Drive(send_), TransferStep::NONE);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(transfer_.Running());
  EXPECT_EQ(transfer_.last_ack_time(), 0);
}

// The image stays its owner's: one image serves several transfers, each with block states of its own.
TEST_F(FileTransferTest, TransfersOfOneImageKeepTheirOwnBlockStatesAndLeaveTheImageAsPlaced) {
  PlaceSmallFile();
  FileTransfer other;
  other.SetClock(&Now);
  other.SetPaceClock(&NowMs);
  transfer_.Start(image_, kMac, kToken);
  other.Start(image_, kMac, kToken);
  transfer_.Drive(send_);
  for (int block = 31; block <= 34; ++block) transfer_.OnAcknowledgement(Echo(block), send_);
  EXPECT_EQ(transfer_.Progress().done, 4);
  EXPECT_FALSE(transfer_.Running());
  EXPECT_TRUE(other.Running());
  EXPECT_EQ(other.Progress().done, 0);
  EXPECT_EQ(other.BlockState(31), BLOCK_PENDING);
  EXPECT_EQ(image_->Progress().done, 0) << "the image's own states stay as placed";
  EXPECT_EQ(transfer_.image(), image_.get());
}

// A valid echo of a later block while a lower one is pending counts, and the lowest pending block is
// still the next to go: the transfer's place is kept as a count, never skipping a pending block.
TEST_F(FileTransferTest, AnEchoOfALaterBlockCountsAndTheLowestPendingStillGoesNext) {
  PlaceSmallFile();
  transfer_.Start(image_, kMac, kToken);
  transfer_.Drive(send_);
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(33), send_), TransferStep::PROGRESS);
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(31), send_), TransferStep::PROGRESS);
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(32), send_), TransferStep::PROGRESS);
  EXPECT_EQ(transfer_.OnAcknowledgement(Echo(34), send_), TransferStep::FINISHED);
  EXPECT_EQ(SentBlocks(), (std::vector<int>{31, 31, 32, 34})) << "33 was done before its turn";
  EXPECT_EQ(transfer_.Progress().done, 4);
  EXPECT_EQ(transfer_.Progress().total, 4);
}

// The timing rules as the receiver applies them: on whole seconds of one millisecond clock (the pace
// clock; no clock of their own), each transfer looked at only when the deadline queue says it is due.
// The test's loop is the receiver's: wait until the next due time, then ask what is due.
class QueuedTransferTest : public FileTransferTest {
 protected:
  void SetUp() override {
    FileTransferTest::SetUp();
    g_now_ms = 1000400;  // 400 ms into second 1000
    transfer_.SetClock(nullptr);
    send_ = [this](NetPacket& packet) {
      sent_.push_back(packet);
      sent_at_.push_back(g_now_ms);
    };
    PlaceSmallFile();
    transfer_.Start(image_, kMac, kToken);
    queue_.Schedule(kKey, g_now_ms);
  }

  // The receiver's look at a due transfer.
  void RunDue() {
    queue_.RunDue(g_now_ms, [this](DeadlineQueue::Key) {
      ++looks_;
      const TransferStep step = transfer_.Drive(send_);
      if (step == TransferStep::FAILED) failed_at_ = g_now_ms;
      return transfer_.NextDriveMs();
    });
  }
  // Moves the clock to the next due time and runs what is due; false when nothing waits.
  bool Next() {
    const std::int64_t due = queue_.NextDue();
    if (due == DeadlineQueue::NONE) return false;
    g_now_ms = std::max(g_now_ms, due);
    RunDue();
    return true;
  }

  static constexpr DeadlineQueue::Key kKey = 7;
  DeadlineQueue queue_;
  std::vector<std::int64_t> sent_at_;
  int looks_ = 0;
  std::int64_t failed_at_ = -1;
};

TEST_F(QueuedTransferTest, ASilentDeviceGetsTheBlockAgainFromTheThirdSecondAndIsGivenUpAtTheSeventh) {
  while (Next()) {
  }
  ASSERT_GE(sent_at_.size(), 3u);
  EXPECT_EQ(sent_at_[0], 1000400) << "the first block at once";
  EXPECT_EQ(sent_at_[1], 1003000) << "the first resend at the start of the third silent second";
  EXPECT_EQ(sent_at_[2], 1003000 + RESEND_INTERVAL_MS) << "then at the resend pace";
  EXPECT_EQ(sent_at_.back(), 1007000 - RESEND_INTERVAL_MS) << "the last within the sixth second";
  EXPECT_EQ(sent_at_.size(), 1 + 4000 / RESEND_INTERVAL_MS);
  for (int block : SentBlocks()) EXPECT_EQ(block, DIRECTORY_BLOCK);
  EXPECT_EQ(failed_at_, 1007000) << "given up at the start of the seventh";
  EXPECT_FALSE(transfer_.Running());
  EXPECT_EQ(looks_, static_cast<int>(sent_at_.size()) + 1) << "one look per datagram and one for the end";
  EXPECT_EQ(queue_.size(), 0u);
}

// An acknowledgement moves the transfer's time on without touching the queue: the old due time comes,
// the look finds nothing to do and schedules the new one.
TEST_F(QueuedTransferTest, AnAcknowledgementPutsTheResendOffAndCostsOneLookWhenTheOldTimeComes) {
  RunDue();
  g_now_ms = 1002500;
  ASSERT_EQ(transfer_.OnAcknowledgement(Echo(31), send_), TransferStep::PROGRESS);
  ASSERT_TRUE(Next());
  EXPECT_EQ(g_now_ms, 1003000);
  EXPECT_EQ(sent_.size(), 2u) << "nothing due yet for block 32, sent at the acknowledgement";
  EXPECT_EQ(queue_.NextDue(), 1005000);
  ASSERT_TRUE(Next());
  EXPECT_EQ(SentBlocks(), (std::vector<int>{31, 32, 32}));
  EXPECT_EQ(sent_at_.back(), 1005000);
  EXPECT_EQ(looks_, 3);
}

TEST_F(QueuedTransferTest, AClockSetBackEndsTheTransferAtTheNextLook) {
  RunDue();
  ASSERT_EQ(queue_.NextDue(), 1003000);
  g_now_ms = 990000;
  RunDue();
  EXPECT_EQ(failed_at_, 990000);
  EXPECT_FALSE(transfer_.Running());
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(queue_.NextDue(), DeadlineQueue::NONE);
}

// With a clock of their own, which nobody can foresee, the rules are looked at once per resend
// interval, as the receiver's passes used to; and at the resend pace while they say resend.
TEST_F(QueuedTransferTest, RulesOnAClockOfTheirOwnAreLookedAtOncePerResendInterval) {
  transfer_.SetClock(&Now);  // before the first block: g_now is 1000
  RunDue();
  EXPECT_EQ(transfer_.NextDriveMs(), RESEND_INTERVAL_MS) << "silent for less than 2 s";
  g_now = 1003;
  g_now_ms += 60;
  EXPECT_EQ(transfer_.NextDriveMs(), 0) << "resending, and the pace allows one at once";
  RunDue();
  EXPECT_EQ(sent_.size(), 2u);
  g_now_ms += 10;
  EXPECT_EQ(transfer_.NextDriveMs(), RESEND_INTERVAL_MS - 10) << "the pace after the last send";
}

}  // namespace

// The paced file transfer against an emulated device, through the engine alone: block order, what
// lands in the device's flash, progress, resends, the time-out, and what replies after the end do.
namespace {

using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;
using testsupport::EngineHarness;
using testsupport::FakeClock;
using testsupport::FakeNow;
using testsupport::LogOf;

// The worked example of the flash layout: a 1731-byte page as file 0 and an 8420-byte blob as
// file 1 make 41 blocks: the directory (31), then 32 .. 71.
constexpr int kFirstBlock = 31;
constexpr int kLastBlock = 71;
constexpr int kBlocks = kLastBlock - kFirstBlock + 1;
// Generous: only a deadlock guard, never a measure of speed.
constexpr int kPatience = 60000;

std::vector<std::uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

std::shared_ptr<FlashImage> TwoFiles() {
  static const std::vector<std::uint8_t> page = RandomBytes(1731, 1);
  static const std::vector<std::uint8_t> blob = RandomBytes(8420, 2);
  auto image = std::make_shared<FlashImage>();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  EXPECT_GE(image->PlaceFile(0, cursor, page.data(), static_cast<std::uint32_t>(page.size()), true), 0);
  EXPECT_GE(image->PlaceFile(1, cursor, blob.data(), static_cast<std::uint32_t>(blob.size()), true), 0);
  return image;
}

std::vector<long> BlockParams(const testsupport::EmulatorProcess& emulator) {
  std::vector<long> params;
  for (const auto& e : LogOf(emulator, CMD_WRITE_BLOCK)) params.push_back(e.param);
  return params;
}

size_t BlockSends(const testsupport::EmulatorProcess& emulator) { return LogOf(emulator, CMD_WRITE_BLOCK).size(); }

// Sequence number of the emulator's latest log line (-1 before any).
long LastSeq(const testsupport::EmulatorProcess& emulator) {
  const auto log = emulator.Log();
  return log.empty() ? -1 : log.back().seq;
}

// Sends a search and waits until the emulator has logged it: every datagram sent before it has
// arrived by then.
void SearchAndWaitForIt(EngineHarness& h, const testsupport::EmulatorProcess& emulator) {
  const long last = LastSeq(emulator);
  h.engine.Search();
  ASSERT_TRUE(emulator.WaitForLog([&](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH && e.seq > last; },
                                  std::chrono::milliseconds(kPatience)));
}

std::vector<long> AllBlocks() {
  std::vector<long> blocks{kFirstBlock};
  for (long b = 32; b <= kLastBlock; ++b) blocks.push_back(b);
  return blocks;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeNow().store(1000); }

  // Starts the engine, waits for the device and starts a transfer of the two files to it.
  void Start(EngineHarness& h, bool fake_clock) {
    if (fake_clock) h.session->SetTransferClock(&FakeClock);
    ASSERT_TRUE(h.engine.Start());
    ASSERT_TRUE(h.WaitForDevices(1, kPatience));
    h.SetPassword("pw");
    image = TwoFiles();
    // Started; a prompt device may have taken every block before the next line runs.
    ASSERT_TRUE(h.StartTransfer(0, image));
  }

  std::shared_ptr<FlashImage> image;
};

TEST_F(TransferTest, DirectoryThenFilesInOrderAndTheFlashEqualsTheImage) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw"})) << bed.error();
  EngineHarness h;
  Start(h, false);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FINISHED); }, kPatience));
  EXPECT_FALSE(h.session->TransferRunning());

  EXPECT_EQ(BlockParams(bed.emulator()), AllBlocks());
  for (const auto& e : LogOf(bed.emulator(), CMD_WRITE_BLOCK)) {
    EXPECT_EQ(e.verified, 1);
    EXPECT_EQ(e.mac, testsupport::DefaultMac(0));
    EXPECT_EQ(e.outcome, "block-written");
  }
  const testsupport::EmulatedDeviceState state = bed.emulator().ReadState(0);
  for (int b = kFirstBlock; b <= kLastBlock; ++b) {
    const std::uint8_t* ours = image->Block(b);
    EXPECT_EQ(state.FlashBlock(b), std::vector<std::uint8_t>(ours, ours + BLOCK_SIZE)) << "block " << b;
    EXPECT_EQ(h.session->transfer().BlockState(b), BLOCK_DONE) << b;
  }
  const std::vector<std::uint8_t> directory = state.FlashBlock(kFirstBlock);
  EXPECT_EQ(std::vector<std::uint8_t>(directory.begin(), directory.begin() + 8),
            (std::vector<std::uint8_t>{0x20, 0x00, 0xE0, 0xFF, 0x27, 0x00, 0xD9, 0xFF}));

  // Progress never goes back, and the end comes last and whole. Notes are counted when they are
  // delivered, so two of them may show the same count: the second was pushed before the owner took
  // the first, or a search reply stood between them and kept them from merging.
  int last_done = 0;
  for (const EngineEvent& e : h.events) {
    if (e.kind != EngineEventKind::TRANSFER_PROGRESS) continue;
    EXPECT_GE(e.done, last_done);
    EXPECT_EQ(e.total, kBlocks);
    last_done = e.done;
  }
  EXPECT_GE(last_done, 1);
  const EngineEvent end = h.Events(EngineEventKind::TRANSFER_FINISHED).back();
  EXPECT_EQ(end.done, kBlocks);
  EXPECT_EQ(end.total, kBlocks);
  EXPECT_EQ(h.Count(EngineEventKind::TRANSFER_FINISHED), 1u);
  EXPECT_FALSE(h.Has(EngineEventKind::TRANSFER_FAILED));
}

TEST_F(TransferTest, SilentDeviceGetsTheBlockAgainFromTheThirdSecondAndTheTransferFailsAtTheSeventh) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:mute=5"})) << bed.error();
  EngineHarness h;
  Start(h, true);
  ASSERT_TRUE(h.WaitFor([&] { return BlockSends(bed.emulator()) == 1; }, kPatience));
  FakeNow().store(1002);
  h.Pump(300);
  EXPECT_EQ(BlockSends(bed.emulator()), 1u) << "no resend within 2 s";

  FakeNow().store(1003);
  ASSERT_TRUE(h.WaitFor([&] { return BlockSends(bed.emulator()) >= 3; }, kPatience));
  FakeNow().store(1006);
  h.Pump(200);
  EXPECT_TRUE(h.session->TransferRunning());
  for (long param : BlockParams(bed.emulator())) EXPECT_EQ(param, kFirstBlock);
  EXPECT_FALSE(h.Has(EngineEventKind::TRANSFER_PROGRESS));

  FakeNow().store(1007);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FAILED); }, kPatience));
  EXPECT_FALSE(h.session->TransferRunning());
  EXPECT_EQ(h.session->transfer().BlockState(kFirstBlock), BLOCK_PENDING);
  // Nothing leaves after the failure, however much later: the log shows every datagram that came.
  const size_t sent = BlockSends(bed.emulator());
  FakeNow().store(1100);
  h.Pump(200);
  SearchAndWaitForIt(h, bed.emulator());
  EXPECT_EQ(BlockSends(bed.emulator()), sent);

  // A new transfer starts again from the directory.
  ASSERT_TRUE(h.StartTransfer(0, TwoFiles()));
  ASSERT_TRUE(h.WaitFor([&] { return BlockSends(bed.emulator()) == sent + 1; }, kPatience));
  EXPECT_EQ(BlockParams(bed.emulator()).back(), kFirstBlock);
}

TEST_F(TransferTest, SilentDeviceEndsTheTransferAfterSevenSecondsOfTheRealClock) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:mute=5"})) << bed.error();
  EngineHarness h;
  Start(h, false);
  const std::int64_t start = testsupport::NowMs();
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FAILED); }, kPatience));
  const double seconds = (testsupport::NowMs() - start) / 1e3;
  std::printf("silent device: transfer failed after %.2f s, %zu block sends\n", seconds, BlockSends(bed.emulator()));
  // Whole seconds: the first send is stamped anywhere inside its second, so never sooner than 6 s.
  EXPECT_GE(seconds, 6.0);
}

TEST_F(TransferTest, CorruptedEchoIsNotAcceptedAndTheTransferTimesOut) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:bad-echo=1"})) << bed.error();
  EngineHarness h;
  Start(h, true);
  ASSERT_TRUE(bed.emulator().WaitForLog(
      [](const EmulatorLogEntry& e) { return e.cmd == CMD_WRITE_BLOCK && e.replies == 1; },
      std::chrono::milliseconds(kPatience)));
  // The wrong echo has come back; a search after it proves the engine has had it in hand.
  h.engine.Search();
  ASSERT_TRUE(h.WaitFor([&] { return h.Count(EngineEventKind::DEVICE_CHANGED) >= 2; }, kPatience));
  EXPECT_EQ(h.session->transfer().BlockState(kFirstBlock), BLOCK_PENDING);
  EXPECT_FALSE(h.Has(EngineEventKind::TRANSFER_PROGRESS));
  EXPECT_FALSE(h.Has(EngineEventKind::COMMAND_DONE)) << "an acknowledgement never reaches the owner";
  EXPECT_FALSE(h.Has(EngineEventKind::TRANSFER_REPLY)) << "it opened: it is no refusal and no bad reply";

  FakeNow().store(1003);
  ASSERT_TRUE(h.WaitFor([&] { return BlockSends(bed.emulator()) >= 2; }, kPatience));
  for (long param : BlockParams(bed.emulator())) EXPECT_EQ(param, kFirstBlock);
  FakeNow().store(1007);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FAILED); }, kPatience));
}

TEST_F(TransferTest, DuplicatedEchoesSendEachBlockOnceAndNeverReachTheOwner) {
  DeviceTestBed bed;
  // Every reply leaves twice, the second copy right behind the first.
  ASSERT_TRUE(bed.Start({"--password", "pw", "--duplicate", "1"})) << bed.error();
  EngineHarness h;
  Start(h, false);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FINISHED); }, kPatience));
  // Every reply the device sent has been handled once a later search reply has come in.
  const size_t devices_seen = h.Count(EngineEventKind::DEVICE_CHANGED);
  h.engine.Search();
  ASSERT_TRUE(h.WaitFor([&] { return h.Count(EngineEventKind::DEVICE_CHANGED) >= devices_seen + 2; }, kPatience));
  EXPECT_EQ(BlockParams(bed.emulator()), AllBlocks()) << "each block exactly once";
  // The copy of the last echo comes after the end: it answers nothing and must not read as a success.
  EXPECT_FALSE(h.Has(EngineEventKind::COMMAND_DONE));
  EXPECT_FALSE(h.Has(EngineEventKind::TRANSFER_REPLY));
  EXPECT_EQ(h.events.back().kind, EngineEventKind::DEVICE_CHANGED);
}

TEST_F(TransferTest, AnEchoArrivingAfterAFailureDoesNotReadAsSuccess) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw"})) << bed.error();
  EngineHarness h;
  h.session->SetTransferClock(&FakeClock);
  ASSERT_TRUE(h.engine.Start());
  ASSERT_TRUE(h.WaitForDevices(1, kPatience));
  h.SetPassword("pw");
  // The device sleeps while the first block reaches it and the transfer gives up; woken, it echoes.
  ASSERT_EQ(kill(bed.emulator().pid(), SIGSTOP), 0);
  ASSERT_TRUE(h.StartTransfer(0, TwoFiles()));
  ASSERT_TRUE(h.WaitFor([&] { return h.session->transfer().last_ack_time() != 0; }, kPatience)) << "first block sent";
  FakeNow().store(1007);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FAILED); }, kPatience));
  ASSERT_EQ(kill(bed.emulator().pid(), SIGCONT), 0);
  ASSERT_TRUE(bed.emulator().WaitForLog(
      [](const EmulatorLogEntry& e) { return e.cmd == CMD_WRITE_BLOCK && e.replies == 1; },
      std::chrono::milliseconds(kPatience)));
  // A search reply that comes after the echo proves the echo has been handled.
  const size_t devices_seen = h.Count(EngineEventKind::DEVICE_CHANGED);
  h.engine.Search();
  ASSERT_TRUE(h.WaitFor([&] { return h.Count(EngineEventKind::DEVICE_CHANGED) > devices_seen; }, kPatience));
  EXPECT_FALSE(h.Has(EngineEventKind::COMMAND_DONE));
  EXPECT_FALSE(h.Has(EngineEventKind::TRANSFER_REPLY));
  EXPECT_EQ(h.Count(EngineEventKind::TRANSFER_FAILED), 1u);
  EXPECT_EQ(h.session->transfer().BlockState(kFirstBlock), BLOCK_PENDING);
}

TEST_F(TransferTest, RefusedBlockIsReportedAndTheTransferThenTimesOut) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:refuse=5"})) << bed.error();
  EngineHarness h;
  Start(h, true);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_REPLY); }, kPatience));
  const EngineEvent refusal = h.Events(EngineEventKind::TRANSFER_REPLY)[0];
  EXPECT_EQ(refusal.outcome, CommandOutcome::REFUSED);
  EXPECT_EQ(refusal.command, DeviceCommand::WRITE_FILES);
  EXPECT_TRUE(h.session->TransferRunning());
  FakeNow().store(1007);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FAILED); }, kPatience));
}

TEST_F(TransferTest, ASecondTransferIsRefusedWhileOneRunsAndAnEmptyImageSendsNothing) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:mute=5"})) << bed.error();
  EngineHarness h;
  Start(h, true);  // the clock stands still: the transfer waits for ever
  ASSERT_TRUE(h.WaitFor([&] { return BlockSends(bed.emulator()) == 1; }, kPatience));
  EXPECT_FALSE(h.StartTransfer(0, TwoFiles()));
  // Emptying the table does not touch the transfer's target.
  h.engine.ClearDevices();
  FakeNow().store(1003);
  ASSERT_TRUE(h.WaitFor([&] { return BlockSends(bed.emulator()) >= 2; }, kPatience));
  for (const EmulatorLogEntry& e : LogOf(bed.emulator(), CMD_WRITE_BLOCK)) EXPECT_EQ(e.mac, testsupport::DefaultMac(0));
  FakeNow().store(1010);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FAILED); }, kPatience));

  // An image with nothing placed ends at once, sends nothing and reports nothing.
  ASSERT_TRUE(h.WaitForDevices(1, kPatience));
  const size_t sent = BlockSends(bed.emulator());
  const size_t events = h.events.size();
  ASSERT_TRUE(h.StartTransfer(0, std::make_shared<FlashImage>()));
  ASSERT_TRUE(h.WaitFor([&] { return !h.session->TransferRunning(); }, kPatience));
  SearchAndWaitForIt(h, bed.emulator());
  EXPECT_EQ(BlockSends(bed.emulator()), sent);
  for (size_t i = events; i < h.events.size(); ++i) EXPECT_EQ(h.events[i].kind, EngineEventKind::DEVICE_CHANGED);
}

}  // namespace
