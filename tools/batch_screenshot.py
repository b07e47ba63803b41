#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Takes the picture of the batch window in docs/window.md, in the middle of a batch: ten emulated
devices on a private test network, files and a reboot for all of them, four at once, one device with
another password. Run it only this way (a private network namespace, an Xvfb and a D-Bus of its own):

    TORVEXA_A11Y=1 tests/harness/in-netns tests/harness/with-xvfb /usr/bin/python3 \\
        tools/batch_screenshot.py build/torvexa-id_reader build/tools/emulator/torvexa-device-emulator docs/batch.png
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
# The end-to-end module names the programs of a test run; this script is given them.
os.environ.setdefault("TORVEXA_APP", "")
os.environ.setdefault("TORVEXA_EMULATOR", "")
from test_batch_window import STATUS, BatchWindow  # noqa: E402
from tool_session import PATIENCE, Session, wait_for  # noqa: E402

import pyatspi  # noqa: E402


def main(app, emulator, picture):
    session = Session(os.path.abspath(app), os.path.abspath(emulator),
                      ["--devices", "10", "--password", "1234", "--delay", "4", "--reboot-ms", "3000",
                       "--set", "6:password=other"])
    try:
        # A page of 270 kB: a device takes a few seconds to write, long enough to be seen at work.
        with open(os.path.join(session.cwd, "index.html"), "w") as f:
            f.write("<html>" + "读卡器" * 30000 + "</html>")
        wait_for(lambda: len(session.window.rows()) == 10, PATIENCE, "ten devices listed")
        session.click(session.window.table().queryTable().getAccessibleAt(0, 0))
        session.key("ctrl+b")
        batch = BatchWindow(session)
        # The pointer away from the list, so that no row's tooltip hides the others.
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        batch.press("全选")
        batch.tick("服务端口")
        batch.type("服务端口", "8080")
        batch.tick("写入文件")
        batch.tick("重启设备")
        batch.type("密码", "1234")
        batch.set_parallel(4)
        batch.press("开始")

        def mid_batch():
            statuses = [row[STATUS] for row in batch.rows()]
            done = [s for s in statuses if s.startswith("完成")]
            writing = [s for s in statuses if re.match(r"写入文件 [1-8]\d%", s)]
            return len(done) >= 3 and writing
        wait_for(mid_batch, 3 * PATIENCE, "the batch half done", 0.02)
        extents = batch.frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["import", "-window", "root", "-crop",
                        "%dx%d+%d+%d" % (extents.width, extents.height, extents.x, extents.y), "+repage", picture],
                       check=True)
        batch.wait_summary(r"^10 台设备：\d+ 完成，\d+ 失败$", 3 * PATIENCE)
    finally:
        session.close()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: batch_screenshot.py APP EMULATOR PICTURE.png")
    main(*sys.argv[1:])
