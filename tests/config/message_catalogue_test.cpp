// SPDX-License-Identifier: GPL-3.0-or-later
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/message_catalogue.h"
#include "base/text_encoding.h"

namespace {

// Checks the binary message catalogue that BuildCatalogueBlob makes from a table of ids and texts.
// The blob starts with a header of one four-byte entry per id, holding a 16-bit offset and its
// negation, both low byte first; the zero-terminated texts follow, packed in table order. The
// fixture builds the program's own catalogue once per test and looks at it through OffsetOf and
// TextAt. Other tests check the source table, its GB18030 encoding, and the builder with small
// tables and tight capacities.
constexpr uint32_t kBufferSize = 0x10000;
constexpr int kBlobSize = 8420;
// Ids 0 to 240 give 241 entries of four bytes, 964 in all, which is also the offset of the first
// text.
constexpr int kHeaderSize = 964;

// Reads two bytes, low byte first. The caller must keep at + 1 inside the vector, as nothing here
// checks it.
uint16_t U16At(const std::vector<uint8_t>& blob, size_t at) {
  return static_cast<uint16_t>(blob[at] | (blob[at + 1] << 8));
}

// Builds the program's blob into a 64 KB buffer prefilled with 0xAA, as the dialog does.
class CatalogueBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefill makes bytes the builder did not write stand out from the zeros it did write.
    buffer.assign(kBufferSize, 0xAA);
    length = BuildCatalogueBlob(buffer.data(), kBufferSize);
  }
  uint16_t OffsetOf(uint32_t id) const { return U16At(buffer, 4 * id); }
  // Reads up to the first zero byte, so the offset must point at a text the builder has
  // terminated.
  std::string TextAt(uint16_t offset) const {
    return std::string(reinterpret_cast<const char*>(buffer.data()) + offset);
  }
  std::vector<uint8_t> buffer;
  int length = 0;
};

TEST_F(CatalogueBlobTest, HasTheDevicesLength) { EXPECT_EQ(length, kBlobSize); }

// SHA-256 of the blob as laid out by an independent builder from the message list; any typo in a
// text or a wrong header byte changes it.
TEST_F(CatalogueBlobTest, MatchesReferenceDigest) {
  // With a shorter blob the digest would take in prefill bytes and say nothing useful, so the
  // length comes first.
  ASSERT_EQ(length, kBlobSize);
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, buffer.data(), kBlobSize);
  // Not fatal, so that the digest string, which GLib allocates, is still freed after a mismatch.
  EXPECT_STREQ(digest, "5cc69a683cc555d0421e4aba0ff545eed0f975baf1c8a5759240f83c964cadbf");
  g_free(digest);
}

struct HeaderCase {
  uint32_t id;
  uint8_t bytes[4];
};

TEST_F(CatalogueBlobTest, HeaderEntriesHaveKnownBytes) {
  // The second half of an entry is 0x10000 minus the offset. For id 0, 964 is 0x03C4 and its
  // negation 0xFC3C, stored as C4 03 3C FC.
  const HeaderCase cases[] = {
      {0, {0xC4, 0x03, 0x3C, 0xFC}},    // offset 964, just after the header
      {1, {0xC6, 0x03, 0x3A, 0xFC}},    // 966: text 0 is "\n" plus its zero
      {240, {0xC8, 0x20, 0x38, 0xDF}},  // 8392, the last text
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(0, std::memcmp(buffer.data() + 4 * c.id, c.bytes, 4));
  }
  EXPECT_EQ(buffer[964], '\n');
  EXPECT_EQ(buffer[965], 0);
  EXPECT_EQ(TextAt(8392), "[PSRAM] No PSRAM Detected!\n");
  // The last text has 27 characters and a zero, so it runs from 8392 to byte 8419, the end of the
  // blob.
  EXPECT_EQ(buffer[kBlobSize - 1], 0);
  EXPECT_EQ(buffer[kBlobSize], 0xAA) << "nothing written past the blob";
}

