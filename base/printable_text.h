// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Text that came from a device (or a user's file) on its way to a person's terminal. A device may
// name itself anything: escape sequences that retitle or clear the terminal, a line feed that fakes
// a table row, a right-to-left override that turns what follows around. None of it reaches the
// terminal as it is.

#include <cstdint>
#include <string>

// C0 and C1 controls, DEL, the line and paragraph separators (U+2028, U+2029), the interlinear
// annotation marks (U+FFF9..U+FFFB), and every code point of Unicode's Default_Ignorable_Code_Point:
// what a terminal draws as nothing (U+00AD, U+200B..U+200D, U+2060, U+FEFF, the Hangul fillers,
// variation selectors, tag characters U+E0000..U+E0FFF) or what reorders the text after it (the
// bidirectional controls U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069).
bool IsHiddenControl(std::uint32_t code_point);

// Length of the valid UTF-8 character at text[at] (shortest form, no surrogates, at most U+10FFFF)
// and its code point; 0 when the byte there starts none.
size_t Utf8CharAt(const std::string& text, size_t at, std::uint32_t* code_point);

// The text as a person may see it: every hidden control written out, below U+0080 as \xHH
// ("\x1b", "\x7f"), up to U+FFFF as \uHHHH ("\u0085", "\u202e"), above as \UHHHHHHHH
// ("\U000e0041"); every byte that is not part of valid
// UTF-8 (a device text that was not valid GB18030 arrives as its raw bytes) as \xHH, and a backslash
// of the text as \\, so that a text cannot look like an escape. Anything else is kept. Any thread.
std::string PrintableText(const std::string& text);

// Only the bytes that are not part of valid UTF-8 written as \xHH, the rest kept: for output whose
// own format escapes controls (JSON), or needs valid text (a CSV file). Any thread.
std::string ValidUtf8Text(const std::string& text);
