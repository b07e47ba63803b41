// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/printable_text.h"

#include <cstdio>

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[12];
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
      // Above U+FFFF eight digits, so that no digit of the text can be read as part of the escape.
      AppendEscape(out, code_point < 0x80 ? "\\x%02x" : code_point <= 0xFFFF ? "\\u%04x" : "\\U%08x", code_point);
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
  // C0, DEL and C1; the line and paragraph separators; the interlinear annotation marks, which hide
  // the text between them.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  // Unicode's Default_Ignorable_Code_Point: drawn as nothing (joiners, fillers, variation selectors,
  // tags), or reordering what follows (the bidi controls).
  static constexpr std::uint32_t IGNORABLE[][2] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& range : IGNORABLE) {
    if (c < range[0]) return false;
    if (c <= range[1]) return true;
  }
  return false;
}

std::string PrintableText(const std::string& text) { return Escaped(text, true); }

std::string ValidUtf8Text(const std::string& text) { return Escaped(text, false); }
