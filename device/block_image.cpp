// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/block_image.h"

#include <cstring>

namespace {

constexpr uint32_t DIRECTORY_OFFSET = DIRECTORY_BLOCK * BLOCK_SIZE;  // 0x1F00

void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

}  // namespace

void ClearImage(BlockImage& image, BlockStates& states) {
  std::memset(image.bytes, 0, sizeof image.bytes);
  for (int block = 0; block < BLOCK_COUNT; ++block) SetBlockState(states, block, BLOCK_SKIP);
}

int PlaceFile(BlockImage& image, BlockStates& states, int file_index, uint32_t& cursor,
              const void* bytes, uint32_t length, bool add_terminator) {
  // Every file starts on a block boundary; the moved cursor is kept even if the file is refused.
  // Sums are formed in 64 bits so that nothing wraps past the limit check.
  const uint64_t start = (static_cast<uint64_t>(cursor) + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
  if (start <= UINT32_MAX) cursor = static_cast<uint32_t>(start);

  // The +1 counts a terminator whether or not one is added: the device's flash format needs it.
  if (start + length + 1 > PLACE_LIMIT) return -1;
  // An index past the 64 entries would land in the first file's block.
  if (file_index >= DIRECTORY_ENTRIES) return -1;

  uint8_t* at = image.bytes + start;
  if (length > 0) std::memcpy(at, bytes, length);
  uint32_t used = length + (add_terminator ? 1 : 0);
  used = (used + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
  std::memset(at + length, 0, used - length);

  const int first_block = static_cast<int>(start / BLOCK_SIZE);
  for (uint32_t i = 0; i < used / BLOCK_SIZE; ++i) {
    SetBlockState(states, first_block + static_cast<int>(i), BLOCK_PENDING);
  }
  if (file_index >= 0) {
    uint8_t* entry = image.bytes + DIRECTORY_OFFSET + 4 * file_index;
    const uint16_t start_block = static_cast<uint16_t>(first_block);
    PutU16(entry, start_block);
    PutU16(entry + 2, static_cast<uint16_t>(0x10000u - start_block));
    SetBlockState(states, DIRECTORY_BLOCK, BLOCK_PENDING);
  }
  cursor = static_cast<uint32_t>(start) + used;
  return static_cast<int>(used);
}

FileDirectory ReadDirectory(const BlockImage& image) {
  FileDirectory directory{};
  const uint8_t* block = image.Block(DIRECTORY_BLOCK);
  for (int k = 0; k < DIRECTORY_ENTRIES; ++k) {
    directory.entries[k].start_block = GetU16(block + 4 * k);
    directory.entries[k].negated_start = GetU16(block + 4 * k + 2);
  }
  return directory;
}

int LowestPendingBlock(const BlockStates& states) {
  for (int block = 0; block < BLOCK_COUNT; ++block) {
    if (BlockStateAt(states, block) == BLOCK_PENDING) return block;
  }
  return -1;
}

bool BlockMatches(const BlockImage& image, uint32_t block, const uint8_t* data) {
  if (block >= static_cast<uint32_t>(BLOCK_COUNT)) return false;
  return std::memcmp(image.Block(static_cast<int>(block)), data, BLOCK_SIZE) == 0;
}

BlockProgress CountBlockProgress(const BlockStates& states) {
  BlockProgress progress{0, 0};
  for (int block = 0; block < BLOCK_COUNT; ++block) {
    const uint8_t value = BlockStateAt(states, block);
    if (value == BLOCK_DONE) {
      ++progress.done;
      ++progress.total;
    } else if (value == BLOCK_PENDING) {
      ++progress.total;
    }
  }
  return progress;
}

TransferAction NextTransferAction(time_t now, time_t last_ack_time) {
  if (last_ack_time == 0) return TRANSFER_START;
  // Unsigned on purpose: a clock set back makes the silence huge and ends the transfer.
  const uint64_t silence = static_cast<uint64_t>(now) - static_cast<uint64_t>(last_ack_time);
  if (silence >= 7) return TRANSFER_TIMEOUT;
  if (silence >= 3) return TRANSFER_RESEND;
  return TRANSFER_WAIT;
}
