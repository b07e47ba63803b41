// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// printf-style formatting into a std::string of any length.

#include <glib.h>

#include <cstdarg>
#include <string>

// out = the printf-style formatted text, of any length. A null format, or one that vsnprintf
// rejects, leaves out empty. Any thread.
void StringFormat(std::string& out, const char* format, ...) G_GNUC_PRINTF(2, 3);
// The same with the arguments of a variadic function of the caller's.
void StringFormatList(std::string& out, const char* format, va_list args) G_GNUC_PRINTF(2, 0);
