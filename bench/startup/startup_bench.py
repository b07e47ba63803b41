# SPDX-License-Identifier: GPL-3.0-or-later
"""Start-up time and memory of the real program beside a GTK 3 window that holds one Chinese label.

Run from the source root, inside the private namespace and against a private X server:

    tests/harness/in-netns tests/harness/with-xvfb /usr/bin/python3 bench/startup/startup_bench.py \
        build-rel/torvexa-id_reader build-rel/tools/emulator/torvexa-device-emulator \
        build-rel/bench/startup/bench_label_window [rounds]

The label window (label_window.c, same font as the program) is what any GTK 3 program pays to show
Chinese text; the ratios say how much more the program's own start costs. Each round (5 unless given)
starts both, one after the other, from an empty folder, the program first in odd rounds and the label
window first in even ones, and measures each the same way, from outside:
- start-up: from just before the fork/exec to the X server's MapNotify of the program's top-level window
  (watched on the root window, so no hook in either program);
- memory: VmRSS (and VmHWM) from /proc/<pid>/status 3 s after the window was mapped; for the program,
  while the emulator's three devices answer its searches.
The program is then ended with Escape and must exit with status 0; the label window is terminated.
Prints every run, each program's median and range, and the ratios program / label window: of the
medians, and the median and range of the per-round ratios (the two runs of a round are close in time,
so their ratio suffers less from a machine whose load changes during the benchmark).

The first GTK client of a fresh X server probes OpenGL for its visuals (loading the software GL driver,
about 50 MB more RSS and several hundred ms) and caches the answer on the root window; later clients skip
that. A real desktop has had such clients, so a first round of both is printed apart and left out.
"""

import ctypes
import ctypes.util
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from tool_session import Emulator, TestNetwork  # noqa: E402

PROGRAM_TITLE = b"torvexa_id_reader"
LABEL_TITLE = b"torvexa_label_window"
SETTLE_SECONDS = 3.0

# Just enough of Xlib to wait for MapNotify on the root window's children.
MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", XMapEvent), ("pad", ctypes.c_long * 24)]


class MapWatcher:
    """Reports top-level windows as the X server maps them."""

    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.x.XSelectInput(self.display, self.x.XDefaultRootWindow(self.display),
                            SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XFlush(self.display)
        self.fd = self.x.XConnectionNumber(self.display)

    def name(self, window):
        value = ctypes.c_char_p()
        if self.x.XFetchName(self.display, window, ctypes.byref(value)) and value.value is not None:
            return value.value
        return b""

    def drain(self):
        """Forgets the events of earlier runs."""
        event = XEvent()
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, ctypes.byref(event))

    def wait_mapped(self, title, timeout):
        """Monotonic time at which a window named `title` was seen mapped, and the window, or None."""
        deadline = time.monotonic() + timeout
        event = XEvent()
        while True:
            while self.x.XPending(self.display):
                self.x.XNextEvent(self.display, ctypes.byref(event))
                if event.type == MAP_NOTIFY and self.name(event.xmap.window) == title:
                    return time.monotonic(), event.xmap.window
            left = deadline - time.monotonic()
            if left <= 0:
                return None, None
            select.select([self.fd], [], [], left)


def memory_kib(pid):
    """VmRSS and VmHWM of a running process, in KiB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(line.split()[1])
    return values["VmRSS"], values["VmHWM"]


class Subject:
    """One of the two programs compared, and how it is ended."""

    def __init__(self, name, binary, title, is_program):
        self.name, self.binary, self.title, self.is_program = name, binary, title, is_program
        self.results = []  # (start-up ms, VmRSS KiB, VmHWM KiB) per measured round

    def end(self, process, window):
        if self.is_program:
            subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
            subprocess.run(["xdotool", "key", "Escape"], check=True)
            status = process.wait(15)
            if status != 0:
                raise RuntimeError("the program exited with status %d" % status)
        else:
            process.send_signal(signal.SIGTERM)
            process.wait(15)


def one_run(subject, watcher, work, index):
    cwd = os.path.join(work, "%s%d" % (subject.name.replace(" ", "_"), index))
    os.makedirs(cwd)
    env = {k: v for k, v in os.environ.items() if k != "TORVEXA_RESOURCE_DIR"}
    watcher.drain()
    start = time.monotonic()
    process = subprocess.Popen([subject.binary], cwd=cwd, env=env)
    try:
        mapped, window = watcher.wait_mapped(subject.title, 30)
        if mapped is None:
            raise RuntimeError("%s: the window was not mapped within 30 s" % subject.name)
        time.sleep(max(0.0, SETTLE_SECONDS - (time.monotonic() - mapped)))
        if process.poll() is not None:
            raise RuntimeError("%s ended early with status %d" % (subject.name, process.returncode))
        rss, hwm = memory_kib(process.pid)
        subject.end(process, window)
        return (mapped - start) * 1000.0, rss, hwm
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def spread(values, unit, digits):
    form = "%%.%df" % digits
    return ("median " + form + " %s (" + form + "-" + form + ")") % (
        statistics.median(values), unit, min(values), max(values))


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: startup_bench.py <program> <emulator> <label window> [rounds]")
    app, emulator_binary, label = (os.path.abspath(a) for a in sys.argv[1:4])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    program = Subject("program", app, PROGRAM_TITLE, True)
    window = Subject("label window", label, LABEL_TITLE, False)
    work = tempfile.mkdtemp(prefix="torvexa-bench-")
    network = TestNetwork()
    emulator = None
    try:
        network.up()
        emulator = Emulator(emulator_binary, work, ["--devices", "3"])
        watcher = MapWatcher()
        for i in range(rounds + 1):
            order = (program, window) if i % 2 == 1 else (window, program)
            for subject in order:
                searches_before = len([e for e in emulator.log() if e.get("outcome") == "search"])
                startup_ms, rss, hwm = one_run(subject, watcher, work, i)
                searches = len([e for e in emulator.log() if e.get("outcome") == "search"]) - searches_before
                if subject.is_program and searches == 0:
                    raise RuntimeError("the emulated devices saw no search: the figures would be idle ones")
                label_text = "warm-up (first clients of the X server)" if i == 0 else "round %d" % i
                print("%-40s %-13s mapped after %6.1f ms, %.0f s later VmRSS %6d KiB, VmHWM %6d KiB"
                      % (label_text, subject.name, startup_ms, SETTLE_SECONDS, rss, hwm), flush=True)
                if i > 0:
                    subject.results.append((startup_ms, rss, hwm))

        print()
        for subject in (program, window):
            times = [r[0] for r in subject.results]
            rss = [r[1] / 1024.0 for r in subject.results]
            hwm = [r[2] / 1024.0 for r in subject.results]
            print("%-13s start-up to mapped: %s; VmRSS %.0f s after: %s; VmHWM: %s"
                  % (subject.name, spread(times, "ms", 1), SETTLE_SECONDS, spread(rss, "MiB", 1),
                     spread(hwm, "MiB", 1)))
        for what, column in (("start-up", 0), ("VmRSS", 1)):
            mine = [r[column] for r in program.results]
            theirs = [r[column] for r in window.results]
            per_round = [a / b for a, b in zip(mine, theirs)]
            print("ratio program / label window, %-8s: %.2fx of the medians; per round median %.2fx (%.2f-%.2fx)"
                  % (what, statistics.median(mine) / statistics.median(theirs), statistics.median(per_round),
                     min(per_round), max(per_round)))
    finally:
        if emulator is not None:
            emulator.stop()
        network.down()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
