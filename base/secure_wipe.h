// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

// Clearing secrets (passwords and what they pass through) before their memory is released. Any thread.

// Overwrites memory in a way the compiler may not drop.
void SecureWipe(void* bytes, std::size_t length);
// Overwrites a string's bytes, then empties it.
void WipeString(std::string& text);
