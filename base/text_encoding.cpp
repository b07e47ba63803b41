// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/text_encoding.h"

#include <glib.h>

#include <cstring>
#include <vector>

namespace {

// Plain conversion, no fallback characters: anything the converter rejects (invalid or cut-off
// input) is handed back as it came, so a caller never loses the text.
//
// Passwords pass through here, so the conversion runs in one buffer of its own, large enough for
// any result (neither direction takes more than two bytes per input byte), and wiped before it is
// freed: a growing buffer would leave copies behind in freed memory.
std::string Convert(const char* text, const char* to, const char* from) {
  if (text == nullptr) return std::string();
  const size_t length = std::strlen(text);
  GIConv converter = g_iconv_open(to, from);
  if (converter == reinterpret_cast<GIConv>(-1)) return std::string(text);
  std::vector<char> buffer(2 * length + 4);
  gchar* in = const_cast<gchar*>(text);
  gsize in_left = length;
  gchar* out = buffer.data();
  gsize out_left = buffer.size();
  bool converted = g_iconv(converter, &in, &in_left, &out, &out_left) != static_cast<gsize>(-1) && in_left == 0;
  // Whatever the converter still holds back belongs to the result too.
  if (converted) converted = g_iconv(converter, nullptr, nullptr, &out, &out_left) != static_cast<gsize>(-1);
  g_iconv_close(converter);
  std::string result;
  if (converted) {
    const size_t written = static_cast<size_t>(out - buffer.data());
    result.assign(buffer.data(), strnlen(buffer.data(), written));  // up to the first zero byte
  } else {
    result.assign(text, length);
  }
  explicit_bzero(buffer.data(), buffer.size());
  return result;
}

}  // namespace

std::string ToUtf8(const char* text) { return Convert(text, "UTF-8", "GB18030"); }

std::string ToGb18030(const char* text) { return Convert(text, "GB18030", "UTF-8"); }
