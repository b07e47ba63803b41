# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end: what the window does with the store, through the accessibility bus as a person does it,
against emulated devices on the private test network, with torvexa-cli beside it on the same store:
the main window's and the batch window's changes journaled, the row menu's "设备历史…" (the journal and
the snapshots of a device, one snapshot written back) and "替换设备…" (a new unit given the
configuration of one that no longer answers). Run by CTest through tests/harness (private namespace,
Xvfb, D-Bus)."""

import getpass
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_session import (PATIENCE, PASSWORD, RESULT, SERVICE_PORT, Emulator, Session, shard,  # noqa: E402
                          table_rows, wait_for)
from test_batch_window import BatchWindow  # noqa: E402

import pyatspi  # noqa: E402

APP = os.environ["TORVEXA_APP"]
EMULATOR = os.environ["TORVEXA_EMULATOR"]
CLI = os.environ["TORVEXA_CLI"]
DEVICE_PASSWORD = "1234"


def mac(k):
    return "02:77:00:00:00:%02X" % (k + 1)


class StoreSession(unittest.TestCase):
    """The program and torvexa-cli on one store in the test's folder."""
    emulator_args = ["--devices", "2", "--password", DEVICE_PASSWORD]

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="torvexa-e2e-store-")
        self.store = os.path.join(self.folder, "fleet.db")
        self.session = Session(APP, EMULATOR, self.emulator_args, env={"TORVEXA_STORE": self.store})
        self.window = self.session.window

    def tearDown(self):
        self.session.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def cli(self, *args, check=True):
        store = [] if "--no-store" in args else ["--store", self.store]
        done = subprocess.run([CLI] + store + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, TORVEXA_PASSWORD=DEVICE_PASSWORD))
        if check:
            self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def history(self, *args):
        return json.loads(self.cli("--json", "history", *args).stdout)

    def wait_rows(self, count):
        return wait_for(lambda: len(self.window.rows()) == count and self.window.rows(), PATIENCE,
                        "%d device rows (shown: %r)" % (count, self.window.rows()))

    def row_of(self, device):
        return [r[2] for r in self.window.rows()].index(device)

    def open_menu(self, row):
        """A real click selects the row and gives the table the keyboard; Shift+F10 opens its menu."""
        self.session.click(self.window.table().queryTable().getAccessibleAt(row, 2))
        wait_for(lambda: self.window.table().querySelection().nSelectedChildren > 0, PATIENCE, "the row selected")
        self.session.key("shift+F10")
        return wait_for(self.menu_items, PATIENCE, "the row menu")

    def menu_items(self):
        items = {}
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.get_process_id() != self.session.app.pid:
                continue
            for node in self.window._walk(app):
                if node.getRole() == pyatspi.ROLE_MENU_ITEM and node.getState().contains(pyatspi.STATE_SHOWING):
                    items[node.name] = node
        return items

    def top_level(self, title=None, role=None):
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.get_process_id() != self.session.app.pid:
                continue
            for child in app:
                if child is not None and (title is None or child.name == title) and (role is None or child.getRole() == role):
                    return child
        return None

    def dialog(self, title):
        return Dialog(self, wait_for(lambda: self.top_level(title), PATIENCE, "the dialog " + title))

    def answer_box(self, button):
        """The message box over a dialog: its texts; `button` pressed."""
        box = wait_for(lambda: self.top_level(role=pyatspi.ROLE_ALERT), PATIENCE, "a message box")
        labels = [n.name for n in self.window._walk(box) if n.getRole() == pyatspi.ROLE_LABEL and n.name]
        buttons = {n.name.replace("_", ""): n for n in self.window._walk(box) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON}
        self.session.click(buttons[button])
        wait_for(lambda: self.top_level(role=pyatspi.ROLE_ALERT) is None, PATIENCE, "the message box closed")
        return labels


class Dialog:
    """One of the window's store dialogs as the bus shows it."""

    def __init__(self, test, frame):
        self.test, self.frame = test, frame

    def walk(self, node=None):
        for child in (node or self.frame):
            if child is None:
                continue
            yield child
            yield from self.walk(child)

    def table(self, name):
        for node in self.walk():
            if node.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE) and node.name == name:
                return node
        raise AssertionError("no list " + name)

    def rows(self, name):
        return table_rows(self.table(name).queryTable())

    def select(self, name, row):
        """A real click on the row's first cell, as a person selects it."""
        self.test.session.click(self.table(name).queryTable().getAccessibleAt(row, 0))

    def button(self, text):
        return [n for n in self.walk() if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == text][0]

    def labels(self):
        return [n.name for n in self.walk() if n.getRole() == pyatspi.ROLE_LABEL and n.name]

    def wait_label(self, prefix):
        return wait_for(lambda: next((t for t in self.labels() if t.startswith(prefix)), None), 3 * PATIENCE,
                        "a label %r (shown: %r)" % (prefix, self.labels()))


