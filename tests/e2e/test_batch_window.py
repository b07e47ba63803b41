# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end: the batch window ("批量操作") driven through the accessibility bus as a person drives it,
against emulated devices on the private test network: files and a reboot for every device at once, a
device with another password, a stop in the middle, a plan with new addresses previewed and then
applied, and the results exported. Run by CTest through tests/harness (private namespace, Xvfb,
D-Bus)."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_session import PATIENCE, Session, shard, table_rows, wait_for  # noqa: E402

import pyatspi  # noqa: E402

APP = os.environ["TORVEXA_APP"]
EMULATOR = os.environ["TORVEXA_EMULATOR"]

# The batch list's columns as the bus shows them: the tick, then the texts.
TICK, ALIAS, IP, MAC, VERSION, PLAN, STATUS = range(7)
RUNNING = ("等待", "读取中", "写入配置", "写入URI", "设置密码", "写入文件", "重启中", "已读取")


def mac(k):
    return "02:77:00:00:00:%02X" % (k + 1)


class BatchWindow:
    """The batch window as the accessibility bus shows it."""

    def __init__(self, session):
        self.session = session
        self.frame = wait_for(lambda: self.find(session, "批量操作"), PATIENCE, "the batch window", 0.1)

    @staticmethod
    def find(session, title):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.get_process_id() != session.app.pid:
                continue
            for child in app:
                if child is not None and child.name == title:
                    return child
        return None

    def walk(self, node=None):
        for child in (node or self.frame):
            if child is None:
                continue
            yield child
            yield from self.walk(child)

    def named(self, role, name):
        for node in self.walk():
            if node.getRole() == role and node.name == name:
                return node
        raise AssertionError("no %s named %r" % (pyatspi.role_names.get(role, role), name))

    def press(self, name):
        """A button whose action returns at once (nothing opens a loop of its own)."""
        self.named(pyatspi.ROLE_PUSH_BUTTON, name).queryAction().doAction(0)

    def click(self, name):
        """A real click, for a button that opens a dialog: an accessibility action would wait for it."""
        self.session.click(self.named(pyatspi.ROLE_PUSH_BUTTON, name))

    def sensitive(self, name):
        return self.named(pyatspi.ROLE_PUSH_BUTTON, name).getState().contains(pyatspi.STATE_SENSITIVE)

    def tick(self, name):
        box = self.named(pyatspi.ROLE_CHECK_BOX, name)
        if not box.getState().contains(pyatspi.STATE_CHECKED):
            box.queryAction().doAction(0)
        wait_for(lambda: box.getState().contains(pyatspi.STATE_CHECKED), PATIENCE, "%s ticked" % name)

    def type(self, name, text):
        for node in self.walk():
            if node.name == name and node.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT):
                node.queryEditableText().setTextContents(text)
                return node
        raise AssertionError("no entry named %r" % name)

    def set_parallel(self, count):
        spin = self.named(pyatspi.ROLE_SPIN_BUTTON, "同时操作")
        spin.queryValue().currentValue = float(count)
        wait_for(lambda: spin.queryValue().currentValue == count, PATIENCE, "%d at once" % count)

    def table(self):
        for node in self.walk():
            if node.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE):
                return node.queryTable()
        raise AssertionError("no device list in the batch window")

    def rows(self):
        return table_rows(self.table())

    def by_mac(self):
        return {row[MAC]: row for row in self.rows()}

    def ticked(self):
        table = self.table()
        return [table.getAccessibleAt(r, TICK).getState().contains(pyatspi.STATE_CHECKED) for r in range(table.nRows)]

    def summary(self):
        for node in self.walk():
            if node.getRole() == pyatspi.ROLE_LABEL and re.search("台设备|计划", node.name or ""):
                return node.name
        return ""

    def wait_summary(self, pattern, timeout=PATIENCE):
        try:
            return wait_for(lambda: re.search(pattern, self.summary()) and self.summary(), timeout,
                            "the summary %r" % pattern)
        except AssertionError as e:
            raise AssertionError("%s; shown %r, rows %r" % (e, self.summary(), self.rows())) from None

    def message_box(self):
        """The message box over the batch window: (its texts, {button: node})."""
        def find():
            desktop = pyatspi.Registry.getDesktop(0)
            for app in desktop:
                if app is None or app.get_process_id() != self.session.app.pid:
                    continue
                for child in app:
                    if child is not None and child.getRole() == pyatspi.ROLE_ALERT:
                        return child
            return None
        box = wait_for(find, PATIENCE, "a message box")
        labels = [n.name for n in self.walk(box) if n.getRole() == pyatspi.ROLE_LABEL and n.name]
        buttons = {n.name.replace("_", ""): n for n in self.walk(box) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON}
        return labels, buttons

    def choose_file(self, title, path):
        """Answers the file chooser the window opened with `path`: typed into the name field of a chooser
        that saves, or into the location field that Ctrl+L opens in one that opens a file."""
        chooser = wait_for(lambda: self.find(self.session, title), PATIENCE, "the file chooser " + title)

        def field(state):
            fields = [n for n in self.walk(chooser) if n.getRole() == pyatspi.ROLE_TEXT
                      and n.getState().contains(pyatspi.STATE_EDITABLE) and n.getState().contains(state)]
            return fields[0] if fields else None
        accept = [n for n in self.walk(chooser) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name in ("保存", "打开")]
        if accept[0].name == "打开":
            # Once the chooser has listed its folder (the window's working folder, which holds the
            # page), a path typed into its location field is opened at once.
            def listed():
                tables = [n for n in self.walk(chooser) if n.getRole() == pyatspi.ROLE_TABLE and n.name == "文件"]
                return tables and tables[0].queryTable().nRows > 0
            wait_for(listed, PATIENCE, "the chooser's folder listed")
            self.session.key("ctrl+l")
            wait_for(lambda: field(pyatspi.STATE_FOCUSED), PATIENCE, "the chooser's location field")
            field(pyatspi.STATE_FOCUSED).queryEditableText().setTextContents(path)
            self.session.key("Return")
        else:
            field(pyatspi.STATE_SHOWING).queryEditableText().setTextContents(path)
            self.session.click(accept[0])
        wait_for(lambda: self.find(self.session, title) is None, PATIENCE, "the file chooser closed")

    def closed(self):
        return self.find(self.session, "批量操作") is None


