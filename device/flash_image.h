// SPDX-License-Identifier: GPL-3.0-or-later
// The image of a device's flash that a file transfer writes: the blocks and which of them are placed.
// Its owner builds it (352 KiB, so it exists only for a file write) and hands it to one or more
// sessions, which only read it: one image serves any number of devices written at once.
#pragma once

#include <cstdint>

#include "device/block_image.h"

class FlashImage {
 public:
  // All zero, every block skipped.
  FlashImage();
  FlashImage(const FlashImage&) = default;
  FlashImage& operator=(const FlashImage&) = default;

  // Back to all zero, every block skipped.
  void ClearImage();
  // Places one file (see ::PlaceFile): bytes used, or -1 when it does not fit.
  int PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes, std::uint32_t length,
                bool add_terminator);

  const BlockImage& image() const { return image_; }
  const std::uint8_t* Block(int block) const { return image_.Block(block); }
  const BlockStates& states() const { return states_; }
  std::uint8_t BlockState(int block) const { return BlockStateAt(states_, block); }
  // Blocks placed (all pending until a transfer writes them).
  BlockProgress Progress() const { return CountBlockProgress(states_); }

 private:
  BlockImage image_;
  BlockStates states_;
};
