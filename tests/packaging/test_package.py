"""The Debian package: built from this build tree, unpacked into a scratch root, and the installed
program started from there as a user would start it.

Run by CTest inside tests/harness/in-netns and tests/harness/with-xvfb. The package is made by CPack from
the build's install rules staged with `cmake --install` (so the test does not rebuild the tree, which
`cpack` alone would do through its pre-install step).
"""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ["TORVEXA_BINARY_DIR"]
SOURCE = os.environ["TORVEXA_SOURCE_DIR"]
CMAKE = os.environ.get("TORVEXA_CMAKE", "cmake")
CPACK = os.environ.get("TORVEXA_CPACK", "cpack")

APP = "usr/bin/torvexa-id_reader"
EMULATOR = "usr/bin/torvexa-device-emulator"
DESKTOP = "usr/share/applications/torvexa-id_reader.desktop"
ICON = "usr/share/icons/hicolor/256x256/apps/torvexa-id_reader.png"
RESOURCES = "usr/share/torvexa-id_reader"


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs).stdout


def png_size(path):
    """Width and height from a PNG's header, or None when the file is no PNG."""
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry, section = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key] = value
    return entry


def read(path):
    with open(path, "rb") as f:
        return f.read()


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="torvexa-pkg-")
        stage = os.path.join(cls.work, "stage")
        run(CMAKE, "--install", BUILD, "--prefix", "/usr", "--strip",
            env=dict(os.environ, DESTDIR=stage))
        out = os.path.join(cls.work, "out")
        run(CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB", "-B", out,
            "-D", "CPACK_INSTALL_CMAKE_PROJECTS=", "-D", "CPACK_INSTALLED_DIRECTORIES=%s;." % stage)
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("expected one package, found %r" % debs)
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.work, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def installed(self, relative):
        return os.path.join(self.root, relative)

    def test_package_lists_every_installed_file_under_usr(self):
        listing = run("dpkg-deb", "-c", self.deb)
        paths = {line.split()[-1].lstrip(".") for line in listing.splitlines() if line.strip()}
        for name in [APP, EMULATOR, DESKTOP, ICON, RESOURCES + "/index.html",
                     RESOURCES + "/torvexa_config.png"]:
            self.assertIn("/" + name, paths)
        self.assertFalse([p for p in paths if not p.startswith("/usr/")], "files outside /usr")
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Package").strip(), "torvexa-id-reader")
        depends = run("dpkg-deb", "-f", self.deb, "Depends")
        for needed in ["libgtk-3-0", "libglib2.0-0", "fonts-noto-cjk"]:
            self.assertIn(needed, depends)

    def test_binaries_are_executable_and_the_emulator_runs(self):
        for name in [APP, EMULATOR]:
            self.assertTrue(os.access(self.installed(name), os.X_OK), name)
        usage = subprocess.run([self.installed(EMULATOR), "--help"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=10)
        self.assertEqual(usage.returncode, 0, usage.stdout)
        self.assertIn("--devices", usage.stdout)

    def test_desktop_entry_starts_the_installed_program_with_the_installed_icon(self):
        path = self.installed(DESKTOP)
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", path], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            self.assertEqual(result.returncode, 0, result.stdout)
            # Hints (advice on menu placement) are allowed; errors and warnings are not.
            complaints = [line for line in result.stdout.splitlines()
                          if ": error:" in line or ": warning:" in line]
            self.assertEqual(complaints, [])
        entry = desktop_entry(path)
        self.assertEqual(entry.get("Type"), "Application")
        self.assertTrue(os.access(self.installed("usr/bin/" + entry["Exec"].split()[0]), os.X_OK))
        self.assertEqual(self.installed("usr/share/icons/hicolor/256x256/apps/%s.png" % entry["Icon"]),
                         self.installed(ICON))

    def test_icon_and_resources_are_the_bundled_ones(self):
        self.assertEqual(png_size(self.installed(ICON)), (256, 256))
        for name in ["index.html", "torvexa_config.png"]:
            self.assertEqual(read(self.installed(RESOURCES + "/" + name)),
                             read(os.path.join(SOURCE, "res", name)), name)

    def test_installed_program_shows_its_window_and_ends_on_escape(self):
        cwd = os.path.join(self.work, "cwd")
        os.makedirs(cwd)
        env = {k: v for k, v in os.environ.items() if k != "TORVEXA_RESOURCE_DIR"}
        app = subprocess.Popen([self.installed(APP)], cwd=cwd, env=env)
        try:
            found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                    "^torvexa_id_reader$"],
                                   stdout=subprocess.PIPE, text=True, timeout=30)
            windows = found.stdout.split()
            self.assertTrue(windows, "no window mapped")
            run("xdotool", "windowfocus", "--sync", windows[0])
            run("xdotool", "key", "Escape")
            self.assertEqual(app.wait(15), 0)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
        # Started from an empty folder, it writes its page file there from the built-in page.
        self.assertEqual(read(os.path.join(cwd, "index.html")),
                         read(os.path.join(SOURCE, "res", "index.html")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