class BatchSession(unittest.TestCase):
    """The program with emulated devices; a test opens the batch window."""
    emulator_args = []

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="torvexa-e2e-batch-")
        # The file choosers note recently used files: in folders of the test's own.
        self.session = Session(APP, EMULATOR, self.emulator_args,
                               env={"XDG_DATA_HOME": os.path.join(self.work, "data"),
                                    "XDG_CONFIG_HOME": os.path.join(self.work, "config")})
        self.window = self.session.window

    def tearDown(self):
        self.session.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def wait_rows(self, count):
        return wait_for(lambda: len(self.window.rows()) == count and self.window.rows(), PATIENCE,
                        "%d device rows (shown: %r)" % (count, self.window.rows()))

    def open_with_ctrl_b(self, count):
        """Ctrl+B on the main window once it lists `count` devices."""
        self.wait_rows(count)
        # A real click on a row gives the window the keyboard.
        self.session.click(self.window.table().queryTable().getAccessibleAt(0, 0))
        self.session.key("ctrl+b")
        return BatchWindow(self.session)

    def statuses(self, batch):
        return {m: row[STATUS] for m, row in batch.by_mac().items()}

    def wait_all_ended(self, batch):
        return wait_for(lambda: (lambda s: s if s and not any(v.startswith(RUNNING) for v in s.values()) else None)(
            self.statuses(batch)), 3 * PATIENCE, "every row ended")

    def down_at_once(self):
        """The most devices the emulator had down for a reboot at the same time, from its log."""
        down, most = set(), 0
        for entry in self.session.emulator.log():
            if entry.get("event") == "down":
                down.add(entry["device"])
            elif entry.get("event") == "up":
                down.discard(entry["device"])
            most = max(most, len(down))
        return most


