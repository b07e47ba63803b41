// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// One device log-message format. The device numbers its messages; we only carry the texts.
struct CatalogueEntry {
  uint32_t id;
  const char* text;  // printf-style format, ASCII; null ends the table
};

// Number of messages in MessageCatalogue (ids 0..240), not counting the terminating record.
constexpr int MESSAGE_CATALOGUE_SIZE = 241;

// The device's message formats in id order, ended by { 0, nullptr }.
extern const CatalogueEntry MessageCatalogue[MESSAGE_CATALOGUE_SIZE + 1];

// Largest blob the 16-bit offsets of the header can address.
constexpr uint32_t CATALOGUE_BLOB_LIMIT = 0xFFFF;

// Writes the blob of MessageCatalogue to out: a header of 4 bytes per id 0..max id (16-bit LE text
// offset, then its negation mod 65536; zeros for ids not in the table), then every text with its
// zero byte, packed. Returns the blob length, or -1 when it exceeds capacity or 0xFFFF bytes (then
// nothing is written).
int BuildCatalogueBlob(uint8_t* out, uint32_t capacity);

// The same for any table ended by a null text.
int BuildCatalogueBlob(const CatalogueEntry* table, uint8_t* out, uint32_t capacity);
