// SPDX-License-Identifier: GPL-3.0-or-later
// Wiping secrets: exactly the bytes asked for become zero, and a wiped string is empty with its old
// characters gone from the memory it keeps.
#include "base/secure_wipe.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

struct WipeRange {
  std::size_t offset;
  std::size_t length;
};

class SecureWipeRange : public ::testing::TestWithParam<WipeRange> {};

TEST_P(SecureWipeRange, ZeroesTheRangeAndNothingAroundIt) {
  const WipeRange range = GetParam();
  std::vector<unsigned char> bytes(64, 0xA5);
  SecureWipe(bytes.data() + range.offset, range.length);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool inside = i >= range.offset && i < range.offset + range.length;
    EXPECT_EQ(bytes[i], inside ? 0 : 0xA5) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, SecureWipeRange,
                         ::testing::Values(WipeRange{8, 0}, WipeRange{0, 1}, WipeRange{63, 1}, WipeRange{5, 17},
                                           WipeRange{0, 64}));

TEST(WipeString, LeavesItEmptyAndItsBufferZeroed) {
  // Short texts live inside the string object, long ones on the heap: both must be wiped.
  for (const std::string& secret : {std::string(), std::string("pw"), std::string(200, 'k')}) {
    std::string text = secret;
    const char* buffer = text.data();
    const std::size_t length = text.size();
    WipeString(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer) << "the wipe must happen in the buffer the string keeps";
    for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(buffer[i], '\0') << "byte " << i << " of " << length;
  }
}

}  // namespace
