// SPDX-License-Identifier: GPL-3.0-or-later
// Why a file could not be read or written, or a program not started, in the window's words: every
// window text that reports such a failure says it through here, never with the library's message.
#pragma once

#include <glib.h>

#include <string>

// What the window was doing when it failed; the same cause reads differently for each ("没有读取权限",
// "没有写入权限").
enum class ErrorContext { READ_FILE, WRITE_FILE, START_PROGRAM };

// The cause of `error` (GLib's file, input/output, conversion and spawn errors), or the context's
// general words for one not known here or for none.
std::string ErrorWords(const GError* error, ErrorContext context);
// The cause that an errno value names.
std::string ErrnoWords(int code, ErrorContext context);

// "<what failed>：<cause>（<path>）", the path as a person reads it (whatever its bytes).
std::string FileProblemText(const char* what_failed, const std::string& path, const GError* error,
                            ErrorContext context);
// The same for a failure that an errno value names.
std::string FileProblemText(const char* what_failed, const std::string& path, int code, ErrorContext context);