class FilesAndRebootForAll(BatchSession):
    # Device 3 has another password; each device is gone for 1.5 s after a reboot.
    emulator_args = ["--devices", "5", "--password", "pw", "--reboot-ms", "1500", "--set", "3:password=other"]

    def test_every_device_gets_the_image_and_comes_back_but_the_one_with_another_password(self):
        s = self.session
        batch = self.open_with_ctrl_b(5)
        self.assertEqual(sorted(batch.by_mac()), [mac(k) for k in range(5)])
        batch.press("全选")
        wait_for(lambda: all(batch.ticked()), PATIENCE, "every row ticked")
        batch.tick("写入文件")
        batch.tick("重启设备")
        batch.type("密码", "pw")
        batch.set_parallel(2)
        plans = {m: row[PLAN] for m, row in batch.by_mac().items()}
        self.assertEqual(set(plans.values()), {"写入文件、重启"}, plans)
        batch.press("开始")
        summary = batch.wait_summary(r"^5 台设备：\d+ 完成，\d+ 失败$", 3 * PATIENCE)
        self.assertEqual(summary, "5 台设备：4 完成，1 失败")

        statuses = self.statuses(batch)
        self.assertEqual(statuses[mac(3)], "失败：读取：设备拒绝，可能密码错误")
        for k in (0, 1, 2, 4):
            self.assertRegex(statuses[mac(k)], r"^完成（重启 \d+\.\d 秒）$")
        self.assertLessEqual(self.down_at_once(), 2, "more devices down at once than the batch allows")
        self.assertEqual(len([e for e in s.emulator.log() if e.get("event") == "up"]), 4)

        # Every device that took the files holds the image byte for byte: the page the window keeps
        # in its working folder at the first file, the same bytes on every device.
        with open(os.path.join(s.cwd, "index.html"), "rb") as f:
            page = f.read()
        flashes = [s.emulator.state(k, "flash.bin") for k in (0, 1, 2, 4)]
        self.assertEqual(flashes[0][0x2000:0x2000 + len(page)], page)
        for flash in flashes[1:]:
            self.assertEqual(flash, flashes[0])
        self.assertNotEqual(s.emulator.state(3, "flash.bin"), flashes[0])
        self.assertFalse([e for e in s.emulator.log() if e.get("device") == 3 and e.get("verified") == 1],
                         "nothing reaches the device with another password")

        # The results for the customer's records.
        path = os.path.join(self.work, "results.csv")
        batch.click("导出结果…")
        batch.choose_file("导出结果", path)
        wait_for(lambda: os.path.exists(path), PATIENCE, "the results file")
        # UTF-8 with a byte-order mark, so that a spreadsheet on any machine reads the Chinese in it.
        with open(path, encoding="utf-8", newline="") as f:
            lines = f.read().split("\r\n")
        self.assertEqual(lines[0], "\ufeffmac,alias,ip,result,done,message,seconds,time")
        self.assertEqual(lines[-1], "")
        rows = {line.split(",")[0]: line.split(",") for line in lines[1:-1]}
        self.assertEqual(sorted(rows), [mac(k) for k in range(5)])
        self.assertEqual(rows[mac(3)][1:6], ["读卡器-3", "10.77.0.5", "失败", "", "读取：设备拒绝，可能密码错误"])
        self.assertEqual(rows[mac(0)][1:6], ["读卡器", "10.77.0.2", "完成", "写入文件、重启", ""])
        self.assertRegex(rows[mac(0)][6], r"^\d+\.\d$")
        self.assertRegex(rows[mac(0)][7], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

        batch.press("关闭")
        wait_for(batch.closed, PATIENCE, "the batch window closed")


class StopInTheMiddle(BatchSession):
    # Slow replies and the largest page that fits: a device's write lasts half a minute, one at a time.
    emulator_args = ["--devices", "4", "--password", "pw", "--delay", "25"]

    def test_stop_starts_no_further_device_and_cuts_the_running_write_short(self):
        s = self.session
        with open(os.path.join(s.cwd, "index.html"), "w") as f:
            f.write("p" * 340000)
        batch = self.open_with_ctrl_b(4)
        batch.press("全选")
        batch.tick("写入文件")
        batch.type("密码", "pw")
        batch.set_parallel(1)
        batch.press("开始")
        writing = wait_for(lambda: [m for m, v in self.statuses(batch).items() if re.match(r"写入文件 \d+%", v)],
                           PATIENCE, "a device being written")
        self.assertEqual(len(writing), 1)
        self.assertFalse(batch.sensitive("开始"))

        # Closing asks first; declined, the batch goes on.
        batch.click("关闭")
        labels, buttons = batch.message_box()
        self.assertIn("批量操作正在进行。停止并关闭窗口吗？", labels)
        s.click(buttons["取消"])
        self.assertFalse(batch.closed())

        batch.press("停止")
        summary = batch.wait_summary("已停止")
        # Each row for what it is: the one cut short, and three that never began, none of them failed.
        self.assertEqual(summary, "4 台设备：0 完成，0 失败，1 已中断，3 未开始（已停止）")
        statuses = self.statuses(batch)
        self.assertEqual(statuses[writing[0]], "已中断")
        self.assertEqual(sorted(v for m, v in statuses.items() if m != writing[0]), ["未开始"] * 3)
        written = {e["device"] for e in s.emulator.log() if e.get("outcome") == "block-written"}
        self.assertEqual(written, {int(writing[0][-2:], 16) - 1}, "no other device got a block")
        self.assertTrue(batch.sensitive("开始"))


class PlanWithNewAddresses(BatchSession):
    emulator_args = ["--devices", "3", "--password", "pw"]

    def test_a_plan_previewed_then_applied_moves_its_devices(self):
        s, w = self.session, self.window
        self.wait_rows(3)
        plan = os.path.join(self.work, "plan.csv")
        with open(plan, "w", encoding="utf-8") as f:
            f.write("mac,ip,port\n%s,10.77.0.20,8080\n%s,10.77.0.21,\n%s,10.77.0.30,\n" % (mac(1), mac(2), "02:77:00:00:00:99"))

        # From the row menu, opened below the rows where no row is selected.
        table = w.table()
        extents = table.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        s.click_at(extents.x + 40, extents.y + extents.height - 20, button=3)
        item = wait_for(lambda: self.menu_item("批量操作…"), PATIENCE, "the row menu")
        s.click(item)
        batch = BatchWindow(s)
        batch.click("导入计划…")
        batch.choose_file("导入计划", plan)
        batch.wait_summary("已导入计划")
        self.assertEqual(batch.summary(), "已导入计划：3 台设备，其中 1 台不在列表中")
        rows = batch.by_mac()
        self.assertEqual(rows["02:77:00:00:00:99"][STATUS], "未找到：设备不在列表中")
        self.assertEqual(rows[mac(1)][PLAN], "设备IP → 10.77.0.20；服务端口 → 8080")
        self.assertEqual(dict(zip(batch.by_mac(), batch.ticked())),
                         {mac(0): False, mac(1): True, mac(2): True, "02:77:00:00:00:99": True})

        batch.type("密码", "pw")
        batch.press("预览")
        batch.wait_summary("预览")
        self.assertEqual(batch.summary(), "预览 3 台设备：2 就绪，1 失败；未写入任何设备")
        rows = batch.by_mac()
        self.assertEqual(rows[mac(1)][PLAN], "设备IP 10.77.0.3 → 10.77.0.20；服务端口 80 → 8080")
        self.assertEqual(rows[mac(2)][PLAN], "设备IP 10.77.0.4 → 10.77.0.21")
        self.assertEqual(rows[mac(1)][STATUS], "就绪")
        self.assertFalse([e for e in s.emulator.log() if e.get("outcome") == "config-written"], "the preview wrote")

        batch.press("开始")
        batch.wait_summary(r"^3 台设备：\d+ 完成，\d+ 失败$")
        self.assertEqual(batch.summary(), "3 台设备：2 完成，1 失败")
        # The devices answer at their new addresses: in the batch list and in the main table.
        wait_for(lambda: batch.by_mac()[mac(1)][IP] == "10.77.0.20" and batch.by_mac()[mac(2)][IP] == "10.77.0.21",
                 PATIENCE, "the new addresses in the batch list")
        self.assertEqual(s.emulator.state(1, "status").decode().count("ip=10.77.0.20"), 1)
        batch.press("关闭")
        wait_for(batch.closed, PATIENCE, "the batch window closed")
        wait_for(lambda: {r[2]: r[1] for r in w.rows()}.get(mac(2)) == "10.77.0.21", PATIENCE,
                 "the new address in the main table")
        self.assertEqual({r[2]: r[1] for r in w.rows()}[mac(0)], "10.77.0.2")

    def menu_item(self, name):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.get_process_id() != self.session.app.pid:
                continue
            for node in self.window._walk(app):
                if (node.getRole() == pyatspi.ROLE_MENU_ITEM and node.name == name
                        and node.getState().contains(pyatspi.STATE_SHOWING)):
                    return node
        return None


def load_tests(loader, tests, pattern):
    return shard(tests)


if __name__ == "__main__":
    unittest.main(verbosity=2)
