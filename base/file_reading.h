// SPDX-License-Identifier: GPL-3.0-or-later
// Files read whole, never past a limit: a file larger than it, or one that never ends (/dev/zero, a
// pipe that keeps writing), is refused as soon as the limit is passed, without reading on. Plans,
// pages and password files are what a user names; none of them may cost more memory than its limit.
#pragma once

#include <cstddef>
#include <string>

#include "base/secret_text.h"

enum class FileRead {
  READ,         // the whole file is in, at most `limit` bytes
  CANNOT_READ,  // *error_number says why
  TOO_LARGE,    // more than `limit` bytes: the text holds the first `limit` (a secret's is wiped)
};

// *mode: the file's permission bits, when not null.
FileRead ReadFileAtMost(const std::string& path, std::size_t limit, std::string* text, int* error_number,
                        unsigned* mode = nullptr);
// The same without a copy left behind: the buffer it reads through is wiped, and so is the text on failure.
FileRead ReadSecretFileAtMost(const std::string& path, std::size_t limit, SecretText* text, int* error_number,
                              unsigned* mode = nullptr);
// The first `limit` bytes of the file or fewer; *whole tells whether that is all of it.
bool ReadSecretFilePrefix(const std::string& path, std::size_t limit, SecretText* text, bool* whole,
                          int* error_number, unsigned* mode = nullptr);

// Whether a file of these permission bits can be read by other users than its owner: a password file,
// or a plan with passwords in it, should not be.
bool ReadableByOthers(unsigned mode);

// "1.2 MiB", "16 MiB", "360448 bytes": a limit as messages give it.
std::string ByteCountText(std::size_t bytes);