class WindowStore(StoreSession):
    def test_the_windows_changes_are_journaled_as_the_windows(self):
        s, w = self.session, self.window
        self.wait_rows(2)
        # The main window: read, then write a new port.
        w.type_at(*PASSWORD, DEVICE_PASSWORD)
        s.click(w.table().queryTable().getAccessibleAt(self.row_of(mac(0)), 2), count=2)
        s.wait_result("操作成功")
        w.type_at(*SERVICE_PORT, "8081")
        w.press("写入配置")
        s.wait_result("操作成功")
        [entry] = self.history(mac(0))
        self.assertEqual(entry["front_end"], "window")
        self.assertEqual(entry["action"], "config")
        self.assertEqual(entry["changes"], [{"field": "port", "from": 80, "to": 8081}])
        self.assertEqual(entry["result"], "acknowledged")
        self.assertEqual(entry["operator"], getpass.getuser())
        # The device is in the inventory once its search round has ended, and the read before the write
        # is a snapshot.
        device = wait_for(lambda: next((d for d in json.loads(self.cli("--json", "inventory").stdout)
                                        if d["mac"] == mac(0)), None), PATIENCE, "the device in the inventory")
        self.assertIsNotNone(device["last_snapshot"])

        # The batch window: a port for the other device.
        s.click(w.table().queryTable().getAccessibleAt(self.row_of(mac(1)), 0))
        s.key("ctrl+b")
        batch = BatchWindow(s)
        batch.tick("服务端口")
        batch.type("服务端口", "8082")
        batch.press("开始")
        batch.wait_summary("1 台设备：1 完成")
        batch.press("关闭")
        [entry] = self.history(mac(1))
        self.assertEqual(entry["front_end"], "batch-window")
        self.assertEqual(entry["changes"], [{"field": "port", "from": 80, "to": 8082}])
        self.assertEqual(entry["result"], "verified")

    def test_device_history_shows_the_journal_and_writes_a_snapshot_back(self):
        s, w = self.session, self.window
        self.wait_rows(2)
        self.cli("backup", mac(1))
        self.cli("set", mac(1), "alias=北门")
        # Changed behind the tool's back.
        self.cli("--no-store", "set", mac(1), "port=9999")
        w.type_at(*PASSWORD, DEVICE_PASSWORD)
        s.click(self.open_menu(self.row_of(mac(1)))["设备历史…"])
        history = self.dialog("设备历史")
        journal = wait_for(lambda: history.rows("操作记录"), PATIENCE, "the journal listed")
        self.assertEqual(len(journal), 1, journal)
        when, action, change, result, who = journal[0]
        self.assertEqual((action, result, who), ("写入配置", "已读回核对", getpass.getuser()))
        self.assertIn("别名 读卡器-1 → 北门", change)
        snapshots = history.rows("配置快照")
        self.assertEqual([row[1] for row in snapshots], ["北门", "读卡器-1"])
        self.assertEqual(snapshots[1][3], "80")

        # The older snapshot back: asked first, then written, checked and read back.
        history.select("配置快照", 1)
        wait_for(lambda: history.button("恢复此配置").getState().contains(pyatspi.STATE_SENSITIVE), PATIENCE,
                 "恢复此配置 sensitive")
        s.click(history.button("恢复此配置"))
        labels = self.answer_box("确定")
        self.assertTrue(any(mac(1) in label and "快照" in label for label in labels), labels)
        history.wait_label("恢复：完成")
        config = s.emulator.state(1, "config.bin")
        self.assertEqual(config[0:9], "读卡器-1".encode("gb18030") + b"\0")
        self.assertEqual(int.from_bytes(config[34:36], "little"), 80)
        wait_for(lambda: len(history.rows("操作记录")) == 2, PATIENCE, "the restore listed")
        self.assertEqual(history.rows("操作记录")[0][1], "恢复配置")
        entry = self.history(mac(1))[0]
        self.assertEqual((entry["action"], entry["result"], entry["front_end"]), ("restore", "verified", "window"))
        s.click(history.button("关闭"))
        wait_for(lambda: self.top_level("设备历史") is None, PATIENCE, "the dialog closed")


class WindowReplace(StoreSession):
    emulator_args = ["--password", DEVICE_PASSWORD]

    def test_replace_device_gives_a_new_unit_the_configuration_of_one_gone(self):
        s, w = self.session, self.window
        self.wait_rows(1)
        self.cli("set", mac(0), "alias=门厅", "port=8080", "ip=10.77.0.20")
        self.cli("uri", mac(0), "http://10.77.0.200/api")
        # The old unit goes; a new one at factory settings takes its place.
        s.emulator.stop()
        s.emulator = Emulator(EMULATOR, os.path.join(s.work, "new"), ["--mac", mac(8), "--password", DEVICE_PASSWORD])
        w.press("刷新")
        wait_for(lambda: [r[2] for r in w.rows()] == [mac(8)], PATIENCE, "only the new unit listed")
        w.type_at(*PASSWORD, DEVICE_PASSWORD)
        s.click(self.open_menu(0)["替换设备…"])
        replace = self.dialog("替换设备")
        offered = wait_for(lambda: replace.rows("不应答的设备"), PATIENCE, "the devices that do not answer")
        self.assertEqual([row[:3] for row in offered], [[mac(0), "门厅", "10.77.0.20"]])
        replace.select("不应答的设备", 0)
        wait_for(lambda: replace.button("替换").getState().contains(pyatspi.STATE_SENSITIVE), PATIENCE,
                 "替换 sensitive")
        s.click(replace.button("替换"))
        self.answer_box("确定")
        replace.wait_label("替换：完成")
        config = s.emulator.state(0, "config.bin")
        self.assertEqual(config[0:7], "门厅".encode("gb18030") + b"\0" * 3)
        self.assertEqual(list(config[22:26]), [10, 77, 0, 20])
        self.assertEqual(int.from_bytes(config[34:36], "little"), 8080)
        self.assertEqual(s.emulator.state(0, "uri.bin").rstrip(b"\0"), b"http://10.77.0.200/api")
        entry = self.history(mac(0))[0]
        self.assertEqual((entry["action"], entry["counterpart"], entry["front_end"]), ("replace", mac(8), "window"))
        s.click(replace.button("关闭"))


def load_tests(loader, tests, pattern):
    return shard(tests)


if __name__ == "__main__":
    unittest.main(verbosity=2)
