// SPDX-License-Identifier: GPL-3.0-or-later
// The flash image a file write starts from: a new or cleared image holds no byte and no block of any
// earlier use, whatever memory it was made in.
#include "device/flash_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Every byte zero and every block skipped, so a transfer sends nothing it was not given.
void ExpectFreshImage(const FlashImage& flash) {
  int nonzero = 0;
  for (std::uint32_t o = 0; o < IMAGE_SIZE; ++o) nonzero += flash.image().bytes[o] != 0;
  EXPECT_EQ(nonzero, 0);
  int not_skipped = 0;
  for (int b = 0; b < BLOCK_COUNT; ++b) not_skipped += flash.BlockState(b) != BLOCK_SKIP;
  EXPECT_EQ(not_skipped, 0);
  EXPECT_EQ(flash.Progress().total, 0);
  EXPECT_EQ(flash.Progress().done, 0);
}

TEST(FlashImage, IsMadeEmptyInMemoryThatHeldSomethingElse) {
  // Made where another image's bytes were, as a reused heap block would be.
  auto storage = std::make_unique<unsigned char[]>(sizeof(FlashImage));
  std::memset(storage.get(), 0xEE, sizeof(FlashImage));
  FlashImage* flash = new (storage.get()) FlashImage;
  ExpectFreshImage(*flash);
  flash->~FlashImage();
}

TEST(FlashImage, APlacedPageIsPendingUntilTheImageIsCleared) {
  auto flash = std::make_unique<FlashImage>();
  const std::vector<std::uint8_t> page(600, 'p');
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  ASSERT_EQ(flash->PlaceFile(0, cursor, page.data(), static_cast<std::uint32_t>(page.size()), true), 768);
  // The directory and the page's three blocks, nothing else.
  EXPECT_EQ(flash->Progress().total, 4);
  EXPECT_EQ(flash->BlockState(DIRECTORY_BLOCK), BLOCK_PENDING);
  EXPECT_EQ(flash->BlockState(32), BLOCK_PENDING);
  EXPECT_EQ(flash->BlockState(34), BLOCK_PENDING);
  EXPECT_EQ(flash->BlockState(35), BLOCK_SKIP);
  EXPECT_EQ(std::memcmp(flash->Block(32), page.data(), page.size()), 0);

  // A copy keeps the page after the original is cleared for the next write.
  auto copy = std::make_unique<FlashImage>(*flash);
  flash->ClearImage();
  ExpectFreshImage(*flash);
  EXPECT_EQ(copy->Progress().total, 4);
  EXPECT_EQ(std::memcmp(copy->Block(32), page.data(), page.size()), 0);
}

}  // namespace
