# SPDX-License-Identifier: GPL-3.0-or-later
"""cjk_lines.py PAGE: lets groff lay out the Chinese text of a translated manual page. groff knows no
line breaks between CJK characters: without help it cannot break such a line, warns, and stretches the
spaces of the rest. Every CJK character of the text gets a break point after it (\\:, no hyphen), and
the page is set ragged right (.ad l)."""

import re
import sys

WIDE = re.compile("([\u2e80-\u303f\u3040-\u9fff\uf900-\ufaff\uff00-\uffef])")

path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    lines = f.read().split("\n")
out = []
for line in lines:
    if line.startswith(".\\\"") or (line.startswith(".") and not line.startswith((".B ", ".I ", ".BR ", ".IR "))):
        out.append(line)
        if line.startswith(".TH "):
            out.append(".ad l")
        continue
    out.append(WIDE.sub(r"\1\\:", line))
with open(path, "w", encoding="utf-8") as f:
    f.write("\n".join(out))
