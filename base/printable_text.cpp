// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/printable_text.h"

#include <cstdio>

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

std::string Escaped(const std::string& text, bool controls) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    std::uint32_t code_point = 0;
    const size_t length = Utf8CharAt(text, at, &code_point);
    if (length == 0) {
      AppendEscape(out, "\\x%02x", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (controls && IsHiddenControl(code_point)) {
      AppendEscape(out, code_point < 0x80 ? "\\x%02x" : "\\u%04x", code_point);
    } else if (controls && code_point == '\\') {
      // A backslash of the text itself is doubled, so that no text can pass for an escape ("\\x1b").
      out += "\\\\";
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

}  // namespace

size_t Utf8CharAt(const std::string& text, size_t at, std::uint32_t* code_point) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) {
    *code_point = first;
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  std::uint32_t value = first & (0xFFu >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if (!IsContinuation(byte(at + i))) return 0;
    value = (value << 6) | (byte(at + i) & 0x3Fu);
  }
  *code_point = value;
  return length;
}

bool IsHiddenControl(std::uint32_t c) {
  // C0, DEL and C1; the zero-width space; the Arabic letter mark, the left-to-right and right-to-left
  // marks, embeddings, overrides and isolates; the line and paragraph separators.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string PrintableText(const std::string& text) { return Escaped(text, true); }

std::string ValidUtf8Text(const std::string& text) { return Escaped(text, false); }
