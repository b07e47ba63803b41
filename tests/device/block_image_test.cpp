// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "device/block_image.h"

namespace {

// Checks the flash image that is sent to the device block by block. ClearImage zeroes it and marks
// its blocks skipped; PlaceFile copies a file to a block boundary, writes its directory entry,
// marks the touched blocks pending and advances the cursor. The transfer then takes the lowest
// pending block, compares the echo with BlockMatches and marks the block done. The fixture holds
// the image, states and cursor that these steps share, so files land in the order they are placed.
// Pattern supplies test bytes that vary with position and seed, so shifted or swapped data shows.
std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  return bytes;
}

// Offset of the first non-zero byte in [from, to) of the image, or -1 when all are zero.
long FirstNonZero(const BlockImage& image, uint32_t from, uint32_t to) {
  // The end is exclusive, so an empty range counts as all zero.
  for (uint32_t o = from; o < to; ++o) {
    if (image.bytes[o] != 0) return static_cast<long>(o);
  }
  return -1;
}

// Block numbers first..last.
std::vector<int> Range(int first, int last) {
  std::vector<int> blocks;
  for (int b = first; b <= last; ++b) blocks.push_back(b);
  return blocks;
}

// A freshly prepared image as a transfer starts it: all zero, every block skipped, cursor at the
// first file block.
class BlockImageTest : public ::testing::Test {
 protected:
  // Needed before any placement: PlaceFile changes the states of the blocks it touches and relies
  // on the others being skipped already.
  void SetUp() override { ClearImage(*image, states); }

  // Blocks in `state`, in ascending order.
  std::vector<int> BlocksIn(uint8_t state) const {
    std::vector<int> blocks;
    for (int b = 0; b < BLOCK_COUNT; ++b) {
      if (BlockStateAt(states, b) == state) blocks.push_back(b);
    }
    return blocks;
  }
  std::vector<uint8_t> DirectoryBytes(int index) const {
    // Entries are four bytes each and lie one after another from the start of the directory block.
    const uint8_t* at = image->bytes + DIRECTORY_BLOCK * BLOCK_SIZE + 4 * index;
    return std::vector<uint8_t>(at, at + 4);
  }

  std::unique_ptr<BlockImage> image = std::make_unique<BlockImage>();
  BlockStates states;
  uint32_t cursor = FIRST_FILE_OFFSET;
};

// The page and catalogue of a normal write.
TEST_F(BlockImageTest, PageAndCatalogueLayOutAsTheDeviceExpects) {
  const std::vector<uint8_t> page = Pattern(1731, 3);
  const std::vector<uint8_t> blob = Pattern(8420, 90);
  // Garbage where the padding goes shows that placement writes its own zeros.
  std::memset(image->bytes + FIRST_FILE_OFFSET, 0xEE, 80 * BLOCK_SIZE);

  // The return value is the space taken in whole blocks: 1731 bytes and a terminator need 7
  // blocks, 1792 bytes, which moves the cursor from 8192 to 9984.
  EXPECT_EQ(PlaceFile(*image, states, 0, cursor, page.data(), 1731, true), 1792);
  EXPECT_EQ(cursor, 9984u);
  // 8421 bytes with the terminator need 33 blocks, 8448 bytes, which ends at 18432.
  EXPECT_EQ(PlaceFile(*image, states, 1, cursor, blob.data(), 8420, true), 8448);
  EXPECT_EQ(cursor, 18432u);

  // Start block 32 is 0x0020 and its negation 0xFFE0, both stored low byte first. For block 39
  // they are 0x0027 and 0xFFD9.
  EXPECT_EQ(DirectoryBytes(0), (std::vector<uint8_t>{0x20, 0x00, 0xE0, 0xFF}));
  EXPECT_EQ(DirectoryBytes(1), (std::vector<uint8_t>{0x27, 0x00, 0xD9, 0xFF}));
  EXPECT_EQ(DirectoryBytes(2), (std::vector<uint8_t>{0, 0, 0, 0}));
  const FileDirectory directory = ReadDirectory(*image);
  EXPECT_EQ(directory.entries[0].start_block, 32);
  EXPECT_EQ(directory.entries[1].start_block, 39);
  EXPECT_EQ(directory.entries[1].negated_start, 0xFFD9);

  std::vector<int> pending = Range(32, 71);
  // The directory has changed as well, so its block must be sent along with the 40 file blocks.
  pending.insert(pending.begin(), DIRECTORY_BLOCK);
  EXPECT_EQ(BlocksIn(BLOCK_PENDING), pending);
  EXPECT_EQ(BlocksIn(BLOCK_DONE), std::vector<int>{});

  EXPECT_EQ(0, std::memcmp(image->bytes + 8192, page.data(), page.size()));
  EXPECT_EQ(0, std::memcmp(image->bytes + 9984, blob.data(), blob.size()));
  // Terminator and padding up to each file's last block are zero.
  EXPECT_EQ(FirstNonZero(*image, 8192 + 1731, 9984), -1);
  EXPECT_EQ(FirstNonZero(*image, 9984 + 8420, 18432), -1);
  // The filler covered 80 blocks and the files took 40, so this is the first filler byte behind
  // them.
  EXPECT_EQ(image->bytes[18432], 0xEE) << "nothing written past the last block";
}

