// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/flash_image.h"

// Hands the image and its block states together to global functions, which the same-named members
// would hide without the leading ::.
FlashImage::FlashImage() { ::ClearImage(image_, states_); }

void FlashImage::ClearImage() { ::ClearImage(image_, states_); }

int FlashImage::PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes, std::uint32_t length,
                          bool add_terminator) {
  return ::PlaceFile(image_, states_, file_index, cursor, bytes, length, add_terminator);
}
