// SPDX-License-Identifier: GPL-3.0-or-later
// The flash image a file write sends: the web page as file 0 and the message table as file 1, from
// the first file block on. Built once here for the main window's batches, the batch window and the
// command line; the main window's own file write places the same files through its PlaceFile hook.
#pragma once

#include <cstdint>
#include <memory>

#include "config/page_file.h"
#include "device/flash_image.h"

// A fresh image with `page` (`size` bytes; null for none) and the message table placed.
// *result: PAGE_IMAGE_READY, or why the image cannot be written (then it is null).
std::shared_ptr<const FlashImage> BuildPageImage(const std::uint8_t* page, std::uint32_t size,
                                                 PageImageResult* result);

// The longest page, in bytes, that fits into the image beside the message table.
std::uint32_t LongestPageThatFits();
