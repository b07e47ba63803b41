// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The web page written to a device as file 0 of the flash image, next to the message catalogue
// (file 1). Plain functions, no window: ConfigDlg keeps the loaded page and shows the messages.

#include <cstdint>
#include <functional>
#include <string>

// Where the built-in page lives in the resource bundle.
#define PAGE_RESOURCE_PATH "/torvexa_config/index.html"

// A page file is read up to the size of the whole flash (1408 blocks of 256 bytes): a page of that
// size cannot fit beside the directory, so nothing past it is ever read (a file of any size, or
// /dev/zero, costs no more).
constexpr uint32_t PAGE_READ_LIMIT = 1408u * 256u;

// Reads the page at `path`. When the path is empty or the file cannot be read, the bundle's page is
// taken instead and, if nothing at all exists at a non-empty path, also written there so the user
// finds a copy to edit. A file that exists but cannot be read is never touched; a file larger than
// PAGE_READ_LIMIT gives its first PAGE_READ_LIMIT bytes, which no flash image can hold.
// Returns a malloc block of size + 512 bytes (the page, then at least 256 zero bytes) that the
// caller frees, and sets `size`; returns null with size 0 when no page could be had.
uint8_t* LoadPageData(const std::string& path, uint32_t& size);

enum PageImageResult {
  PAGE_IMAGE_READY = 0,      // page (and catalogue, when there is one) placed
  PAGE_IMAGE_NO_PAGE = -1,   // nothing to place as file 0
  PAGE_IMAGE_TOO_LARGE = -2  // page or catalogue does not fit in the flash
};

// Puts one file into the flash image: (file index, cursor, bytes, length, add terminator) -> image
// bytes used, or -1 when it does not fit. The dialog's PlaceFile, or the plain one in tests.
using FilePlacer = std::function<int(int, uint32_t&, const uint8_t*, uint32_t, bool)>;

// Places the page as file 0 and then the catalogue blob, built into `catalogue_buffer`, as file 1,
// both with a terminating zero byte. A catalogue that cannot be built leaves the page alone in the
// image. On PAGE_IMAGE_TOO_LARGE the image is left partly filled.
PageImageResult PlacePageFiles(const FilePlacer& place, uint32_t& cursor, const uint8_t* page,
                               uint32_t page_size, uint8_t* catalogue_buffer,
                               uint32_t catalogue_capacity);
