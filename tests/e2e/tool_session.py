# SPDX-License-Identifier: GPL-3.0-or-later
"""A whole session with the real program, driven as a person drives it.

Runs inside the private network namespace of tests/harness/in-netns, against the Xvfb and the D-Bus
session of tests/harness/with-xvfb (TORVEXA_A11Y=1). It builds a veth pair to a second namespace where
the device emulator plays several devices, starts the program from an empty working directory, and
reads and presses the real window through the accessibility bus (AT-SPI).
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import pyatspi

TOOL_IF, DEV_IF, DEV_NS = "tvtool0", "tvdev0", "tvdev"
# How long a wait may last before the test gives up: a guard against hangs, never a measure of speed.
PATIENCE = 60
TOOL_ADDR, DEV_ADDR = "10.77.0.1/24", "10.77.0.2/24"


def run(*argv):
    subprocess.run(argv, check=True)


def wait_for(condition, timeout, what, step=0.05):
    """Polls condition until it returns something true; fails the test with `what` otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class TestNetwork:
    """A veth pair between this namespace (the tool's side) and a device namespace."""

    def __init__(self):
        if os.environ.get("TORVEXA_IN_NETNS") != "1":
            raise RuntimeError("refusing to build a test network outside the private namespace")

    def up(self):
        run("ip", "netns", "add", DEV_NS)
        run("ip", "link", "add", TOOL_IF, "type", "veth", "peer", "name", DEV_IF)
        run("ip", "link", "set", DEV_IF, "netns", DEV_NS)
        run("ip", "addr", "add", TOOL_ADDR, "dev", TOOL_IF)
        run("ip", "link", "set", TOOL_IF, "up")
        run("ip", "-n", DEV_NS, "link", "set", "lo", "up")
        run("ip", "-n", DEV_NS, "addr", "add", DEV_ADDR, "dev", DEV_IF)
        run("ip", "-n", DEV_NS, "link", "set", DEV_IF, "up")
        # A veth end carries nothing until both ends report it up; what is sent before is dropped.
        wait_for(lambda: self._carrying([]) and self._carrying(["-n", DEV_NS], DEV_IF), PATIENCE, "the link up")

    @staticmethod
    def _carrying(namespace, interface=TOOL_IF):
        shown = subprocess.run(["ip"] + namespace + ["-o", "link", "show", "dev", interface],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        return "state UP" in shown

    def down(self):
        subprocess.run(["ip", "link", "del", TOOL_IF], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", DEV_NS], stderr=subprocess.DEVNULL)


class Emulator:
    """torvexa-device-emulator in the device namespace, with its log and state kept in `work`."""

    def __init__(self, binary, work, args):
        self.log_path = os.path.join(work, "emulator.log")
        self.state_dir = os.path.join(work, "state")
        os.makedirs(self.state_dir, exist_ok=True)
        argv = ["ip", "netns", "exec", DEV_NS, binary, "--log", self.log_path,
                "--state-dir", self.state_dir] + list(args)
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("READY"):
            raise RuntimeError("emulator did not start: %r" % line)

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def state(self, device, name):
        with open(os.path.join(self.state_dir, "device%d" % device, name), "rb") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Window:
    """The program's window as the accessibility bus shows it."""

    def __init__(self, process):
        self.process = process
        self.frame = wait_for(self._find_frame, PATIENCE, "the window on the accessibility bus", 0.2)

    def _find_frame(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            try:
                if app.get_process_id() != self.process.pid:
                    continue
            except Exception:
                continue
            for child in app:
                # The title says so when devices answered that the table has no row for.
                if child is not None and (child.name or "").startswith("torvexa_id_reader"):
                    return child
        return None

    def _walk(self, node):
        for child in node:
            if child is None:
                continue
            yield child
            yield from self._walk(child)

    def all(self, role):
        return [n for n in self._walk(self.frame) if n.getRole() == role]

    def origin(self):
        x, y = self.frame.queryComponent().getPosition(pyatspi.DESKTOP_COORDS)
        return x, y

    def surface_position(self, node):
        """Position of a widget relative to the dialog's surface (the window's content origin)."""
        extents = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        return extents.x, extents.y

    def button(self, text):
        for node in self.all(pyatspi.ROLE_PUSH_BUTTON):
            if node.name == text:
                return node
        raise AssertionError("no button " + text)

    def press(self, text):
        action = self.button(text).queryAction()
        action.doAction(0)

    def entry_at(self, x, y):
        """The text entry whose top-left corner is nearest to (x, y) on the surface."""
        entries = wait_for(lambda: self.all(pyatspi.ROLE_TEXT) + self.all(pyatspi.ROLE_PASSWORD_TEXT), PATIENCE,
                           "the window's entries on the accessibility bus")
        best = min(entries, key=lambda n: _distance(self.surface_position(n), (x, y)))
        if _distance(self.surface_position(best), (x, y)) > 12:
            raise AssertionError("no entry near %d,%d" % (x, y))
        return best

    def text_at(self, x, y):
        text = self.entry_at(x, y).queryText()
        return text.getText(0, -1)

    def type_at(self, x, y, value):
        self.entry_at(x, y).queryEditableText().setTextContents(value)

    def table(self):
        tables = self.all(pyatspi.ROLE_TABLE) + self.all(pyatspi.ROLE_TREE_TABLE)
        if not tables:
            raise AssertionError("no device table")
        return tables[0]

    def rows(self):
        return table_rows(self.table().queryTable())

    def select_row(self, row):
        self.table().querySelection().selectChild(row * self.table().queryTable().nColumns)


def table_rows(table):
    """The texts of an accessible table's cells, row by row."""
    rows = []
    for r in range(table.nRows):
        cells = []
        for c in range(table.nColumns):
            cell = table.getAccessibleAt(r, c)
            cells.append(cell.name if cell is not None else "")
        rows.append(cells)
    return rows


def _distance(a, b):
    return abs(a[0] - b[0]) + abs(a[1] - b[1])


class Session:
    """The network, the emulator and the program, started together and always torn down together."""

    def __init__(self, app_binary, emulator_binary, emulator_args, env=None):
        self.work = tempfile.mkdtemp(prefix="torvexa-e2e-")
        self.network = TestNetwork()
        self.emulator = None
        self.app = None
        try:
            self.network.up()
            self.emulator = Emulator(emulator_binary, self.work, emulator_args)
            app_env = dict(os.environ)
            app_env.update(env or {})
            self.cwd = os.path.join(self.work, "cwd")
            os.makedirs(self.cwd)
            self.app = subprocess.Popen([app_binary], cwd=self.cwd, env=app_env)
            self.window = Window(self.app)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.app is not None and self.app.poll() is None:
            self.app.terminate()
            try:
                self.app.wait(10)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        if self.emulator is not None:
            self.emulator.stop()
        self.network.down()
        shutil.rmtree(self.work, ignore_errors=True)

    def click(self, node, count=1):
        """A real pointer click (xdotool) in the middle of an accessible node."""
        ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
        subprocess.run(["xdotool", "click", "--repeat", str(count), "--delay", "60", "1"], check=True)

    def click_at(self, x, y, button=1):
        """A real pointer click (xdotool) at a point of the screen."""
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
        subprocess.run(["xdotool", "click", str(button)], check=True)

    def key(self, name):
        subprocess.run(["xdotool", "key", name], check=True)

    def wait_result(self, text, timeout=None):
        timeout = PATIENCE if timeout is None else timeout
        try:
            wait_for(lambda: self.window.text_at(*RESULT) == text, timeout, "result %r" % text)
        except AssertionError as e:
            recent = [(x.get("cmd"), x.get("param"), x.get("device"), x.get("outcome"))
                      for x in self.emulator.log()[-6:]]
            raise AssertionError("%s; shown %r; the emulator's last datagrams: %r"
                                 % (e, self.window.text_at(*RESULT), recent)) from None

    def log_caught_up(self):
        """Waits until the emulator has logged one more of the window's searches: it handles datagrams
        in order, so whatever the window sent before is in its log by then."""
        last = max([e.get("seq", -1) for e in self.emulator.log()] or [-1])
        wait_for(lambda: [e for e in self.emulator.log() if e.get("seq", -1) > last and e.get("cmd") == 4],
                 PATIENCE, "a search after everything sent before")

    def log_entries(self, **fields):
        return [e for e in self.emulator.log()
                if all(e.get(k) == v for k, v in fields.items())]

    def message_box(self, timeout=None):
        timeout = PATIENCE if timeout is None else timeout
        """The message box the program opened: (its text, {button name: node})."""
        def find():
            desktop = pyatspi.Registry.getDesktop(0)
            for app in desktop:
                if app is None or app.get_process_id() != self.app.pid:
                    continue
                for child in app:
                    if child is None or child.getRole() not in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG):
                        continue
                    if (child.name or "").startswith("torvexa_id_reader") and child.getRole() == pyatspi.ROLE_DIALOG:
                        continue
                    return child
            return None
        box = wait_for(find, timeout, "a message box")
        labels, buttons = [], {}
        for node in self.window._walk(box):
            role = node.getRole()
            if role == pyatspi.ROLE_LABEL and node.name:
                labels.append(node.name)
            elif role == pyatspi.ROLE_PUSH_BUTTON:
                buttons[node.name.replace("_", "")] = node
        return labels, buttons


# Surface positions of the entries the session uses (the form's fixed layout).
RESULT = (492, 469)
PASSWORD = (286, 471)
ALIAS = (492, 30)
DEVICE_IP = [(492, 58), (533, 58), (574, 58), (614, 58)]
SERVICE_PORT = (492, 88)
TARGET_PORT = (492, 238)
URI = (492, 333)
NEW_PASSWORD = (492, 388)
CONFIRM = (492, 411)


def shard(tests):
    """The share of a module's tests this run takes when ctest runs it in parts: TORVEXA_TEST_SHARD=i/n
    takes every n-th test from the i-th (from 0). Unset: all of them."""
    share = os.environ.get("TORVEXA_TEST_SHARD")
    if not share:
        return tests
    index, count = (int(part) for part in share.split("/"))

    def flat(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                yield from flat(test)
            else:
                yield test

    taken = [t for k, t in enumerate(flat(tests)) if k % count == index]
    # A share that takes nothing runs nothing: that is a test that vanished, not one that passed.
    if not taken:
        raise RuntimeError(f"TORVEXA_TEST_SHARD={share} takes none of the module's tests")
    return unittest.TestSuite(taken)
