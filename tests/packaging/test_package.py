# SPDX-License-Identifier: GPL-3.0-or-later
"""The Debian packages: built from this build tree, checked by lintian, unpacked into a scratch root
(as installing both would lay them out), and the installed programs and Ansible collection used from
there as a user would use them (the collection through Ansible's default search path, with the
packages' /usr/share laid over the machine's in a mount namespace of its own).

Run by CTest inside tests/harness/in-netns and tests/harness/with-xvfb. CPack makes both packages from the
build's install rules; installing and packaging build nothing (the project skips that dependency), so
the test packages the tree as it is and never rebuilds a program other tests run.
"""

import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ["TORVEXA_BINARY_DIR"]
SOURCE = os.environ["TORVEXA_SOURCE_DIR"]
CPACK = os.environ.get("TORVEXA_CPACK", "cpack")

READER_PACKAGE = "torvexa-id-reader"
EMULATOR_PACKAGE = "torvexa-device-emulator"
APP = "usr/bin/torvexa-id_reader"
CLI = "usr/bin/torvexa-cli"
EMULATOR = "usr/bin/torvexa-device-emulator"
DESKTOP = "usr/share/applications/torvexa-id_reader.desktop"
ICON = "usr/share/icons/hicolor/256x256/apps/torvexa-id_reader.png"
RESOURCES = "usr/share/torvexa-id_reader"
COLLECTION = "usr/share/ansible/collections/ansible_collections/torvexa/readers"
# Libraries that only the emulator links: a machine with the reader's package must not need them.
# The emulator serves HTTP itself; JSON (its log and the card reading) is the library only it links.
EMULATOR_ONLY_LIBRARIES = ["libjson-glib-1.0"]


def run(*argv, **kwargs):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s ended with status %d:\n%s" % (" ".join(argv), done.returncode, done.stdout))
    return done.stdout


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


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).strip()


class InstalledPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="torvexa-pkg-")
        try:
            cls.make_packages()
        except BaseException:
            # unittest skips tearDownClass when setUpClass fails.
            cls.tearDownClass()
            raise

    @classmethod
    def make_packages(cls):
        out = os.path.join(cls.work, "out")
        run(CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB", "-B", out, cwd=BUILD)
        cls.debs = {field(os.path.join(out, n), "Package"): os.path.join(out, n)
                    for n in os.listdir(out) if n.endswith(".deb")}
        if sorted(cls.debs) != sorted([READER_PACKAGE, EMULATOR_PACKAGE]):
            raise AssertionError("expected the packages %s and %s, found %r" %
                                 (READER_PACKAGE, EMULATOR_PACKAGE, sorted(cls.debs)))
        cls.root = os.path.join(cls.work, "root")
        for deb in cls.debs.values():
            run("dpkg-deb", "-x", deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def installed(self, relative):
        return os.path.join(self.root, relative)

    def paths(self, package):
        listing = run("dpkg-deb", "-c", self.debs[package])
        return {line.split()[-1].lstrip(".") for line in listing.splitlines() if line.strip()}

    def test_each_package_holds_its_own_files_under_usr(self):
        expected = {
            READER_PACKAGE: [APP, CLI, DESKTOP, ICON, RESOURCES + "/index.html", RESOURCES + "/torvexa_config.png",
                             "usr/share/man/man1/torvexa-cli.1.gz", "usr/share/man/man1/torvexa-id_reader.1.gz",
                             "usr/share/bash-completion/completions/torvexa-cli",
                             COLLECTION + "/MANIFEST.json", COLLECTION + "/plugins/modules/device.py",
                             COLLECTION + "/plugins/modules/search.py"],
            EMULATOR_PACKAGE: [EMULATOR, "usr/share/man/man1/torvexa-device-emulator.1.gz"],
        }
        for package, names in expected.items():
            with self.subTest(package):
                paths = self.paths(package)
                for name in names + ["usr/share/doc/%s/copyright" % package, "usr/share/doc/%s/changelog.gz" % package]:
                    self.assertIn("/" + name, paths)
                self.assertFalse([p for p in paths if not p.startswith("/usr/")], "files outside /usr")
        files = {package: {p for p in self.paths(package) if not p.endswith("/")} for package in self.debs}
        self.assertEqual(files[READER_PACKAGE] & files[EMULATOR_PACKAGE], set(), "a file in both packages")

    def test_the_reader_does_not_pull_in_the_emulators_libraries(self):
        reader = field(self.debs[READER_PACKAGE], "Depends")
        emulator = field(self.debs[EMULATOR_PACKAGE], "Depends")
        for needed in ["libgtk-3-0", "libglib2.0-0", "fonts-noto-cjk"]:
            self.assertIn(needed, reader)
        for library in EMULATOR_ONLY_LIBRARIES:
            self.assertNotIn(library, reader)
            self.assertIn(library, emulator)
        self.assertNotIn("libgtk-3-0", emulator)
        self.assertIn("ansible-core", field(self.debs[READER_PACKAGE], "Suggests"))

    def test_lintian_finds_no_error(self):
        # Warnings are shown for whoever reads the log; errors fail.
        checked = subprocess.run(["lintian", "--allow-root", "--fail-on", "error"] + sorted(self.debs.values()),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        print(checked.stdout)
        self.assertEqual([line for line in checked.stdout.splitlines() if line.startswith("E:")], [])
        self.assertEqual(checked.returncode, 0, checked.stdout)

    def test_descriptions_changelogs_and_copyright_are_debians(self):
        for package, deb in self.debs.items():
            with self.subTest(package):
                description = field(deb, "Description").splitlines()
                self.assertGreater(len(description), 2, "no extended description")
                self.assertTrue(all(len(line) <= 80 for line in description), description)
                with gzip.open(self.installed("usr/share/doc/%s/changelog.gz" % package), "rt") as f:
                    first = f.readline()
                self.assertTrue(first.startswith("%s (%s) " % (package, field(deb, "Version"))), first)
                copyright_text = read(self.installed("usr/share/doc/%s/copyright" % package)).decode()
                self.assertRegex(copyright_text, r"(?m)^Copyright: \S")

    def test_binaries_are_executable_and_the_emulator_runs(self):
        for name in [APP, CLI, EMULATOR]:
            self.assertTrue(os.access(self.installed(name), os.X_OK), name)
        usage = subprocess.run([self.installed(EMULATOR), "--help"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=10)
        self.assertEqual(usage.returncode, 0, usage.stdout)
        self.assertIn("--devices", usage.stdout)

    def as_installed(self, argv, home):
        """Runs argv in a mount namespace of its own where the packages' /usr/share lies over the
        machine's, as installing them would lay it out, with ansible-core configured by nothing but
        its defaults (an empty configuration file, a home of its own)."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        config = os.path.join(home, "ansible.cfg")
        open(config, "w").close()
        env.update(ANSIBLE_CONFIG=config, ANSIBLE_HOME=home, ANSIBLE_NOCOLOR="1")
        overlay = 'mount -t overlay overlay -o "lowerdir=$0/usr/share:/usr/share" /usr/share && exec "$@"'
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", overlay, self.root]
                              + argv, env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=300)

    def test_ansible_finds_the_installed_collection_which_runs_the_installed_program(self):
        with open(self.installed(COLLECTION + "/MANIFEST.json"), encoding="utf-8") as f:
            info = json.load(f)["collection_info"]
        self.assertEqual((info["namespace"], info["name"]), ("torvexa", "readers"))
        self.assertEqual(info["version"], field(self.debs[READER_PACKAGE], "Version"))
        with tempfile.TemporaryDirectory() as home:
            for module in ["device", "search"]:
                shown = self.as_installed(["ansible-doc", "-t", "module", "torvexa.readers." + module], home)
                self.assertEqual(shown.returncode, 0, shown.stdout)
                self.assertIn("(/%s/plugins/modules/%s.py)" % (COLLECTION, module), shown.stdout)
            # The search module runs the installed torvexa-cli: in this test's namespace, with only
            # loopback, nothing answers, and the list is empty.
            done = self.as_installed(["ansible", "localhost", "-c", "local", "-m", "torvexa.readers.search",
                                      "-a", json.dumps({"executable": self.installed(CLI), "timeout": 0.2}),
                                      "-e", "ansible_python_interpreter=/usr/bin/python3"], home)
            self.assertEqual(done.returncode, 0, done.stdout)
            result = json.loads(re.search(r"(?s)=> (\{.*\})", done.stdout).group(1))
            self.assertEqual((result["devices"], result["status"], result["changed"]), ([], 0, False))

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
