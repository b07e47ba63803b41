// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/page_file.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/message_catalogue.h"
#include "device/block_image.h"
#include "tests/config/bundle_page.h"

namespace {

// Tests the two steps that bring a page into a flash image. LoadPageData gets the bytes from a
// file or from the built-in page; PageFileTest gives each test a fresh folder for it and checks
// the returned buffer. PlacePageFiles then puts the page and the message catalogue one after the
// other into the image that Flash holds, moving a cursor along. One test runs both steps, with
// input longer than the flash; the placement tests make up their pages.
std::string ReadFile(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return "<unreadable>";
  std::string text(contents, length);
  g_free(contents);
  return text;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
}

// The caller owns the buffer LoadPageData returns and releases it with free, not delete.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Page = std::unique_ptr<uint8_t, FreeDeleter>;

class PageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/page-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/index.html";
    bundle_ = page_test::BundlePage();
    ASSERT_FALSE(bundle_.empty()) << "the built-in page must be in the bundle";
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Loads and checks the buffer contract: the page bytes, then 256 zero bytes.
  std::string Load(const std::string& path) {
    // Starts at a value other than zero, to show that LoadPageData sets the size itself when it
    // returns no page.
    uint32_t size = 12345;
    Page page(LoadPageData(path, size));
    if (!page) {
      EXPECT_EQ(size, 0u);
      return "<none>";
    }
    for (uint32_t i = 0; i < 256; ++i) {
      EXPECT_EQ(page.get()[size + i], 0) << "byte " << i << " after the page";
    }
    return std::string(reinterpret_cast<const char*>(page.get()), size);
  }

  std::string dir_;
  std::string path_;
  std::string bundle_;
};

TEST_F(PageFileTest, MissingFileIsCreatedFromTheBundle) {
  EXPECT_EQ(Load(path_), bundle_);
  EXPECT_EQ(ReadFile(path_), bundle_);
}

// The length 17 is 3 for the opening tag, 4 raw bytes, 4 for the closing tag, the zero, 4 for
// "tail" and the 0xFF; without it the string would end at the zero.
TEST_F(PageFileTest, ExistingFileIsReadAsItIs) {
  // Not UTF-8 and with an embedded zero: the page goes to the device byte for byte.
  const std::string page("<p>\xC9\xE8\xB1\xB8</p>\0tail\xFF", 17);
  WriteFile(path_, page);
  EXPECT_EQ(Load(path_), page);
  EXPECT_EQ(ReadFile(path_), page);
}

