// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/page_file.h"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

#include "base/file_reading.h"
#include "config/message_catalogue.h"

namespace {

// The page followed by zero bytes: 256 of them are promised, 512 leave room to spare.
uint8_t* CopyPage(const void* bytes, size_t length, uint32_t& size) {
  // The block comes from malloc and passes to the caller, who releases it with free. size counts
  // the page only, not the zero bytes behind it.
  uint8_t* block = static_cast<uint8_t*>(std::malloc(length + 512));
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes, length);
  std::memset(block + length, 0, 512);
  size = static_cast<uint32_t>(length);
  return block;
}

}  // namespace

uint8_t* LoadPageData(const std::string& path, uint32_t& size) {
  size = 0;
  std::string contents;
  int error_number = 0;
  if (!path.empty() && ReadFileAtMost(path, PAGE_READ_LIMIT, &contents, &error_number) != FileRead::CANNOT_READ) {
    return CopyPage(contents.data(), contents.size(), size);
  }

  GBytes* bundled = g_resources_lookup_data(PAGE_RESOURCE_PATH, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bundled == nullptr) return nullptr;
  gsize bundled_length = 0;
  const void* bundled_bytes = g_bytes_get_data(bundled, &bundled_length);
  uint8_t* page = nullptr;
  if (bundled_bytes != nullptr && bundled_length > 0 && bundled_length <= PAGE_READ_LIMIT) {
    page = CopyPage(bundled_bytes, bundled_length, size);
    // Only a path with nothing behind it gets the copy: an unreadable file or a directory stays.
    if (page != nullptr && !path.empty() && !g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(page),
                          static_cast<gssize>(size), nullptr);
    }
  }
  g_bytes_unref(bundled);
  return page;
}

PageImageResult PlacePageFiles(const FilePlacer& place, uint32_t& cursor, const uint8_t* page,
                               uint32_t page_size, uint8_t* catalogue_buffer,
                               uint32_t catalogue_capacity) {
  if (page == nullptr) return PAGE_IMAGE_NO_PAGE;
  // The page is file 0 and must be placed before the catalogue, because both share the cursor.
  if (place(0, cursor, page, page_size, true) < 0) return PAGE_IMAGE_TOO_LARGE;
  int blob_length = BuildCatalogueBlob(catalogue_buffer, catalogue_capacity);
  // The catalogue is optional: when its blob does not fit the buffer, the image is still ready
  // with the page alone.
  if (blob_length <= 0) return PAGE_IMAGE_READY;
  if (place(1, cursor, catalogue_buffer, static_cast<uint32_t>(blob_length), true) < 0) {
    return PAGE_IMAGE_TOO_LARGE;
  }
  return PAGE_IMAGE_READY;
}
