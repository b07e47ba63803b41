// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <ctime>

// The flash area written by a file transfer: 1408 blocks of 256 bytes. Blocks 0..30 are never
// written by a transfer, block 31 holds the file directory, files start at block 32, each on a
// block boundary and followed by zero bytes up to the end of its last block.
constexpr int BLOCK_COUNT = 1408;
constexpr int BLOCK_SIZE = 256;
constexpr uint32_t IMAGE_SIZE = BLOCK_COUNT * BLOCK_SIZE;  // 0x58000
constexpr int DIRECTORY_BLOCK = 31;
constexpr uint32_t FIRST_FILE_OFFSET = 8192;  // start of block 32
constexpr int DIRECTORY_ENTRIES = BLOCK_SIZE / 4;  // file indexes 0..63
// A placement must end (terminator counted) at or below this offset.
constexpr uint32_t PLACE_LIMIT = IMAGE_SIZE - 1;  // 0x57FFF

// Block states of a transfer.
enum : uint8_t {
  BLOCK_PENDING = 0,  // to be written, not yet acknowledged
  BLOCK_SKIP = 1,     // not part of this transfer
  BLOCK_DONE = 2,     // written and acknowledged
};

struct BlockImage {
  uint8_t bytes[IMAGE_SIZE];

  uint8_t* Block(int block) { return bytes + static_cast<uint32_t>(block) * BLOCK_SIZE; }
  const uint8_t* Block(int block) const { return bytes + static_cast<uint32_t>(block) * BLOCK_SIZE; }
};

// One state byte per block. During a transfer the receiver thread marks blocks done while the
// transfer's owner counts them for its progress, so every access goes
// through the two helpers below: single-byte atomic loads and stores, relaxed, since the transfer
// flag orders everything else.
using BlockStates = uint8_t[BLOCK_COUNT];

inline uint8_t BlockStateAt(const BlockStates& states, int block) {
  return __atomic_load_n(&states[block], __ATOMIC_RELAXED);
}

inline void SetBlockState(BlockStates& states, int block, uint8_t state) {
  __atomic_store_n(&states[block], state, __ATOMIC_RELAXED);
}

// Directory entry k (image offset 0x1F00 + 4k): start block of file k and its two's complement,
// both 16-bit little-endian. All zero for a file that is not placed.
struct FileDirectoryEntry {
  uint16_t start_block;
  uint16_t negated_start;
};

struct FileDirectory {
  FileDirectoryEntry entries[DIRECTORY_ENTRIES];
};

// Zeroes the whole image and marks every block BLOCK_SKIP. No transfer may be reading it.
void ClearImage(BlockImage& image, BlockStates& states);

// Copies length bytes into the image at cursor (first moved up to a block boundary, and stored
// back even on failure), appends a zero byte when add_terminator is set, pads with zeros to the
// end of the last block, marks those blocks pending and advances cursor past them. With
// file_index >= 0 also writes directory entry file_index and marks the directory block pending.
// Returns the number of image bytes used (a multiple of 256), or -1 when cursor + length + 1 would
// pass 0x57FFF or file_index is beyond the directory; then nothing but the cursor changes.
int PlaceFile(BlockImage& image, BlockStates& states, int file_index, uint32_t& cursor,
              const void* bytes, uint32_t length, bool add_terminator);

// Reads the 64 directory entries out of block 31.
FileDirectory ReadDirectory(const BlockImage& image);

// Lowest block in BLOCK_PENDING, or -1 when none is left: the next block a transfer sends.
int LowestPendingBlock(const BlockStates& states);

// True when data (256 bytes) is an echo of block `block` of the image; block numbers past the
// image never match.
bool BlockMatches(const BlockImage& image, uint32_t block, const uint8_t* data);

struct BlockProgress {
  int done;   // blocks in BLOCK_DONE
  int total;  // done + blocks in BLOCK_PENDING; skipped blocks do not count
};

BlockProgress CountBlockProgress(const BlockStates& states);

// What the receiver loop does on one pass of a running transfer.
enum TransferAction {
  TRANSFER_WAIT,     // an acknowledgement may still come
  TRANSFER_START,    // nothing sent yet: send the first block and stamp the time
  TRANSFER_RESEND,   // more than 2 s silent: send the same block again
  TRANSFER_TIMEOUT,  // 7 s or more silent (or the clock went back): give up
};

// Timing rule of a running transfer. last_ack_time 0 means the first block has not left yet; the
// silence now - last_ack_time is taken as unsigned, so a clock set back times out at once.
TransferAction NextTransferAction(time_t now, time_t last_ack_time);
