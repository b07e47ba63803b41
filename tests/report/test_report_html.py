# SPDX-License-Identifier: GPL-3.0-or-later
"""The report's HTML in a real browser: headless Chromium opens the file of a report whose devices
have hostile names and finds no script, makes no request but for the file itself, and shows every
name as its text; printed (as a person prints it), the report of 200 devices comes out on A4 pages
in landscape, each with the table's header, its page number and the rows' hash.

Run by CTest inside tests/harness/in-netns (so that a request, were one made, reaches nothing);
needs write_sample_report of this build (TORVEXA_WRITE_SAMPLE_REPORT) and Debian's chromium,
chromium-driver, python3-selenium and poppler-utils."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from device_page import Browser  # noqa: E402

WRITE_SAMPLE_REPORT = os.environ["TORVEXA_WRITE_SAMPLE_REPORT"]

# Each alias as the device column must show it: markup and entities as text, controls written out.
SHOWN_ALIASES = ["<b>x</b>", "&amp;", "%s%n", "\\u202ecba", "a\\x0ab", "读卡器读卡器读卡器读",
                 "<script>alert(1)</script>", '<img src="http://127.0.0.1:9/x">', "=1+2", "\\x1b]0;owned\\x07"]


def write_report(work, which, name):
    path = os.path.join(work, name)
    subprocess.run([WRITE_SAMPLE_REPORT, which, "zh", path], check=True)
    return path


def pdf_text(path, page=None):
    pages = ["-f", str(page), "-l", str(page)] if page else []
    done = subprocess.run(["pdftotext", "-enc", "UTF-8"] + pages + [path, "-"], check=True, capture_output=True,
                          text=True)
    return re.sub(r"\s+", "", done.stdout)


class ReportInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="torvexa-report-html-")
        cls.browser = Browser(record=True)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def open(self, path):
        url = "file://" + path
        self.browser.requests(url)  # forget what came before
        self.browser.console()
        self.browser.driver.get(url)
        return url

    def test_hostile_names_are_text_and_nothing_runs_or_is_fetched(self):
        url = self.open(write_report(self.work, "hostile", "hostile.html"))
        d = self.browser.driver
        self.assertEqual(d.title, "验收报告")
        self.assertEqual(d.execute_script("return document.scripts.length"), 0)
        handlers = d.execute_script(
            "return Array.from(document.querySelectorAll('*')).flatMap(e => Array.from(e.attributes))"
            ".map(a => a.name).filter(n => n.startsWith('on'))")
        self.assertEqual(handlers, [])
        self.assertEqual(d.execute_script("return document.images.length"), 0)
        # The first cell line of each device column, as the page shows it.
        shown = d.execute_script(
            "return Array.from(document.querySelectorAll('table.devices tbody tr'))"
            ".map(r => r.cells[1].querySelector('div').textContent)")
        for alias in SHOWN_ALIASES:
            self.assertIn(alias, shown)
        classes = d.execute_script(
            "return Array.from(document.querySelectorAll('table.devices tbody tr')).map(r => r.className)")
        self.assertEqual(classes[0], "failed")
        self.assertEqual(classes.count("failed"), 1)
        self.assertEqual(d.execute_script("return document.querySelector('.facts dd').textContent"),
                         "<i>站</i> &amp; %s")
        # The file itself, and not one request more; nothing the page's policy had to refuse.
        self.assertEqual(self.browser.requests(url), [url])
        self.assertEqual([m for m in self.browser.console() if "Content Security Policy" in m], [])

    def test_printed_report_has_a4_landscape_pages_each_with_the_header_number_and_hash(self):
        self.open(write_report(self.work, "many:200", "many.html"))
        d = self.browser.driver
        digest = d.execute_script("return document.querySelector('header .hash code').textContent")
        self.assertRegex(digest, "^[0-9a-f]{64}$")
        printed = d.execute_cdp_cmd("Page.printToPDF", {"preferCSSPageSize": True, "printBackground": True})
        path = os.path.join(self.work, "printed.pdf")
        with open(path, "wb") as out:
            out.write(base64.b64decode(printed["data"]))
        info = subprocess.run(["pdfinfo", path], check=True, capture_output=True, text=True).stdout
        pages = int(re.search(r"Pages:\s+(\d+)", info).group(1))
        self.assertGreater(pages, 3)
        width, height = map(float, re.search(r"Page size:\s+([0-9.]+) x ([0-9.]+)", info).groups())
        self.assertAlmostEqual(width, 841.9, delta=2)
        self.assertAlmostEqual(height, 595.3, delta=2)
        seen = ""
        for page in range(1, pages + 1):
            text = pdf_text(path, page)
            seen += text
            self.assertIn(digest, text, "page %d" % page)
            self.assertIn("第%d页，共%d页" % (page, pages), text)
            if "02:77:00" in text:
                for head in ("序号", "设备", "网络", "服务端口", "结果"):
                    self.assertIn(head, text, "page %d lacks %s" % (page, head))
        # Every device on paper once: a row is never split or left out by the print.
        for i in range(200):
            mac = "02:77:00:00:%02X:%02X" % (i >> 8, i & 0xFF)
            self.assertEqual(seen.count(mac), 1, mac)


if __name__ == "__main__":
    unittest.main(verbosity=2)