struct PlaceCase {
  const char* name;
  uint32_t cursor;
  uint32_t length;
  bool terminator;
  int file_index;
  int result;              // bytes used or -1
  uint32_t cursor_after;
  std::vector<int> pending;  // blocks pending afterwards, ascending
};

class PlaceFileCaseTest : public BlockImageTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(PlaceFileCaseTest, PlacesOrRefuses) {
  const PlaceCase& c = GetParam();
  // A refused file is never read, so huge lengths need no real buffer behind them.
  const std::vector<uint8_t> bytes = Pattern(std::min(c.length, IMAGE_SIZE), 5);
  // Replaces the fixture's starting cursor, since several cases begin unaligned or close to a
  // limit.
  cursor = c.cursor;
  EXPECT_EQ(PlaceFile(*image, states, c.file_index, cursor, bytes.data(), c.length, c.terminator),
            c.result);
  // Checked for refusals too: the cursor may already have moved up to a block boundary when the
  // file is turned down.
  EXPECT_EQ(cursor, c.cursor_after);
  EXPECT_EQ(BlocksIn(BLOCK_PENDING), c.pending);
  if (c.result < 0) {
    // A refused file leaves the image untouched.
    EXPECT_EQ(FirstNonZero(*image, 0, IMAGE_SIZE), -1);
  }
}

// 8192 + 352254 + 1 for the terminator is 360447, exactly PLACE_LIMIT and one below IMAGE_SIZE.
// The file therefore reaches into the last block, 1407, but one byte more is refused.
constexpr uint32_t kLastFit = PLACE_LIMIT - FIRST_FILE_OFFSET - 1;  // 352254 bytes from block 32

