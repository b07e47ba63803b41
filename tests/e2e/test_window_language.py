# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end: under a C locale, and under an English one with English asked for, the window shows no
English of the toolkit's: its message boxes, the file choosers of the main window and of the batch
window, the chooser's question before it replaces a file, and the menu of a text entry, read through
the accessibility bus as a person reads them. Run by CTest through tests/harness (private namespace,
Xvfb, D-Bus)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_batch_window import BatchWindow  # noqa: E402
from test_window_additions import AdditionsSession  # noqa: E402
from test_whole_session import CMD_CONTROL  # noqa: E402
from tool_session import ALIAS, PATIENCE, shard, wait_for  # noqa: E402

# Two Latin letters in a row: a word of English. The window's own texts have none but in names (IP,
# MAC, URI); names of files and folders are the user's data and are taken out first.
ENGLISH = re.compile(r"[A-Za-z]{2,}")
OWN_NAMES = ["IP", "MAC", "URI"]
# A file's size keeps its unit's symbol in Chinese too ("1.8 kB").
SIZE = re.compile(r"\d[\d.,]*\s?[kMGTPE]i?B\b")


def walk(node):
    for child in node:
        if child is None:
            continue
        yield child
        yield from walk(child)


class WindowInC(AdditionsSession):
    emulator_args = ["--devices", "1"]
    program_env = {"LC_ALL": "C", "LANG": "C", "LANGUAGE": ""}

    def top_levels(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.get_process_id() != self.session.app.pid:
                continue
            yield from (child for child in app if child is not None)

    def alert(self):
        """The message box or question the program shows."""
        return wait_for(lambda: next((t for t in self.top_levels() if t.getRole() == pyatspi.ROLE_ALERT), None),
                        PATIENCE, "a message box")

    def data_words(self):
        """Names of files and folders a chooser may show: every part of the paths the program sees,
        and what its working folder holds."""
        words = set()
        for path in (self.session.cwd, self.work, self.session.work):
            words.update(part for part in path.split("/") if part)
        words.update(os.listdir(self.session.cwd))
        return words

    def assert_no_english(self, node, what):
        """Every text shown in `node` (names and descriptions), the user's file names and the window's
        own names aside, holds no English word; there is some text to look at."""
        data = sorted(self.data_words() | set(OWN_NAMES), key=len, reverse=True)
        shown, english = [], []
        for n in [node] + list(walk(node)):
            if not n.getState().contains(pyatspi.STATE_SHOWING):
                continue
            for text in (n.name or "", n.description or ""):
                if not text:
                    continue
                shown.append(text)
                rest = SIZE.sub("", text)
                for word in data:
                    rest = rest.replace(word, "")
                if ENGLISH.search(rest):
                    english.append("%s %r" % (n.getRoleName(), text))
        self.assertTrue(shown, "%s shows no text" % what)
        self.assertEqual(english, [], "%s: English among %r" % (what, shown))
        return shown

    def buttons(self, node):
        return {n.name.replace("_", ""): n for n in walk(node) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON}

    def test_file_choosers_entry_menus_and_message_boxes_speak_chinese(self):
        s = self.session
        self.wait_rows(1)
        # The main window's chooser, and its question before it replaces a file.
        existing = os.path.join(s.cwd, "existing.csv")
        open(existing, "w").close()
        s.click(self.open_menu(0)["导出设备列表…"])
        chooser = wait_for(lambda: self.find_dialog("导出设备列表"), PATIENCE, "the file chooser")
        self.assert_no_english(chooser, "the chooser that saves")
        name = [n for n in walk(chooser)
                if n.getRole() == pyatspi.ROLE_TEXT and n.getState().contains(pyatspi.STATE_EDITABLE)][0]
        name.queryEditableText().setTextContents(existing)
        s.click(self.buttons(chooser)["保存"])
        question = self.alert()
        self.assert_no_english(question, "the question before a file is replaced")
        s.click(next(b for label, b in self.buttons(question).items() if label.startswith("取消")))
        chooser_buttons = wait_for(lambda: not any(t.getRole() == pyatspi.ROLE_ALERT for t in self.top_levels())
                                   and self.buttons(chooser), PATIENCE, "the chooser again")
        s.click(chooser_buttons["取消"])
        wait_for(lambda: self.find_dialog("导出设备列表") is None, PATIENCE, "the chooser closed")
        self.assertEqual(os.path.getsize(existing), 0, "the file was replaced")

        # The batch window's chooser that opens a file.
        self.focus_row(0)
        s.key("ctrl+b")
        batch = BatchWindow(s)
        batch.click("导入计划…")
        chooser = wait_for(lambda: self.find_dialog("导入计划"), PATIENCE, "the batch window's chooser")
        wait_for(lambda: [n for n in walk(chooser) if n.getRole() == pyatspi.ROLE_TABLE
                          and n.queryTable().nRows > 0], PATIENCE, "the chooser's folder listed")
        self.assert_no_english(chooser, "the chooser that opens")
        s.click(self.buttons(chooser)["取消"])
        wait_for(lambda: self.find_dialog("导入计划") is None, PATIENCE, "the batch window's chooser closed")
        batch.click("关闭")
        wait_for(batch.closed, PATIENCE, "the batch window closed")

        # The menu of a text entry (a right click on the alias).
        entry = self.window.entry_at(*ALIAS)
        extents = entry.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        s.click_at(extents.x + extents.width // 2, extents.y + extents.height // 2, button=3)
        items = wait_for(self.menu_items, PATIENCE, "the entry's menu")
        self.assertIn("复制(C)", [label.replace("_", "") for label in items])
        for item in items.values():
            self.assert_no_english(item, "the entry's menu")
        s.key("Escape")
        wait_for(lambda: not self.menu_items(), PATIENCE, "the entry's menu closed")

        # A message box with one button: nothing selected.
        self.window.table().querySelection().clearSelection()
        s.click(self.window.button("擦除固件"))
        box = self.alert()
        self.assert_no_english(box, "the message box")
        self.assertEqual(sorted(self.buttons(box)), ["确定"])
        s.click(self.buttons(box)["确定"])
        wait_for(lambda: not any(t.getRole() == pyatspi.ROLE_ALERT for t in self.top_levels()), PATIENCE,
                 "the message box closed")
        # A question; 取消 sends nothing.
        self.focus_row(0)
        s.click(self.window.button("擦除固件"))
        box = self.alert()
        self.assertIn("擦除固件后设备将不可用！是否确定擦除？", self.assert_no_english(box, "the question"))
        self.assertEqual(sorted(self.buttons(box)), ["取消", "确定"])
        s.click(self.buttons(box)["取消"])
        wait_for(lambda: not any(t.getRole() == pyatspi.ROLE_ALERT for t in self.top_levels()), PATIENCE,
                 "the question closed")
        self.assertEqual(s.log_entries(cmd=CMD_CONTROL, param=0xA5), [])


class WindowInEnglish(WindowInC):
    """An English locale with English asked for: the toolkit's words are Chinese all the same."""

    @classmethod
    def setUpClass(cls):
        cls.locales = tempfile.mkdtemp(prefix="torvexa-locales-")
        subprocess.run(["localedef", "-i", "en_US", "-f", "UTF-8", os.path.join(cls.locales, "en_US.UTF-8")],
                       check=True)
        cls.program_env = {"LOCPATH": cls.locales, "LANG": "en_US.UTF-8", "LANGUAGE": "en_US:en"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.locales, ignore_errors=True)


def load_tests(loader, tests, pattern):
    return shard(tests)


if __name__ == "__main__":
    unittest.main(verbosity=2)
