// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

// A text wiped from memory when it goes; passwords live in these. Its characters live on the heap
// from the start, so moving one hands the buffer over instead of copying the characters, and
// Append grows it without leaving a copy behind.
class SecretText {
 public:
  SecretText() { text_.reserve(INITIAL_CAPACITY); }
  ~SecretText() { Wipe(); }
  SecretText(SecretText&& other) noexcept { text_.swap(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    Wipe();
    text_.swap(other.text_);
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  void Append(const char* bytes, size_t length);
  void Wipe();

 private:
  static constexpr size_t INITIAL_CAPACITY = 64;
  std::string text_;
};

// Whether a text can be a device password: a NUL byte would end it early (the device would take only
// what comes before), and bytes that are not UTF-8 cannot be put into the devices' encoding.
enum class SecretTextProblem { NONE, NUL_BYTE, NOT_UTF8 };
SecretTextProblem CheckSecretText(const std::string& text);
