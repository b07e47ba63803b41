# SPDX-License-Identifier: GPL-3.0-or-later
"""A stand-in for the desktop's default browser in the end-to-end tests: registered for http in the
program's XDG folders, it opens the address the program hands it in real headless Chromium, presses the
page's "获取读卡数据" and writes what the page showed as JSON to $TORVEXA_BROWSER_REPORT."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ["TORVEXA_SOURCE_DIR"], "tests", "browser"))
from device_page import read_card  # noqa: E402


def main():
    url = sys.argv[1]
    report = {"url": url}
    try:
        shown = read_card(url)
        report.update(title=shown.title, status=shown.status, reply=shown.reply, photo_width=shown.photo_width)
    except Exception as error:  # the test reads the failure from the report
        report["error"] = repr(error)
    path = os.environ["TORVEXA_BROWSER_REPORT"]
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(report, f, ensure_ascii=False)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
