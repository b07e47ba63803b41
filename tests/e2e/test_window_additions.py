# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end: what the window adds for installers, driven through the accessibility bus as a person
drives it: the row menu and its actions (the clipboard, the export read back from its file, the
device's page opened in a real browser after "写入文件" wrote it), F5, and a device drawn grey while it
is quiet. Run by CTest through tests/harness (private namespace, Xvfb, D-Bus)."""

import json
import os
import signal
import sys
import tempfile
import unittest

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

import pyatspi  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_session import ALIAS, PASSWORD, PATIENCE, RESULT, Session, shard, wait_for  # noqa: E402

APP = os.environ["TORVEXA_APP"]
EMULATOR = os.environ["TORVEXA_EMULATOR"]
HERE = os.path.dirname(os.path.abspath(__file__))
MENU = ["读取配置", "打开设备网页", "复制 IP 地址", "复制 MAC 地址", "设备历史…", "替换设备…", "批量操作…", "导出设备列表…"]


def default_browser_env(work):
    """XDG folders for the program in which open_in_browser.py is the default browser for http."""
    data = os.path.join(work, "xdg-data")
    config = os.path.join(work, "xdg-config")
    os.makedirs(os.path.join(data, "applications"))
    os.makedirs(config)
    with open(os.path.join(data, "applications", "test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                "Exec=/usr/bin/python3 %s %%u\nMimeType=x-scheme-handler/http;\n" % os.path.join(HERE, "open_in_browser.py"))
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n")
    report = os.path.join(work, "browser-report.json")
    return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config, "TORVEXA_BROWSER_REPORT": report}, report


class AdditionsSession(unittest.TestCase):
    """A session whose program has the browser stand-in as its default browser; no tests of its own."""
    emulator_args = []
    program_env = {}  # more of the program's environment

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="torvexa-e2e-additions-")
        env, self.browser_report = default_browser_env(self.work)
        env.update(self.program_env)
        self.session = Session(APP, EMULATOR, self.emulator_args, env=env)
        self.window = self.session.window

    def tearDown(self):
        self.session.close()

    def wait_rows(self, count):
        return wait_for(lambda: len(self.window.rows()) == count and self.window.rows(), PATIENCE,
                        "%d device rows (shown: %r)" % (count, self.window.rows()))

    def row_of(self, mac):
        return [r[2] for r in self.window.rows()].index(mac)

    def focus_row(self, row):
        """A real click on the row: it is selected and the table has the keyboard focus."""
        self.session.click(self.window.table().queryTable().getAccessibleAt(row, 2))
        wait_for(lambda: self.window.table().querySelection().nSelectedChildren > 0, PATIENCE, "the row selected")

    def open_menu(self, row):
        """Shift+F10 on the row, then the menu's items as the accessibility bus shows them."""
        self.focus_row(row)
        self.session.key("shift+F10")
        return wait_for(self.menu_items, PATIENCE, "the row menu")

    def menu_items(self):
        items = {}
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.get_process_id() != self.session.app.pid:
                continue
            for node in self.window._walk(app):
                if node.getRole() == pyatspi.ROLE_MENU_ITEM and node.getState().contains(pyatspi.STATE_SHOWING):
                    items[node.name] = node
        return items

    def choose(self, items, name):
        items[name].queryAction().doAction(0)

    def clipboard(self):
        return Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()

    def find_dialog(self, title):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.get_process_id() != self.session.app.pid:
                continue
            for child in app:
                if child is not None and child.name == title:
                    return child
        return None

    def browser_report_of(self, row):
        """Opens the row's device page through the menu; what the browser showed."""
        self.choose(self.open_menu(row), "打开设备网页")
        wait_for(lambda: os.path.exists(self.browser_report), 3 * PATIENCE, "the browser's report")
        with open(self.browser_report, encoding="utf-8") as f:
            report = json.load(f)
        self.assertNotIn("error", report)
        return report


class WindowAdditions(AdditionsSession):
    emulator_args = ["--devices", "2", "--password", "abc"]

    def test_the_row_menu_copies_and_exports(self):
        s = self.session
        self.wait_rows(2)
        row = self.row_of("02:77:00:00:00:02")
        items = self.open_menu(row)
        self.assertEqual(sorted(items), sorted(MENU))

        self.choose(items, "复制 MAC 地址")
        wait_for(lambda: self.clipboard() == "02:77:00:00:00:02", PATIENCE, "the MAC on the clipboard")
        self.choose(self.open_menu(row), "复制 IP 地址")
        wait_for(lambda: self.clipboard() == "10.77.0.3", PATIENCE, "the IP on the clipboard")

        # The export asks for a file through the toolkit's chooser; a path typed into its name field.
        # A real click: the chooser runs a loop of its own, which an accessibility action would wait for.
        path = os.path.join(self.work, "exported.csv")
        s.click(self.open_menu(row)["导出设备列表…"])
        chooser = wait_for(lambda: self.find_dialog("导出设备列表"), PATIENCE, "the file chooser")
        name = [n for n in self.window._walk(chooser)
                if n.getRole() == pyatspi.ROLE_TEXT and n.getState().contains(pyatspi.STATE_EDITABLE)][0]
        name.queryEditableText().setTextContents(path)
        save = [n for n in self.window._walk(chooser) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "保存"][0]
        s.click(save)
        wait_for(lambda: os.path.exists(path), PATIENCE, "the exported file")
        # A plan of the devices, for a spreadsheet on any machine: a byte-order mark, then a plan's columns.
        with open(path, encoding="utf-8", newline="") as f:
            lines = f.read().split("\r\n")
        self.assertEqual(lines[0], "\ufeffmac,alias,ip,version")
        self.assertEqual(sorted(lines[1:3]), ["02:77:00:00:00:01,读卡器,10.77.0.2,2.3",
                                             "02:77:00:00:00:02,读卡器-1,10.77.0.3,2.3"])
        self.assertEqual(lines[3:], [""])

        # F5 empties the table (the devices kept quiet meanwhile, so that nothing refills it behind the
        # key); they come back with the next searches.
        self.focus_row(row)
        os.kill(s.emulator.process.pid, signal.SIGSTOP)
        try:
            s.key("F5")
            wait_for(lambda: not self.window.rows(), PATIENCE, "the table emptied")
        finally:
            os.kill(s.emulator.process.pid, signal.SIGCONT)
        self.wait_rows(2)

    def test_the_page_written_with_write_files_opens_in_a_browser_and_reads_a_card(self):
        s, w = self.session, self.window
        self.wait_rows(2)
        row = self.row_of("02:77:00:00:00:01")
        w.type_at(*PASSWORD, "abc")
        self.focus_row(row)
        w.press("写入文件")
        s.wait_result("写入完成")
        with open(os.path.join(s.cwd, "index.html"), "rb") as f:
            page = f.read()
        self.assertEqual(s.emulator.state(0, "flash.bin")[0x2000:0x2000 + len(page)], page)

        report = self.browser_report_of(row)
        self.assertEqual(report["url"], "http://10.77.0.2/")
        self.assertEqual(report["status"], "✅ 成功", report)
        card = report["reply"]["resultContent"]
        self.assertEqual(card["name"], "张三")
        self.assertGreater(report["photo_width"], 0, "the photo did not load")
        # The page came from the flash the window wrote, not from the device's built-in copy.
        pages = [e for e in s.emulator.log() if e.get("http") and e.get("path") == "/"]
        self.assertTrue(pages and all(e["outcome"] == "page-from-flash" for e in pages), pages)

    def test_a_quiet_device_turns_grey_and_back(self):
        s = self.session
        self.wait_rows(2)
        row = self.row_of("02:77:00:00:00:01")

        def colour():
            """The cell's own text colour ("" for the theme's), as the bus reports its text run."""
            cell = self.window.table().queryTable().getAccessibleAt(row, 0)
            run = cell.queryText().getAttributes(0)[0]
            attributes = dict(a.split(":", 1) for a in run.split(";") if ":" in a)
            return attributes.get("fg-color", "")

        self.assertEqual(colour(), "")
        os.kill(s.emulator.process.pid, signal.SIGSTOP)
        try:
            wait_for(lambda: colour() != "", PATIENCE, "the quiet device drawn differently")
            self.assertEqual(colour(), "35980,35980,35980")  # #8C8C8C
            self.assertEqual(len(self.window.rows()), 2, "its row stays")
        finally:
            os.kill(s.emulator.process.pid, signal.SIGCONT)
        wait_for(lambda: colour() == "", PATIENCE, "the device drawn normally again")


class FormKnowsWhoseItIs(AdditionsSession):
    """The form holds one device's configuration: written to another, or at an address another device
    reports, the window asks first, and "取消" sends nothing (the emulator's log shows it)."""
    emulator_args = ["--devices", "2", "--password", "abc"]

    def written(self, device):
        return self.session.log_entries(outcome="config-written", device=device)

    def test_a_write_to_another_device_or_a_taken_address_asks_first(self):
        s, w = self.session, self.window
        self.wait_rows(2)
        first, second = self.row_of("02:77:00:00:00:01"), self.row_of("02:77:00:00:00:02")
        w.type_at(*PASSWORD, "abc")
        # Read the first device into the form (a double click on its row), then select the second.
        s.click(w.table().queryTable().getAccessibleAt(first, 2), count=2)
        s.wait_result("操作成功")
        self.assertEqual(w.text_at(*ALIAS), "读卡器")
        self.focus_row(second)

        other_device = ("表单中是 “读卡器”（02:77:00:00:00:01） 的配置，选中的设备是 “读卡器-1”（02:77:00:00:00:02）。\n"
                        "仍要把它写入 “读卡器-1”（02:77:00:00:00:02） 吗？")
        taken = ("写入 “读卡器-1”（02:77:00:00:00:02） 之前：\n· 设备IP 10.77.0.2 已被 “读卡器”（02:77:00:00:00:01） 使用\n"
                 "仍要写入吗？")
        # A button that opens a message box is clicked with the pointer: an accessibility action
        # would wait for the box to close.
        for answers in (["取消"], ["确定", "取消"]):
            s.click(w.button("写入配置"))
            for answer, question in zip(answers, [other_device, taken]):
                labels, buttons = s.message_box()
                self.assertIn(question, labels)
                s.click(buttons[answer])
            s.log_caught_up()
            self.assertFalse(self.written(1), "declined with %r, and written anyway" % answers)
            self.assertEqual(w.text_at(*RESULT), "")
        s.click(w.button("写入配置"))
        for question in (other_device, taken):
            labels, buttons = s.message_box()
            self.assertIn(question, labels)
            s.click(buttons["确定"])
        s.wait_result("操作成功")
        self.assertTrue(self.written(1))
        self.assertFalse(self.written(0))


class MoreDevicesThanRows(AdditionsSession):
    """300 devices answer: the table holds its 256 rows, the title says how many more there are, and the
    device list and the batch window have every one."""
    # Spread over a second, so that the program's receive buffer takes every answer of a search.
    emulator_args = ["--devices", "300", "--spread", "1000"]

    def test_the_title_counts_the_devices_the_table_has_no_row_for(self):
        s, w = self.session, self.window
        notice = "torvexa_id_reader — 另有 44 台设备未列出（列表最多 256 台）"
        wait_for(lambda: w.frame.name == notice, 3 * PATIENCE, "the title's notice (shown %r)" % w.frame.name)
        self.assertEqual(w.table().queryTable().nRows, 256)

        path = os.path.join(self.work, "devices.csv")
        s.click(self.open_menu(0)["导出设备列表…"])
        chooser = wait_for(lambda: self.find_dialog("导出设备列表"), PATIENCE, "the file chooser")
        name = [n for n in self.window._walk(chooser)
                if n.getRole() == pyatspi.ROLE_TEXT and n.getState().contains(pyatspi.STATE_EDITABLE)][0]
        name.queryEditableText().setTextContents(path)
        s.click([n for n in self.window._walk(chooser) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "保存"][0])
        wait_for(lambda: os.path.exists(path), PATIENCE, "the exported file")
        with open(path, encoding="utf-8-sig", newline="") as f:
            macs = {line.split(",")[0] for line in f.read().split("\r\n")[1:] if line}
        self.assertEqual(len(macs), 300)

        # The row menu's item, clicked: the batch window runs a loop of its own.
        s.click(self.open_menu(0)["批量操作…"])
        batch = wait_for(lambda: self.find_dialog("批量操作"), PATIENCE, "the batch window")
        table = wait_for(lambda: [n for n in self.window._walk(batch)
                                  if n.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE)], PATIENCE,
                         "the batch window's list")[0].queryTable()
        self.assertEqual(table.nRows, 300)
        [n for n in self.window._walk(batch) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "关闭"][0] \
            .queryAction().doAction(0)
        wait_for(lambda: self.find_dialog("批量操作") is None, PATIENCE, "the batch window closed")


class ReaderFault(AdditionsSession):
    """A device whose card reader fails: its page shows the device's error."""
    emulator_args = ["--devices", "1", "--password", "abc", "--read-card-error", "读卡器未连接"]

    def test_the_device_page_shows_the_readers_error(self):
        self.wait_rows(1)
        report = self.browser_report_of(0)
        self.assertEqual(report["url"], "http://10.77.0.2/")
        self.assertEqual(report["status"], "❌ 读卡器未连接", report)
        self.assertEqual(report["reply"], {"errorMsg": "读卡器未连接"})
        self.assertEqual(report["photo_width"], 0)


def load_tests(loader, tests, pattern):
    return shard(tests)


if __name__ == "__main__":
    Gtk.init([])
    unittest.main(verbosity=2)
