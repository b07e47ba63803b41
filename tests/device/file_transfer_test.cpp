// The transfer's rules without a network: what a pass sends and when, and which acknowledgements
// count, with both clocks in the test's hand.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "device/file_transfer.h"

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

}  // namespace
