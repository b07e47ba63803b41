// SPDX-License-Identifier: GPL-3.0-or-later
// The one image of a page and the message table: the longest page that fits is exact, and an image
// that cannot be written is none at all, with the reason.
#include "fleet/page_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(PageImage, TheLongestPageThatFitsIsExactAndAnImageThatCannotBeWrittenIsNone) {
  const std::uint32_t fits = LongestPageThatFits();
  ASSERT_GT(fits, 300000u);
  struct Case {
    const char* name;
    bool page;
    std::uint32_t size;
    PageImageResult result;
  };
  const Case cases[] = {
      {"the longest page", true, fits, PAGE_IMAGE_READY},
      {"one byte more", true, fits + 1, PAGE_IMAGE_TOO_LARGE},
      {"an empty page", true, 0, PAGE_IMAGE_READY},
      {"no page", false, 0, PAGE_IMAGE_NO_PAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> page(c.size + 1, 'p');
    PageImageResult result = PAGE_IMAGE_READY;
    const auto image = BuildPageImage(c.page ? page.data() : nullptr, c.size, &result);
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(image != nullptr, c.result == PAGE_IMAGE_READY);
    if (image == nullptr) continue;
    // The page from the first file block on, then its terminator.
    EXPECT_EQ(std::memcmp(image->image().bytes + FIRST_FILE_OFFSET, page.data(), c.size), 0);
    EXPECT_EQ(image->image().bytes[FIRST_FILE_OFFSET + c.size], 0);
    EXPECT_GT(image->Progress().total, static_cast<int>(c.size / BLOCK_SIZE));
  }
}

}  // namespace
