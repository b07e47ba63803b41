"""Start-up time and peak memory of the real program with three emulated devices.

Run from the source root, inside the private namespace and against a private X server:

    tests/harness/in-netns tests/harness/with-xvfb /usr/bin/python3 bench/startup/startup_bench.py \
        build-pkg-rel/torvexa-id_reader build-pkg-rel/tools/emulator/torvexa-device-emulator [runs]

For each run (5 unless given) it starts the program from an empty folder and measures, from outside:
- start-up: from just before the fork/exec to the X server's MapNotify of the window "torvexa_id_reader"
  (watched on the root window, so no hook in the program);
- peak RSS: VmHWM from /proc/<pid>/status 5 s after the window was mapped, while the emulator's three
  devices answer the searches;
then ends the program with Escape and checks it exits with status 0. Prints every run and the averages.

The first GTK client of a fresh X server probes OpenGL for its visuals (loading the software GL driver,
about 50 MB more RSS and several hundred ms) and caches the answer on the root window; later clients skip
that. A real desktop has had such clients, so that first run is printed apart and left out of the means.
"""

import ctypes
import ctypes.util
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from tool_session import Emulator, TestNetwork  # noqa: E402

TITLE = b"torvexa_id_reader"
SETTLE_SECONDS = 5.0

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

    def wait_mapped(self, title, timeout):
        """Monotonic time at which a window named `title` was seen mapped, or None."""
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


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for pid %d" % pid)


def one_run(app, watcher, work, index):
    cwd = os.path.join(work, "cwd%d" % index)
    os.makedirs(cwd)
    env = {k: v for k, v in os.environ.items() if k != "TORVEXA_RESOURCE_DIR"}
    start = time.monotonic()
    process = subprocess.Popen([app], cwd=cwd, env=env)
    try:
        mapped, window = watcher.wait_mapped(TITLE, 30)
        if mapped is None:
            raise RuntimeError("the window was not mapped within 30 s")
        time.sleep(SETTLE_SECONDS)
        if process.poll() is not None:
            raise RuntimeError("the program ended early with status %d" % process.returncode)
        rss = peak_rss_kib(process.pid)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        status = process.wait(15)
        if status != 0:
            raise RuntimeError("the program exited with status %d" % status)
        return (mapped - start) * 1000.0, rss
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: startup_bench.py <program> <emulator> [runs]")
    app, emulator_binary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="torvexa-bench-")
    network = TestNetwork()
    emulator = None
    try:
        network.up()
        emulator = Emulator(emulator_binary, work, ["--devices", "3"])
        watcher = MapWatcher()
        results = []
        for i in range(runs + 1):
            answered_before = len([e for e in emulator.log() if e.get("outcome") == "search"])
            startup_ms, rss = one_run(app, watcher, work, i)
            searches = len([e for e in emulator.log() if e.get("outcome") == "search"]) - answered_before
            if searches == 0:
                raise RuntimeError("the emulated devices saw no search: the figures would be idle ones")
            label = "first client of the X server" if i == 0 else "run %d" % i
            print("%s: start-up to window mapped %7.1f ms, peak RSS after %.0f s %7d KiB "
                  "(searches the emulator received: %d)" % (label, startup_ms, SETTLE_SECONDS, rss, searches))
            if i > 0:
                results.append((startup_ms, rss))
        times = [r[0] for r in results]
        peaks = [r[1] for r in results]
        print("start-up to window mapped: mean %.1f ms, min %.1f ms, max %.1f ms over %d runs"
              % (sum(times) / len(times), min(times), max(times), len(times)))
        print("peak RSS (VmHWM) with 3 devices after %.0f s: mean %.0f KiB (%.1f MiB), min %d, max %d KiB"
              % (SETTLE_SECONDS, sum(peaks) / len(peaks), sum(peaks) / len(peaks) / 1024, min(peaks),
                 max(peaks)))
    finally:
        if emulator is not None:
            emulator.stop()
        network.down()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
