# SPDX-License-Identifier: GPL-3.0-or-later
"""The page an emulated device serves, opened in headless Chromium on the private test network: the
page built into the program, then the real page file written into the device's flash. A reading
shows success, the card's fields and its photo; a failing reader shows its error.

Run by CTest inside tests/harness/in-netns; needs the emulator (TORVEXA_EMULATOR) and write_flash_page
(TORVEXA_WRITE_FLASH_PAGE) of this build."""

import os
import subprocess
import sys
import shutil
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from device_page import Browser  # noqa: E402
from tool_session import DEV_IF, DEV_NS, TOOL_IF, Emulator, TestNetwork, run, wait_for  # noqa: E402

EMULATOR = os.environ["TORVEXA_EMULATOR"]
WRITE_FLASH_PAGE = os.environ["TORVEXA_WRITE_FLASH_PAGE"]
PAGE_FILE = os.path.join(os.environ.get("TORVEXA_SOURCE_DIR", os.path.join(HERE, "..", "..")), "res", "index.html")

READER_ERROR = "未检测到身份证"
# Device 0 reads cards; device 1, on a second address of the devices' side, has a failing reader.
DEVICE_URL = ["http://10.77.0.2/", "http://10.77.0.3/"]
CARD_FIELDS = ("name", "gender", "nation", "birthDate", "address", "idNumber", "photo")


def link_up(ip_options, interface):
    shown = subprocess.run(["ip"] + ip_options + ["-o", "link", "show", interface], capture_output=True, text=True)
    return " state UP " in shown.stdout


class DevicePageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="torvexa-browser-")
        self.network = TestNetwork()
        self.emulator = None
        try:
            self.network.up()
            run("ip", "-n", DEV_NS, "addr", "add", "10.77.0.3/24", "dev", DEV_IF)
            # Until the kernel has brought both ends of the pair up, it drops what is sent over it.
            wait_for(lambda: link_up([], TOOL_IF) and link_up(["-n", DEV_NS], DEV_IF), 30,
                     "both ends of the test link up")
            self.emulator = Emulator(EMULATOR, self.work,
                                     ["--devices", "2", "--set", "1:read-card-error=" + READER_ERROR])
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        if self.emulator is not None:
            self.emulator.stop()
        self.network.down()
        shutil.rmtree(self.work, ignore_errors=True)

    def write_page(self, device):
        done = subprocess.run([WRITE_FLASH_PAGE, PAGE_FILE, str(device)], capture_output=True, text=True)
        if done.returncode != 0:
            self.fail("%s; the emulator's last log lines: %r" % (done.stderr.strip(), self.emulator.log()[-4:]))

    def page_requests(self, device):
        return [e["outcome"] for e in self.emulator.log() if e.get("http") and e.get("path") == "/"
                and e.get("device") == device]

    def assert_card_shown(self, shown):
        self.assertEqual(shown.title, "USB转网口")
        self.assertEqual(shown.status, "✅ 成功", shown.result)
        card = shown.card()
        for field in CARD_FIELDS:
            self.assertTrue(card.get(field), "%s missing from %r" % (field, shown.result[:300]))
        self.assertEqual(card["name"], "张三")
        self.assertGreater(shown.photo_width, 0, "the photo did not load")

    def test_the_built_in_page_reads_a_card(self):
        self.assert_card_shown(self.browser.read_card(DEVICE_URL[0]))
        self.assertEqual(self.page_requests(0), ["page-built-in"])

    def test_the_page_file_written_into_flash_reads_a_card(self):
        self.write_page(0)
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(DEVICE_URL[0], timeout=30) as reply, open(PAGE_FILE, "rb") as page:
            self.assertEqual(reply.read(), page.read())
        self.assert_card_shown(self.browser.read_card(DEVICE_URL[0]))
        self.assertEqual(self.page_requests(0), ["page-from-flash", "page-from-flash"])

    def test_a_failing_reader_shows_its_error(self):
        self.write_page(1)
        shown = self.browser.read_card(DEVICE_URL[1])
        self.assertEqual(shown.status, "❌ " + READER_ERROR)
        self.assertEqual(shown.reply, {"errorMsg": READER_ERROR})
        self.assertEqual(shown.photo_width, 0)
        self.assertEqual(self.page_requests(1), ["page-from-flash"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
