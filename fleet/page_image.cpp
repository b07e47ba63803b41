// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/page_image.h"

#include <vector>

#include "config/message_catalogue.h"

namespace {

// Clears the image first, so one image can be placed into again and again, as LongestPageThatFits
// does.
PageImageResult PlaceInto(FlashImage& image, const std::uint8_t* page, std::uint32_t size) {
  image.ClearImage();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  std::vector<std::uint8_t> catalogue(CATALOGUE_BLOB_LIMIT + 1);
  return PlacePageFiles(
      [&image](int file, std::uint32_t& at, const std::uint8_t* bytes, std::uint32_t length, bool terminator) {
        return image.PlaceFile(file, at, bytes, length, terminator);
      },
      cursor, page, size, catalogue.data(), static_cast<std::uint32_t>(catalogue.size()));
}

}  // namespace

// *result is set on both ways out, so a null image comes with its reason.
std::shared_ptr<const FlashImage> BuildPageImage(const std::uint8_t* page, std::uint32_t size,
                                                 PageImageResult* result) {
  auto image = std::make_shared<FlashImage>();
  *result = PlaceInto(*image, page, size);
  return *result == PAGE_IMAGE_READY ? image : nullptr;
}

std::uint32_t LongestPageThatFits() {
  // Placed for trial lengths: whatever the placement's rules (a terminator, whole blocks, the table
  // after the page), the answer is what it takes.
  FlashImage scratch;
  // Bisection: `fits` is the longest length known to fit (0 is assumed, not tried) and `too_long`
  // the shortest taken not to. From 0 and 8 it tries 4, and if that fits, 6. It ends when the two
  // are neighbours.
  std::uint32_t fits = 0;
  std::uint32_t too_long = BLOCK_COUNT * BLOCK_SIZE;
  // One buffer serves every trial, since each tried length is below its size.
  const std::vector<std::uint8_t> page(too_long, 'p');
  while (too_long - fits > 1) {
    const std::uint32_t length = fits + (too_long - fits) / 2;
    (PlaceInto(scratch, page.data(), length) == PAGE_IMAGE_READY ? fits : too_long) = length;
  }
  return fits;
}