// The size is rounded up after the terminator is added, so 512 bytes take two blocks without one
// and three with it. A cursor of 9985 first moves to 10240, block 40, and the gap is not part of
// the 256 bytes returned. Directory indices run from 0 to 63, as 256 / 4 entries fit in the block,
// and a negative index places the file without an entry. An empty file without a terminator uses
// no block, yet its entry still makes block 31 pending.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceFileCaseTest,
    ::testing::Values(
        PlaceCase{"EmptyWithTerminatorTakesOneBlock", 8192, 0, true, 0, 256, 8448, {31, 32}},
        PlaceCase{"EmptyWithoutTerminatorTakesNoBlock", 8192, 0, false, 0, 0, 8192, {31}},
        PlaceCase{"ExactBlockWithoutTerminatorHasNoPadding", 8192, 512, false, 0, 512, 8704,
                  {31, 32, 33}},
        PlaceCase{"ExactBlockWithTerminatorSpillsIntoNextBlock", 8192, 512, true, 0, 768, 8960,
                  {31, 32, 33, 34}},
        PlaceCase{"UnalignedCursorMovesToNextBlock", 9985, 10, true, 0, 256, 10496, {31, 40}},
        PlaceCase{"AlignedCursorStays", 9984, 10, true, 0, 256, 10240, {31, 39}},
        PlaceCase{"NoDirectoryEntryForNegativeIndex", 8192, 10, true, -1, 256, 8448, {32}},
        PlaceCase{"LastDirectoryEntry", 8192, 10, true, 63, 256, 8448, {31, 32}},
        PlaceCase{"IndexPastDirectoryIsRefused", 8192, 10, true, 64, -1, 8192, {}},
        PlaceCase{"FileEndingJustBelowLimitFits", 8192, kLastFit, true, 1, 352256, IMAGE_SIZE,
                  Range(31, 1407)},
        // Ends exactly at the last byte of the image, terminator included: refused.
        PlaceCase{"FileEndingAtImageEndIsRefused", 8192, kLastFit + 1, true, 1, -1, 8192, {}},
        // The +1 counts even without a terminator.
        PlaceCase{"LimitCountsTerminatorEvenWithoutOne", 8192, kLastFit + 1, false, 1, -1, 8192, {}},
        PlaceCase{"RefusedFileStillMovesCursor", 0x57F01, 0, true, 0, -1, 0x58000, {}},
        // Sizes are summed without wrap-around.
        PlaceCase{"HugeLengthDoesNotWrap", 8192, 0xFFFFFFFFu, false, 0, -1, 8192, {}},
        PlaceCase{"CursorNearTopDoesNotWrap", 0xFFFFFF01u, 0, false, 0, -1, 0xFFFFFF01u, {}}),
    [](const ::testing::TestParamInfo<PlaceCase>& test) { return std::string(test.param.name); });

TEST_F(BlockImageTest, EmptyFileGetsDirectoryEntryAndZeroBlock) {
  std::memset(image->Block(32), 0xEE, BLOCK_SIZE);
  // A null pointer is accepted with length 0. The terminator alone claims block 32, and the whole
  // block is zeroed over the filler.
  EXPECT_EQ(PlaceFile(*image, states, 0, cursor, nullptr, 0, true), 256);
  EXPECT_EQ(DirectoryBytes(0), (std::vector<uint8_t>{0x20, 0x00, 0xE0, 0xFF}));
  const std::vector<uint8_t> zeros(BLOCK_SIZE, 0);
  EXPECT_EQ(0, std::memcmp(image->Block(32), zeros.data(), BLOCK_SIZE));
}

TEST_F(BlockImageTest, ClearImageResetsAPreviousTransfer) {
  const std::vector<uint8_t> page = Pattern(600, 1);
  PlaceFile(*image, states, 0, cursor, page.data(), 600, true);
  // Leaves one block done and others pending, so that the reset has to undo both states.
  SetBlockState(states, 32, BLOCK_DONE);
  // The cursor is not passed in and keeps its place, so whoever starts a new transfer must set it
  // back as well.
  ClearImage(*image, states);
  EXPECT_EQ(BlocksIn(BLOCK_SKIP), Range(0, BLOCK_COUNT - 1));
  EXPECT_EQ(FirstNonZero(*image, 0, IMAGE_SIZE), -1);
}

TEST_F(BlockImageTest, NothingPendingMeansNoBlockToSend) {
  // -1 rather than 0, because 0 is a valid block number.
  EXPECT_EQ(LowestPendingBlock(states), -1);
  EXPECT_EQ(CountBlockProgress(states).total, 0);
}

