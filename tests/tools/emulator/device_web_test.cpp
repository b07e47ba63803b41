// SPDX-License-Identifier: GPL-3.0-or-later
// Finding a file in an emulated flash through its directory, as the device's web server does.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tools/emulator/device_web.h"
#include "tools/emulator/emulated_device.h"

namespace {

using Flash = std::vector<uint8_t>;

// The directory is block 31, at byte 7936. With four bytes per entry the block holds 64 entries,
// so 63 is the last valid index.
constexpr size_t DIRECTORY = 31 * 256;

// An empty flash with one directory entry and bytes at a block.
Flash WithEntry(int index, uint16_t start, uint16_t negated, int block, const std::string& bytes) {
  Flash flash(emulator::FLASH_SIZE, 0);
  // An entry is two little-endian halves, the start block and its two's complement: 32 (0x0020)
  // goes with 0xFFE0, and their sum is 0 modulo 65536.
  uint8_t* entry = flash.data() + DIRECTORY + 4 * index;
  emulator::StoreLe16(entry, start);
  emulator::StoreLe16(entry + 2, negated);
  std::copy(bytes.begin(), bytes.end(), flash.begin() + static_cast<long>(block) * 256);
  return flash;
}

TEST(FlashFile, FollowsTheDirectoryUpToTheTerminator) {
  // Without a zero byte, a file in block 1407 runs exactly to the end of the flash.
  const std::string last_block(256, 'x');
  struct Case {
    const char* name;
    Flash flash;
    int index;
    bool found;
    std::string file;
  };
  // 0xFFE1 misses the complement of 32 by one. An all-zero entry does sum to 0 but still must not
  // count as a file. The first page is 8 characters, a zero and "old", 12 bytes, so reading past
  // the terminator would show.
  const Case cases[] = {
      {"nothing written", Flash(emulator::FLASH_SIZE, 0), 0, false, ""},
      {"a flash never touched (no bytes)", Flash(), 0, false, ""},
      {"file 0 at block 32", WithEntry(0, 32, 0xFFE0, 32, std::string("<p>a</p>\0old", 12)), 0, true, "<p>a</p>"},
      {"file 1 has its own entry", WithEntry(1, 40, 0xFFD8, 40, "blob"), 1, true, "blob"},
      {"file 1's entry is not file 0's", WithEntry(1, 40, 0xFFD8, 40, "blob"), 0, false, ""},
      {"halves disagree", WithEntry(0, 32, 0xFFE1, 32, "page"), 0, false, ""},
      {"start past the flash", WithEntry(0, 1408, 0xFA80, 32, "page"), 0, false, ""},
      {"no terminator before the end", WithEntry(0, 1407, 0xFA81, 1407, last_block), 0, true, last_block},
      {"an empty file", WithEntry(0, 32, 0xFFE0, 32, ""), 0, true, ""},
      {"index past the directory", WithEntry(0, 32, 0xFFE0, 32, "page"), 64, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset makes the empty-file case fail if the function returns true without writing the
    // result.
    std::string file = "unchanged";
    EXPECT_EQ(emulator::FlashFile(c.flash, c.index, &file), c.found);
    if (c.found) {
      EXPECT_EQ(file, c.file);
    }
  }
}

}  // namespace
