# SPDX-License-Identifier: GPL-3.0-or-later
"""A short session of the real, AddressSanitizer-built program and emulator with leak detection on.

Start, the emulated devices listed, one configuration read, Escape. At exit LeakSanitizer checks the
heap of both; the toolkit's own exit-time allocations are suppressed by library in lsan.supp, so whatever
it still reports comes from our code and turns the exit status non-zero. Run by CTest through tests/harness
(private namespace, Xvfb, D-Bus).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tool_session import ALIAS, PASSWORD, Session, wait_for  # noqa: E402

APP = os.environ["TORVEXA_APP"]
EMULATOR = os.environ["TORVEXA_EMULATOR"]
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")

# LeakSanitizer's exit status when it found leaks.
LEAK_EXIT = 23


class SessionLeaks(unittest.TestCase):
    def test_short_session_leaves_no_leak_of_ours(self):
        # Through our own environment, so the emulator (ours too) is checked as well as the program.
        os.environ["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=%d" % LEAK_EXIT
        os.environ["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0:exitcode=%d" % (SUPPRESSIONS,
                                                                                          LEAK_EXIT)
        session = Session(APP, EMULATOR, ["--devices", "3", "--password", "abc"])
        try:
            w = session.window
            wait_for(lambda: len(w.rows()) == 3, 10, "three device rows (shown: %r)" % (w.rows(),))
            row = [r[2] for r in w.rows()].index("02:77:00:00:00:02")
            w.type_at(*PASSWORD, "abc")
            table = w.table().queryTable()
            session.click(table.getAccessibleAt(row, 2), count=2)
            session.wait_result("操作成功")
            self.assertEqual(w.text_at(*ALIAS), "读卡器-1")

            session.click(w.button("刷新"))  # keyboard focus into the window
            session.key("Escape")
            status = session.app.wait(60)
            self.assertNotEqual(status, LEAK_EXIT, "LeakSanitizer found leaks: see its report above")
            self.assertEqual(status, 0)
        finally:
            session.close()
        # The emulator ends on SIGTERM through its normal exit, where the leak check runs.
        self.assertEqual(session.emulator.process.returncode, 0,
                         "the emulator failed or LeakSanitizer found leaks in it: see the report above")


if __name__ == "__main__":
    unittest.main(verbosity=2)
