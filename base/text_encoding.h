// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

// Conversion between the program's UTF-8 and the GB18030 that devices use for alias, password and
// URI. Neither fails from the caller's side: text that cannot be converted comes back unchanged.
// A null argument gives an empty string. Passwords pass through here: no working copy outlives a
// call (the result is the caller's to wipe). Any thread: no state.

// Zero-terminated GB18030 text to UTF-8.
std::string ToUtf8(const char* text);

// Zero-terminated UTF-8 text to GB18030.
std::string ToGb18030(const char* text);
