// SPDX-License-Identifier: GPL-3.0-or-later
// printf-style formatting into a std::string of any length.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/string_format.h"

void StringFormatList(std::string& out, const char* format, va_list args) {
  if (format == nullptr) {
    out.clear();
    return;
  }
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    out.clear();
    return;
  }
  // Formatted into a buffer of its own and assigned last, so that out may also be an argument.
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  va_list write;
  va_copy(write, args);
  const int written = std::vsnprintf(buffer.data(), buffer.size(), format, write);
  va_end(write);
  if (written < 0) {
    out.clear();
    return;
  }
  out.assign(buffer.data(), static_cast<size_t>(length));
}

void StringFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  StringFormatList(out, format, args);
  va_end(args);
}
