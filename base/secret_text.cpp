// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/secret_text.h"

#include <glib.h>

#include "base/secure_wipe.h"

// Grows the text through a second buffer and wipes the old one before it is freed, as the string's
// own reallocation would not. With 60 characters held, adding 10 exceeds a capacity of 64 and
// reserves 140.
void SecretText::Append(const char* bytes, size_t length) {
  if (text_.size() + length > text_.capacity()) {
    std::string bigger;
    bigger.reserve(2 * (text_.size() + length));
    bigger.append(text_);
    Wipe();
    text_.swap(bigger);
  }
  text_.append(bytes, length);
}

void SecretText::Wipe() {
  if (!text_.empty()) SecureWipe(&text_[0], text_.size());
  text_.clear();
}

SecretTextProblem CheckSecretText(const std::string& text) {
  if (text.find('\0') != std::string::npos) return SecretTextProblem::NUL_BYTE;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return SecretTextProblem::NOT_UTF8;
  return SecretTextProblem::NONE;
}
