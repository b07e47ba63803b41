#include "base/text_encoding.h"

#include <glib.h>

namespace {

// Plain conversion, no fallback characters: anything the converter rejects (invalid or cut-off
// input) is handed back as it came, so a caller never loses the text.
std::string Convert(const char* text, const char* to, const char* from) {
  if (text == nullptr) return std::string();
  GError* error = nullptr;
  gchar* converted = g_convert(text, -1, to, from, nullptr, nullptr, &error);
  if (converted == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::string(text);
  }
  std::string result(converted);  // up to the first zero byte
  g_free(converted);
  return result;
}

}  // namespace

std::string ToUtf8(const char* text) { return Convert(text, "UTF-8", "GB18030"); }

std::string ToGb18030(const char* text) { return Convert(text, "GB18030", "UTF-8"); }