// A transfer driven by the helpers alone: the directory first, then the files in order, and the
// progress after each acknowledgement.
TEST_F(BlockImageTest, TransferSendsDirectoryFirstThenBlocksInOrder) {
  const std::vector<uint8_t> page = Pattern(1731, 3);
  const std::vector<uint8_t> blob = Pattern(8420, 90);
  PlaceFile(*image, states, 0, cursor, page.data(), 1731, true);
  PlaceFile(*image, states, 1, cursor, blob.data(), 8420, true);

  std::vector<int> sent;
  std::vector<int> done;
  // Marking a block done is what moves the loop on; a block left pending would be picked again.
  // The directory comes first simply because block 31 lies below the file blocks.
  for (int block = LowestPendingBlock(states); block >= 0; block = LowestPendingBlock(states)) {
    // Resends pick the same block until it is acknowledged.
    ASSERT_EQ(LowestPendingBlock(states), block);
    sent.push_back(block);
    ASSERT_TRUE(BlockMatches(*image, static_cast<uint32_t>(block), image->Block(block)));
    SetBlockState(states, block, BLOCK_DONE);
    const BlockProgress progress = CountBlockProgress(states);
    // Done blocks still count towards the total, so it stays at 1 + 7 + 33 = 41 while done climbs
    // from 1 to 41.
    ASSERT_EQ(progress.total, 41);
    done.push_back(progress.done);
    // Ends the loop if a block is handed out again after it was marked done.
    ASSERT_LE(sent.size(), 41u);
  }
  std::vector<int> expected = Range(32, 71);
  expected.insert(expected.begin(), DIRECTORY_BLOCK);
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(done, Range(1, 41));
  EXPECT_EQ(BlocksIn(BLOCK_DONE), expected);
}

TEST_F(BlockImageTest, ProgressCountsDoneAndPendingButNotSkipped) {
  SetBlockState(states, 31, BLOCK_DONE);
  SetBlockState(states, 32, BLOCK_PENDING);
  SetBlockState(states, 1407, BLOCK_PENDING);
  const BlockProgress progress = CountBlockProgress(states);
  EXPECT_EQ(progress.done, 1);
  EXPECT_EQ(progress.total, 3);
}

TEST_F(BlockImageTest, AcknowledgementMustEchoTheBlockExactly) {
  const std::vector<uint8_t> page = Pattern(300, 9);
  PlaceFile(*image, states, 0, cursor, page.data(), 300, true);
  // The 300 bytes fill block 32 and put 44 into block 33, where zeros follow, so the two blocks
  // differ.
  std::vector<uint8_t> echo(image->Block(33), image->Block(33) + BLOCK_SIZE);
  EXPECT_TRUE(BlockMatches(*image, 33, echo.data()));
  EXPECT_FALSE(BlockMatches(*image, 32, echo.data())) << "right data, wrong block";
  // Flips a single bit in the last byte, which a comparison of fewer than 256 bytes would miss.
  echo[255] ^= 1;
  EXPECT_FALSE(BlockMatches(*image, 33, echo.data())) << "last byte differs";
  const std::vector<uint8_t> zeros(BLOCK_SIZE, 0);
  // Block 1407 is the last one and was never written, so zeros match it. Higher numbers must be
  // refused whatever the data, as there is nothing in the image to compare with.
  EXPECT_TRUE(BlockMatches(*image, 1407, zeros.data()));
  EXPECT_FALSE(BlockMatches(*image, 1408, zeros.data())) << "past the image";
  EXPECT_FALSE(BlockMatches(*image, 0xFFFF, zeros.data()));
}

TEST(TransferTimingTest, ActsOnWholeSecondsOfSilence) {
  const time_t t = 1'800'000'000;
  // Only the difference between the two times counts, except that a last_ack of 0 means nothing
  // has been sent yet and starts the transfer. Silence of 0 to 2 seconds waits, 3 to 6 resends,
  // and 7 or more gives up. A negative difference gives up too, so a clock set back cannot leave
  // the transfer waiting.
  const struct {
    time_t now;
    time_t last_ack;
    TransferAction action;
  } cases[] = {
      {t, 0, TRANSFER_START},
      {t, t, TRANSFER_WAIT},
      {t + 2, t, TRANSFER_WAIT},
      {t + 3, t, TRANSFER_RESEND},  // more than 2 seconds
      {t + 6, t, TRANSFER_RESEND},
      {t + 7, t, TRANSFER_TIMEOUT},
      {t + 100, t, TRANSFER_TIMEOUT},
      {t - 1, t, TRANSFER_TIMEOUT},  // clock set back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTransferAction(c.now, c.last_ack), c.action) << (c.now - c.last_ack);
  }
}

}  // namespace