// An empty page is a buffer with size 0, where no page would be null; the file must not be filled
// from the bundle either.
TEST_F(PageFileTest, EmptyFileIsAValidPage) {
  WriteFile(path_, "");
  uint32_t size = 99;
  Page page(LoadPageData(path_, size));
  ASSERT_TRUE(page);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(PageFileTest, UnreadablePathIsLeftAloneAndTheBundleIsUsed) {
  // A directory cannot be read as a file, even by root.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(Load(path_), bundle_);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(PageFileTest, UnwritableCopyStillGivesTheBundlePage) {
  std::string inside_missing_dir = dir_ + "/no/such/dir/index.html";
  EXPECT_EQ(Load(inside_missing_dir), bundle_);
  EXPECT_FALSE(g_file_test(inside_missing_dir.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(PageFileTest, EmptyPathUsesTheBundleAndWritesNothing) {
  EXPECT_EQ(Load(""), bundle_);
  EXPECT_FALSE(g_file_test(path_.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(PageFileTest, EveryLoadSeesTheFileAsItIsNow) {
  EXPECT_EQ(Load(path_), bundle_);
  WriteFile(path_, "<h1>edited</h1>");
  EXPECT_EQ(Load(path_), "<h1>edited</h1>");
  WriteFile(path_, "<h1>edited again, longer than before</h1>");
  EXPECT_EQ(Load(path_), "<h1>edited again, longer than before</h1>");
}

// A flash image with its block states, cleared the way a file write starts.
struct Flash {
  BlockImage image;
  BlockStates states;
  // Room for PlacePageFiles to build the catalogue in; a capacity passed to Place must not exceed
  // it.
  uint8_t catalogue[65536];
  uint32_t cursor = FIRST_FILE_OFFSET;

  Flash() { ClearImage(image, states); }
  // The placer captures this, so it must not outlive the Flash it came from.
  FilePlacer Placer() {
    return [this](int file_index, uint32_t& at, const uint8_t* bytes, uint32_t length, bool terminator) {
      return PlaceFile(image, states, file_index, at, bytes, length, terminator);
    };
  }
  PageImageResult Place(const std::vector<uint8_t>& page, uint32_t capacity = 65536) {
    return PlacePageFiles(Placer(), cursor, page.data(), static_cast<uint32_t>(page.size()), catalogue, capacity);
  }
  FileDirectoryEntry Entry(int k) { return ReadDirectory(image).entries[k]; }
};

// A page larger than the whole flash is read no further than the flash, a page that no image holds
// (the window then says it exceeds the flash); /dev/zero included, which never ends.
TEST_F(PageFileTest, APageLargerThanTheFlashOrDevZeroIsReadNoFurtherThanTheFlash) {
  for (const std::string& path : {std::string("/dev/zero"), path_}) {
    // Written in the second round, 5000 bytes past the limit; /dev/zero needs no preparation.
    if (path == path_) WriteFile(path_, std::string(PAGE_READ_LIMIT + 5000, 'x'));
    const std::string page = Load(path);
    EXPECT_EQ(page.size(), PAGE_READ_LIMIT) << path;
    auto flash = std::make_unique<Flash>();
    EXPECT_EQ(flash->Place(std::vector<uint8_t>(page.begin(), page.end())), PAGE_IMAGE_TOO_LARGE) << path;
  }
}

int CatalogueLength() {
  std::vector<uint8_t> blob(65536);
  return BuildCatalogueBlob(blob.data(), static_cast<uint32_t>(blob.size()));
}

TEST(PagePlacementTest, PageAndCatalogueFollowEachOther) {
  // The block numbers below rest on this length, so a changed catalogue stops the test here.
  ASSERT_EQ(CatalogueLength(), 8420);
  auto flash = std::make_unique<Flash>();
  std::vector<uint8_t> page(1731, 'p');
  ASSERT_EQ(flash->Place(page), PAGE_IMAGE_READY);
  // The page starts at byte 8192, block 32 of 256 bytes. With its terminator it has 1732 bytes,
  // which take 7 blocks, so the catalogue starts at 39; its 8420 bytes take 33, and the cursor
  // ends at 72 * 256 = 18432.
  EXPECT_EQ(flash->Entry(0).start_block, 32);
  EXPECT_EQ(flash->Entry(0).negated_start, 0x10000 - 32);
  EXPECT_EQ(flash->Entry(1).start_block, 39);
  EXPECT_EQ(flash->Entry(1).negated_start, 0x10000 - 39);
  EXPECT_EQ(flash->cursor, 18432u);
  // The page, its terminator, then the catalogue as built.
  EXPECT_EQ(0, std::memcmp(flash->image.bytes + 8192, page.data(), page.size()));
  EXPECT_EQ(flash->image.bytes[8192 + 1731], 0);
  EXPECT_EQ(0, std::memcmp(flash->image.bytes + 39 * 256, flash->catalogue, 8420));
  // The extra block is the directory's.
  EXPECT_EQ(CountBlockProgress(flash->states).total, 1 + 7 + 33);
}

TEST(PagePlacementTest, EmptyPageTakesOneBlock) {
  auto flash = std::make_unique<Flash>();
  // Length 0 with a pointer is an empty page, whose terminator still takes a block; a null pointer
  // means no page, as the next test shows.
  uint8_t dummy = 0;
  ASSERT_EQ(PlacePageFiles(flash->Placer(), flash->cursor, &dummy, 0, flash->catalogue, 65536), PAGE_IMAGE_READY);
  EXPECT_EQ(flash->Entry(0).start_block, 32);
  EXPECT_EQ(flash->Entry(1).start_block, 33);
}

TEST(PagePlacementTest, NoPageIsReportedAndNothingPlaced) {
  auto flash = std::make_unique<Flash>();
  EXPECT_EQ(PlacePageFiles(flash->Placer(), flash->cursor, nullptr, 0, flash->catalogue, 65536), PAGE_IMAGE_NO_PAGE);
  EXPECT_EQ(CountBlockProgress(flash->states).total, 0);
}

TEST(PagePlacementTest, CatalogueThatCannotBeBuiltLeavesThePageAlone) {
  auto flash = std::make_unique<Flash>();
  std::vector<uint8_t> page(100, 'x');
  // A catalogue that does not fit in 16 bytes is left out, yet the result is still READY: its
  // directory entry stays zero and the cursor stops after the page's block.
  ASSERT_EQ(flash->Place(page, /*capacity=*/16), PAGE_IMAGE_READY);
  EXPECT_EQ(flash->Entry(0).start_block, 32);
  EXPECT_EQ(flash->Entry(1).start_block, 0);
  EXPECT_EQ(flash->cursor, 8192u + 256u);
}

struct SizeCase {
  uint32_t page_length;
  PageImageResult result;
  bool page_placed;
  bool catalogue_placed;
};

class PageSizeLimitTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PageSizeLimitTest, FollowsTheFlashSize) {
  ASSERT_EQ(CatalogueLength(), 8420);
  const SizeCase& c = GetParam();
  auto flash = std::make_unique<Flash>();
  std::vector<uint8_t> page(c.page_length, 'h');
  EXPECT_EQ(flash->Place(page), c.result);
  // A start block of 0 means not placed, since files start at block 32 or later.
  EXPECT_EQ(flash->Entry(0).start_block != 0, c.page_placed);
  EXPECT_EQ(flash->Entry(1).start_block != 0, c.catalogue_placed);
}

// 343807 bytes and the terminator fill 1343 blocks, leaving just the 33 the catalogue needs. One
// byte more takes another block: the page is still placed, but the catalogue is not and the result
// is TOO_LARGE. From 352255 on, the page itself is refused.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PageSizeLimitTest,
    ::testing::Values(SizeCase{343807, PAGE_IMAGE_READY, true, true},
                      SizeCase{343808, PAGE_IMAGE_TOO_LARGE, true, false},
                      SizeCase{352254, PAGE_IMAGE_TOO_LARGE, true, false},
                      SizeCase{352255, PAGE_IMAGE_TOO_LARGE, false, false}));

TEST(PagePlacementTest, LargestPageFillsTheImageToItsLastBlock) {
  auto flash = std::make_unique<Flash>();
  std::vector<uint8_t> page(343807, 'h');
  ASSERT_EQ(flash->Place(page), PAGE_IMAGE_READY);
  // 8192 + 1343 * 256 + 33 * 256 = 360448, the whole image.
  EXPECT_EQ(flash->cursor, IMAGE_SIZE);
}

}  // namespace
