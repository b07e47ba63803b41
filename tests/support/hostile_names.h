// SPDX-License-Identifier: GPL-3.0-or-later
// Aliases a hostile host on the LAN (or a careless spreadsheet) could give a device: terminal
// escapes, controls that fake lines or turn text around, spreadsheet formulas, cells that a CSV
// reader would trim or split, and bytes that are not GB18030 at all. Every output that carries
// device text is tested with all of them. Header only: plain data.
#pragma once

#include <string>
#include <vector>

namespace hostile {

struct Name {
  const char* label;
  std::string text;        // UTF-8, or the raw device bytes when raw
  bool raw;                // text is the device's bytes as sent, not valid GB18030
  std::string printable;   // as a terminal must show it
};

// At most 20 bytes each in GB18030, so the configuration block holds them whole.
inline const std::vector<Name>& Names() {
  static const std::vector<Name> names = {
      {"TitleSet", "\x1b]0;owned\x07", false, "\\x1b]0;owned\\x07"},
      {"ClearScreen", "\x1b[2J\x1b[Hx", false, "\\x1b[2J\\x1b[Hx"},
      {"BellCrBackspace", "a\x07" "b\rc\bd", false, "a\\x07b\\x0dc\\x08d"},
      {"LineFeedFakesARow", "x\n02:77:00:00:00:99", false, "x\\x0a02:77:00:00:00:99"},
      {"Delete", "del\x7f", false, "del\\x7f"},
      {"C1Csi", "c1\xc2\x9b" "31m", false, "c1\\u009b31m"},
      {"C1NextLine", "c1\xc2\x85next", false, "c1\\u0085next"},
      {"RightToLeftOverride", "\xe2\x80\xae" "gnp.exe", false, "\\u202egnp.exe"},
      {"BidiIsolatesAndMarks", "\xe2\x81\xa6" "a\xe2\x81\xa9\xe2\x80\x8f", false, "\\u2066a\\u2069\\u200f"},
      {"LooksEscaped", "\\x1b[31m", false, "\\\\x1b[31m"},
      {"LineSeparator", "a\xe2\x80\xa8" "b", false, "a\\u2028b"},
      // Drawn as nothing: a word joiner, a zero-width joiner, a byte-order mark, Hangul fillers, a soft
      // hyphen and a tag character (U+E0041) hide text or shift the columns after them.
      {"InvisibleJoiners", "a\xe2\x81\xa0" "b\xe2\x80\x8d" "c\xef\xbb\xbf", false, "a\\u2060b\\u200dc\\ufeff"},
      {"FillersAndSoftHyphen", "\xe3\x85\xa4\xe1\x85\x9f\xc2\xad", false, "\\u3164\\u115f\\u00ad"},
      {"TagCharacter", "x\xf3\xa0\x81\x81" "y", false, "x\\U000e0041y"},
      {"Formula", "=1+2", false, "=1+2"},
      {"AtFormula", "@SUM(1)", false, "@SUM(1)"},
      {"PlusMinus", "+1-2", false, "+1-2"},
      {"Minus", "-cmd", false, "-cmd"},
      {"Apostrophe", "'quoted", false, "'quoted"},
      {"GuardedFormula", "'=1", false, "'=1"},
      {"TabAtBothEdges", "\tname\t", false, "\\x09name\\x09"},
      {"CarriageReturnFirst", "\rname", false, "\\x0dname"},
      {"SpacesAtEdges", " 门 ", false, " 门 "},
      {"SeparatorsAndQuotes", "a,b;\"c\"", false, "a,b;\"c\""},
      {"CutGb18030", std::string("\xb6\xc1\xbf", 3), true, "\\xb6\\xc1\\xbf"},
      {"NotGb18030", std::string("ok\xff\x1b[2J", 7), true, "ok\\xff\\x1b[2J"},
  };
  return names;
}

}  // namespace hostile