TEST_F(CatalogueBlobTest, EveryEntryPointsAtItsOwnPackedText) {
  // Follows the packing with a running offset: 964 for text 0, then 964 + 1 + 1 = 966 for text 1,
  // and so on. A gap, an overlap or a shared text breaks the chain at the entry where it occurs.
  uint32_t expected_offset = kHeaderSize;
  for (int i = 0; i < MESSAGE_CATALOGUE_SIZE; ++i) {
    const CatalogueEntry& entry = MessageCatalogue[i];
    SCOPED_TRACE(entry.id);
    const uint16_t offset = OffsetOf(entry.id);
    const uint16_t negated = U16At(buffer, 4 * entry.id + 2);
    // The sum is computed as an int and comes to 0x10000; only the cast back to 16 bits makes it
    // 0.
    EXPECT_EQ(static_cast<uint16_t>(offset + negated), 0);
    EXPECT_EQ(offset, expected_offset);
    EXPECT_EQ(TextAt(offset), entry.text);
    expected_offset += static_cast<uint32_t>(std::strlen(entry.text)) + 1;
  }
  // Catches extra bytes after the last text, which the loop cannot see.
  EXPECT_EQ(expected_offset, static_cast<uint32_t>(kBlobSize));
}

TEST_F(CatalogueBlobTest, RepeatedTextsKeepOneCopyPerId) {
  const std::pair<uint32_t, uint32_t> pairs[] = {{29, 31},   {76, 79},   {77, 80},  {78, 81},
                                                 {145, 148}, {146, 149}, {147, 150}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.first);
    // The builder must not merge equal texts: each id keeps its own offset even where the words
    // are the same.
    EXPECT_NE(OffsetOf(pair.first), OffsetOf(pair.second));
    EXPECT_EQ(TextAt(OffsetOf(pair.first)), TextAt(OffsetOf(pair.second)));
  }
  EXPECT_EQ(TextAt(OffsetOf(29)), "[USBH] Get ConfigDesc Failed!(ret=%02x)\n");
}

TEST(CatalogueCapacityTest, RefusesWhatDoesNotFitAndWritesNothing) {
  const struct {
    uint32_t capacity;
    int expected;
  } cases[] = {{0, -1}, {kHeaderSize, -1}, {8419, -1}, {8420, 8420}, {kBufferSize, 8420}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    // The buffer has its full size whatever capacity is passed, so a write beyond the stated
    // capacity shows up in the comparison below. 8419 is one byte short and 8420 fits exactly.
    std::vector<uint8_t> buffer(kBufferSize, 0xAA);
    EXPECT_EQ(BuildCatalogueBlob(buffer.data(), c.capacity), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(std::vector<uint8_t>(kBufferSize, 0xAA), buffer);
    }
  }
}

TEST(CatalogueTableTest, HoldsIdsInOrderEndedByNullRecord) {
  for (int i = 0; i < MESSAGE_CATALOGUE_SIZE; ++i) {
    // Other tests index the table by id, which works only while position and id agree.
    EXPECT_EQ(MessageCatalogue[i].id, static_cast<uint32_t>(i));
    ASSERT_NE(MessageCatalogue[i].text, nullptr) << i;
  }
  EXPECT_EQ(MessageCatalogue[MESSAGE_CATALOGUE_SIZE].id, 0u);
  // The null text is what marks the end; id 0 cannot, since it also belongs to the first message.
  EXPECT_EQ(MessageCatalogue[MESSAGE_CATALOGUE_SIZE].text, nullptr);
}

// Texts whose ends matter to the device's formatter: trailing spaces and missing line feeds.
TEST(CatalogueTableTest, TextsWithUnusualEndsAreExact) {
  const std::pair<int, const char*> cases[] = {
      {22, "[USBH] %s: "},
      {129, "INFO: "},
      {130, "DEBUG: "},
      {145, "no memory?\n"},
      {200, "usbip_net_send failed: pdu_udev"},
      {205, "usbip_net_send_op_common failed: %#0x"},
      {239, "[USBIP] End Point drop data(ret=%x,endp=%x,tog=%x,seq=%u)\n"},
  };
  for (const auto& c : cases) EXPECT_STREQ(MessageCatalogue[c.first].text, c.second) << c.first;
}

