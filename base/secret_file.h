// SPDX-License-Identifier: GPL-3.0-or-later
// A file that may hold passwords (a password file, a plan), read whole without a copy of its bytes
// left behind anywhere but the SecretText it is read into. Both front ends read such files so and
// put a failure into their own words.
#pragma once

#include <string>

#include "base/secret_text.h"

// Why a secret file could not be read: the call that failed and its errno.
struct SecretFileError {
  enum Stage { NONE, OPEN, READ } stage = NONE;
  int number = 0;
};

// Reads the file at `path` into *text (emptied first); *mode, when given, gets its permission bits.
// False, with *text empty and *error saying why, when it cannot be read.
bool ReadSecretFile(const std::string& path, SecretText* text, SecretFileError* error, unsigned* mode = nullptr);
