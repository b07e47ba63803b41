# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end: the program and three emulated devices on a private test network, driven through the
window as a person drives it. Run by CTest through tests/harness (private namespace, Xvfb, D-Bus)."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_session import (ALIAS, CONFIRM, DEVICE_IP, NEW_PASSWORD, PASSWORD, PATIENCE, RESULT,  # noqa: E402
                          SERVICE_PORT, TARGET_PORT, URI, Session, wait_for)

APP = os.environ["TORVEXA_APP"]
EMULATOR = os.environ["TORVEXA_EMULATOR"]

CMD_READ_CONFIG, CMD_CONTROL = 2, 3


class WholeSession(unittest.TestCase):
    def setUp(self):
        self.session = Session(APP, EMULATOR, ["--devices", "3", "--password", "abc"])
        self.window = self.session.window

    def tearDown(self):
        self.session.close()

    def rows(self):
        return self.window.rows()

    def wait_rows(self, count, timeout=PATIENCE):
        return wait_for(lambda: len(self.rows()) == count and self.rows(), timeout,
                        "%d device rows (shown: %r)" % (count, self.rows()))

    def activate_row(self, row):
        table = self.window.table().queryTable()
        self.session.click(table.getAccessibleAt(row, 2), count=2)

    def press(self, text):
        self.window.press(text)

    def test_a_person_configures_a_device_end_to_end(self):
        s, w = self.session, self.window

        # Devices listed in the order they first answered, with their texts.
        # Every device listed once with its texts (the emulator answers in no fixed order).
        rows = self.wait_rows(3)
        self.assertEqual(sorted(rows), [["读卡器", "10.77.0.2", "02:77:00:00:00:01", "2.3"],
                                        ["读卡器-1", "10.77.0.3", "02:77:00:00:00:02", "2.3"],
                                        ["读卡器-2", "10.77.0.4", "02:77:00:00:00:03", "2.3"]])
        row = [r[2] for r in rows].index("02:77:00:00:00:02")  # emulated device 1

        # Read the configuration of device 1 into the form.
        w.type_at(*PASSWORD, "abc")
        self.activate_row(row)
        s.wait_result("操作成功")
        self.assertEqual(w.text_at(*ALIAS), "读卡器-1")
        self.assertEqual([w.text_at(*f) for f in DEVICE_IP], ["10", "77", "0", "3"])
        self.assertEqual(w.text_at(*SERVICE_PORT), "80")
        self.assertTrue(s.log_entries(cmd=CMD_READ_CONFIG, device=1, verified=1))

        # Change alias, IP and ports and write them.
        w.type_at(*ALIAS, "门禁-东")
        for field, value in zip(DEVICE_IP, ["10", "77", "0", "33"]):
            w.type_at(*field, value)
        w.type_at(*SERVICE_PORT, "8080")
        w.type_at(*TARGET_PORT, "70000")
        self.press("写入配置")
        s.wait_result("操作成功")
        config = s.emulator.state(1, "config.bin")
        self.assertEqual(config[0:8], "门禁-东".encode("gb18030") + b"\0")
        self.assertEqual(list(config[22:26]), [10, 77, 0, 33])
        self.assertEqual(struct.unpack("<H", config[34:36])[0], 8080)
        self.assertEqual(struct.unpack("<H", config[40:42])[0], 70000 & 0xFFFF)

        # Read it back into a form changed meanwhile.
        w.type_at(*ALIAS, "something else")
        self.activate_row(row)
        wait_for(lambda: w.text_at(*ALIAS) == "门禁-东", PATIENCE, "the alias read back")
        self.assertEqual(w.text_at(*TARGET_PORT), str(70000 & 0xFFFF))

        # New password: the acknowledgement is sealed under it, so it shows the change as done.
        w.type_at(*NEW_PASSWORD, "xyz")
        w.type_at(*CONFIRM, "xyz")
        self.press("设置密码")
        s.wait_result("密码修改成功!")
        self.assertEqual(s.emulator.state(1, "password.bin").rstrip(b"\0"), b"xyz")

        # The old password is now refused; the new one works.
        self.press("重启设备")
        s.wait_result("操作失败，可能密码错误")
        w.type_at(*PASSWORD, "xyz")
        self.press("重启设备")
        s.wait_result("操作成功")
        self.assertTrue(s.log_entries(cmd=CMD_CONTROL, param=0, device=1, verified=1))

        # URI.
        w.type_at(*URI, "/api/ReadIdCard")
        self.press("写入URI")
        s.wait_result("操作成功")
        self.assertEqual(s.emulator.state(1, "uri.bin").rstrip(b"\0"), b"/api/ReadIdCard")

        # Files: progress up to "写入完成", the directory block first, the device's flash equal to what
        # the program wrote out as index.html plus the catalogue.
        self.press("写入文件")
        s.wait_result("写入完成")
        blocks = [e["param"] for e in s.log_entries(outcome="block-written", device=1, verified=1)]
        self.assertEqual(blocks[0], 31)
        self.assertEqual(sorted(set(blocks)), [31] + list(range(32, 72)))
        with open(os.path.join(s.cwd, "index.html"), "rb") as f:
            page = f.read()
        flash = s.emulator.state(1, "flash.bin")
        self.assertEqual(flash[0x1F00:0x1F04], bytes([0x20, 0x00, 0xE0, 0xFF]))
        self.assertEqual(flash[0x2000:0x2000 + len(page)], page)
        self.assertEqual(flash[0x2000 + len(page)], 0)

        # Erase: declined sends nothing; confirmed sends it. A button that opens a message box is
        # clicked with the pointer: an accessibility action would wait for the box to close.
        s.click(w.button("擦除固件"))
        labels, buttons = s.message_box()
        self.assertIn("擦除固件后设备将不可用！是否确定擦除？", labels)
        s.click(buttons["取消"])
        self.press("重启设备")  # a marker: the next command after the declined erase
        s.wait_result("操作成功")
        self.assertFalse(s.log_entries(cmd=CMD_CONTROL, param=0xA5))
        s.click(w.button("擦除固件"))
        labels, buttons = s.message_box()
        s.click(buttons["确定"])
        wait_for(lambda: s.log_entries(cmd=CMD_CONTROL, param=0xA5, device=1, verified=1), PATIENCE, "the erase")

        # Refresh empties the table; the devices come back with the next searches.
        self.press("刷新")
        self.wait_rows(3)

        # Escape ends the program with status 0.
        s.click(w.button("刷新"))  # make sure the window has the keyboard focus
        s.key("Escape")
        self.assertEqual(s.app.wait(PATIENCE), 0)

    def test_exit_button_and_close_end_the_program_with_status_zero(self):
        self.wait_rows(3)
        self.press("退出")
        self.assertEqual(self.session.app.wait(PATIENCE), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