TEST(CatalogueEncodingTest, TextsHaveTheirGb18030Bytes) {
  const std::pair<int, std::vector<uint8_t>> cases[] = {
      {0, {0x0A}},
      {22, {0x5B, 0x55, 0x53, 0x42, 0x48, 0x5D, 0x20, 0x25, 0x73, 0x3A, 0x20}},
      {129, {0x49, 0x4E, 0x46, 0x4F, 0x3A, 0x20}},
      {13, {0x53, 0x79, 0x73, 0x74, 0x65, 0x6D, 0x43, 0x6C, 0x6B, 0x3A, 0x20, 0x25, 0x64, 0x0A}},
  };
  for (const auto& c : cases) {
    const std::string gb = ToGb18030(MessageCatalogue[c.first].text);
    EXPECT_EQ(std::vector<uint8_t>(gb.begin(), gb.end()), c.second) << c.first;
  }
}

// ToGb18030 hides failures, so ask the converter itself whether every text is valid.
TEST(CatalogueEncodingTest, EveryTextConvertsWithoutFailure) {
  for (int i = 0; i < MESSAGE_CATALOGUE_SIZE; ++i) {
    const char* text = MessageCatalogue[i].text;
    GError* error = nullptr;
    gsize written = 0;
    gchar* converted = g_convert(text, -1, "GB18030", "UTF-8", nullptr, &written, &error);
    ASSERT_NE(converted, nullptr) << i << ": " << (error ? error->message : "");
    // The converted bytes must equal the source bytes. That is also why strlen of a table text
    // gives its length in the blob.
    EXPECT_EQ(std::string(converted, written), text) << i;
    g_free(converted);
  }
}

TEST(CatalogueBuilderTest, EmptyTableGivesOneZeroEntry) {
  const CatalogueEntry empty[] = {{0, nullptr}};
  uint8_t out[8];
  std::memset(out, 0xAA, sizeof out);
  // The end record alone still yields the entry for id 0, four zero bytes, and the rest of the
  // buffer stays as it was.
  EXPECT_EQ(BuildCatalogueBlob(empty, out, sizeof out), 4);
  const uint8_t expected[8] = {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(0, std::memcmp(out, expected, sizeof out));
}

TEST(CatalogueBuilderTest, MissingIdsGetZeroEntries) {
  const CatalogueEntry table[] = {{0, "a"}, {3, "bc"}, {0, nullptr}};
  std::vector<uint8_t> out(64, 0xAA);
  // The highest id, 3, sets the header to four entries, 16 bytes, with ids 1 and 2 left zero. "a"
  // lies at 16 (negated 0xFFF0) and takes 2 bytes, so "bc" lies at 18 (negated 0xFFEE) and takes
  // 3.
  ASSERT_EQ(BuildCatalogueBlob(table, out.data(), 64), 16 + 2 + 3);
  const uint8_t expected[21] = {16, 0, 0xF0, 0xFF, 0, 0, 0, 0, 0, 0, 0,
                                0,  18, 0, 0xEE, 0xFF, 'a', 0, 'b', 'c', 0};
  EXPECT_EQ(0, std::memcmp(out.data(), expected, sizeof expected));
}

// The 16-bit offsets limit the blob to 0xFFFF bytes whatever the buffer.
TEST(CatalogueBuilderTest, BlobOverSixteenBitsIsRefused) {
  // Id 16382 needs 16383 entries, a header of 65532 bytes. "x" and its zero bring that to 65534,
  // which fits; "xyz" and its zero reach 65536, which does not.
  const struct {
    uint32_t id;
    const char* text;
    int expected;
  } cases[] = {
      {16382, "x", 65532 + 2},  // largest id; blob 65534 bytes
      {16382, "xyz", -1},       // 65536 bytes
      {16383, "", -1},          // header alone is 65536 bytes
      {0xFFFFFFFFu, "", -1},    // header size must not wrap to 0
  };
  // Twice the 16-bit range, so that a refusal cannot be due to the capacity.
  std::vector<uint8_t> out(0x20000, 0xAA);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const CatalogueEntry table[] = {{c.id, c.text}, {0, nullptr}};
    EXPECT_EQ(BuildCatalogueBlob(table, out.data(), 0x20000), c.expected);
  }
}

}  // namespace
