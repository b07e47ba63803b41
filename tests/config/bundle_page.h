// SPDX-License-Identifier: GPL-3.0-or-later
// The page built into the program, as tests compare against it.
#pragma once

#include <gio/gio.h>

#include <string>

#include "config/page_file.h"

namespace page_test {

// Empty when the bundle holds no page.
inline std::string BundlePage() {
  GBytes* bytes = g_resources_lookup_data(PAGE_RESOURCE_PATH, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::string();
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string page(data, size);
  g_bytes_unref(bytes);
  return page;
}

}  // namespace page_test
