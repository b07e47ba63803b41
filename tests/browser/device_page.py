# SPDX-License-Identifier: GPL-3.0-or-later
"""The devices' web page in a real browser: headless Chromium opens a page, presses "获取读卡数据" and
reports what the page then shows.

For scripts inside the private network namespace of tests/harness/in-netns, where a device (emulated,
or written by the window or the command-line tool) serves its page. Uses Debian's chromium,
chromium-driver and python3-selenium; nothing is downloaded.

    with Browser() as browser:
        shown = browser.read_card("http://10.77.0.2/")
        assert shown.status == "✅ 成功" and shown.photo_width > 0
"""

import json
import os
import shutil
import tempfile
from dataclasses import dataclass
from typing import Optional

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("TORVEXA_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("TORVEXA_CHROMEDRIVER", "/usr/bin/chromedriver")
BUTTON = "获取读卡数据"
# Texts the status line shows while the request is under way.
PENDING = ("", "请求中...")

# Headless, a fresh profile each time, and nothing that talks to the internet. Chromium will not start
# as root inside its sandbox, so only root goes without it.
CHROMIUM_FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-proxy-server", "--disable-dev-shm-usage") + \
    (("--no-sandbox",) if hasattr(os, "geteuid") and os.geteuid() == 0 else ())


@dataclass
class CardReading:
    """What the page shows after its button was pressed."""
    title: str
    status: str              # "✅ 成功", "❌ <errorMsg>", "❌ HTTP 404", ...
    result: str              # the text of the result box
    reply: Optional[dict]    # that text as JSON, when it is JSON
    photo_width: int         # naturalWidth of the photo: above 0 once an image has loaded

    def card(self):
        """The card's fields (photo included) of a successful reading, else {}."""
        return (self.reply or {}).get("resultContent") or {}


class Browser:
    """One headless Chromium with a profile of its own, closed (and its profile removed) on exit."""

    def __init__(self, timeout=30, record=False):
        """record: keep the page's network requests and console messages (requests(), console())."""
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="torvexa-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + ("--user-data-dir=" + self.profile,):
            options.add_argument(flag)
        if record:
            options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.driver is not None:
            self.driver.quit()
            self.driver = None
        shutil.rmtree(self.profile, ignore_errors=True)

    def requests(self, document):
        """The URL of every request that the page `document` began, or that fetched it, since the last
        call (record=True). The browser's own pages (chrome://) make requests of their own."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                params = message["params"]
                if document in (params.get("documentURL"), params["request"]["url"]):
                    urls.append(params["request"]["url"])
        return urls

    def console(self):
        """The console's messages since the last call, the browser's own included (record=True)."""
        return [entry["message"] for entry in self.driver.get_log("browser")]

    def read_card(self, url):
        """Opens url, presses the button, waits for the answer and for the photo, if any, to load."""
        d = self.driver
        d.get(url)
        button = d.find_element(By.XPATH, "//button[normalize-space(.)='%s']" % BUTTON)
        button.click()
        wait = WebDriverWait(d, self.timeout)
        status = wait.until(lambda _: _text(d, "s") not in PENDING and _text(d, "s"))
        # A data: image decodes after the status is set; "complete" also holds when there is none.
        wait.until(lambda _: d.execute_script("return document.getElementById('p').complete"))
        result = _text(d, "r")
        try:
            reply = json.loads(result)
        except ValueError:
            reply = None
        width = d.execute_script("return document.getElementById('p').naturalWidth")
        return CardReading(title=d.title, status=status, result=result, reply=reply, photo_width=int(width))


def read_card(url, timeout=30):
    """read_card of a browser opened for this one page."""
    with Browser(timeout) as browser:
        return browser.read_card(url)


def _text(driver, element_id):
    return driver.find_element(By.ID, element_id).text
