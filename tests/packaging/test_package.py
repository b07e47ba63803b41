# SPDX-License-Identifier: GPL-3.0-or-later
"""The Debian packages: built from this build tree, checked by lintian, unpacked into scratch roots
(all three together, as installing them would lay them out, and the command line's alone, as on a site
host), and the installed programs and Ansible collection used from there as a user would use them (the
collection through Ansible's default search path, with the package's /usr/share laid over the
machine's in a mount namespace of its own).

Run by CTest inside tests/harness/in-netns and tests/harness/with-xvfb. CPack makes the packages from
the build's install rules; installing and packaging build nothing (the project skips that dependency),
so the test packages the tree as it is and never rebuilds a program other tests run.

TORVEXA_SANITIZE: the tree's sanitizers. An instrumented tree is built without fortified libc calls
(they would hide faults from the sanitizers), so there lintian's note of that is expected; a plain
tree has Debian's hardening flags in full, and lintian says nothing at all.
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
CLI_PACKAGE = "torvexa-cli"
EMULATOR_PACKAGE = "torvexa-device-emulator"
PACKAGES = [READER_PACKAGE, CLI_PACKAGE, EMULATOR_PACKAGE]
SANITIZED = os.environ.get("TORVEXA_SANITIZE", "") != ""
APP = "usr/bin/torvexa-id_reader"
CLI = "usr/bin/torvexa-cli"
EMULATOR = "usr/bin/torvexa-device-emulator"
DESKTOP = "usr/share/applications/torvexa-id_reader.desktop"
ICON = "usr/share/icons/hicolor/256x256/apps/torvexa-id_reader.png"
RESOURCES = "usr/share/torvexa-id_reader"
COLLECTION = "usr/share/ansible/collections/ansible_collections/torvexa/readers"
CATALOGUE = "usr/share/locale/zh_CN/LC_MESSAGES/torvexa-cli.mo"
CHINESE_PAGE = "usr/share/man/zh_CN/man1/torvexa-cli.1.gz"
# Libraries that only the emulator links: a machine with the reader's package must not need them.
# The emulator serves HTTP itself; JSON (its log and the card reading) is the library only it links.
EMULATOR_ONLY_LIBRARIES = ["libjson-glib-1.0"]
# What only a display needs: a site host with the command line's package does without all of it. Cairo
# and Pango it links for its PDF reports, drawn without a display; the font they are set in it only
# recommends.
DISPLAY_PACKAGES = ["libgtk-3", "libgdk-pixbuf", "libx11", "fonts-"]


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
        if sorted(cls.debs) != sorted(PACKAGES):
            raise AssertionError("expected the packages %s, found %r" % (PACKAGES, sorted(cls.debs)))
        cls.root = os.path.join(cls.work, "root")
        for deb in cls.debs.values():
            run("dpkg-deb", "-x", deb, cls.root)
        # A site host: the command line's package alone.
        cls.site_root = os.path.join(cls.work, "site-root")
        run("dpkg-deb", "-x", cls.debs[CLI_PACKAGE], cls.site_root)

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
            READER_PACKAGE: [APP, DESKTOP, ICON, RESOURCES + "/index.html", RESOURCES + "/torvexa_config.png",
                             "usr/share/man/man1/torvexa-id_reader.1.gz"],
            CLI_PACKAGE: [CLI, "usr/share/man/man1/torvexa-cli.1.gz", "usr/share/bash-completion/completions/torvexa-cli",
                          CATALOGUE, CHINESE_PAGE,
                          COLLECTION + "/MANIFEST.json", COLLECTION + "/plugins/modules/device.py",
                          COLLECTION + "/plugins/modules/search_info.py", COLLECTION + "/meta/runtime.yml",
                          COLLECTION + "/changelogs/changelog.yaml"],
            EMULATOR_PACKAGE: [EMULATOR, "usr/share/man/man1/torvexa-device-emulator.1.gz"],
        }
        for package, names in expected.items():
            with self.subTest(package):
                paths = self.paths(package)
                for name in names + ["usr/share/doc/%s/copyright" % package, "usr/share/doc/%s/changelog.gz" % package]:
                    self.assertIn("/" + name, paths)
                # The watcher's service and its settings go where Debian keeps them.
                elsewhere = {"/etc/default/torvexa-watch", "/lib/systemd/system/torvexa-watch.service"} \
                    if package == CLI_PACKAGE else set()
                self.assertEqual({p for p in paths if not p.startswith("/usr/") and not p.endswith("/")}, elsewhere)
        # An upgrade keeps the site's settings of the watcher.
        self.assertEqual(run("dpkg-deb", "--info", self.debs[CLI_PACKAGE], "conffiles").split(),
                         ["/etc/default/torvexa-watch"])
        files = {package: {p for p in self.paths(package) if not p.endswith("/")} for package in self.debs}
        for one, other in [(READER_PACKAGE, CLI_PACKAGE), (READER_PACKAGE, EMULATOR_PACKAGE),
                           (CLI_PACKAGE, EMULATOR_PACKAGE)]:
            self.assertEqual(files[one] & files[other], set(), "a file in %s and %s" % (one, other))

    def test_each_package_depends_on_what_it_runs_with_and_no_more(self):
        depends = {package: field(deb, "Depends") for package, deb in self.debs.items()}
        version = field(self.debs[CLI_PACKAGE], "Version")
        for needed in ["libgtk-3-0", "libglib2.0-0", "fonts-noto-cjk", "%s (= %s)" % (CLI_PACKAGE, version)]:
            self.assertIn(needed, depends[READER_PACKAGE])
        self.assertIn("libglib2.0-0", depends[CLI_PACKAGE])
        for package in (CLI_PACKAGE, EMULATOR_PACKAGE):
            for name in DISPLAY_PACKAGES:
                self.assertNotIn(name, depends[package], package)
        for library in EMULATOR_ONLY_LIBRARIES:
            self.assertNotIn(library, depends[READER_PACKAGE])
            self.assertNotIn(library, depends[CLI_PACKAGE])
            self.assertIn(library, depends[EMULATOR_PACKAGE])
        self.assertIn("ansible-core", field(self.debs[CLI_PACKAGE], "Suggests"))
        self.assertIn("fonts-noto-cjk", field(self.debs[CLI_PACKAGE], "Recommends"))
        # What the command line's program itself links: the dependencies come from there.
        needed = run("readelf", "-d", os.path.join(self.site_root, CLI))
        self.assertEqual([line for line in needed.splitlines() if re.search(r"NEEDED.*lib(gtk|gdk|X11)", line)], [])

    def test_lintian_pedantic_says_nothing(self):
        # Every tag, pedantic, informational and experimental ones included; the few that are accepted
        # are overridden in the packages themselves, each with its reason.
        checked = subprocess.run(["lintian", "--allow-root", "--pedantic", "--display-info", "--display-experimental",
                                  "--fail-on", "error,warning,info,pedantic"] + sorted(self.debs.values()),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        print(checked.stdout)
        tags = [line for line in checked.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        expected = []
        if SANITIZED:
            # Built without fortified calls, as instrumented trees are: lintian notes it of each program.
            expected = ["I: %s: hardening-no-fortify-functions [%s]" % (package, program)
                        for package, program in [(READER_PACKAGE, APP), (CLI_PACKAGE, CLI), (EMULATOR_PACKAGE, EMULATOR)]]
        self.assertEqual(sorted(tags), sorted(expected), checked.stdout)

    def test_programs_are_built_with_debians_hardening(self):
        for program in (APP, CLI, EMULATOR):
            with self.subTest(program):
                path = self.installed(program)
                dynamic = run("readelf", "-d", path)
                self.assertRegex(dynamic, r"FLAGS.*\bBIND_NOW\b|FLAGS_1.*\bNOW\b", "no bindnow")
                self.assertIn("GNU_RELRO", run("readelf", "-l", "-W", path), "no relro")
                self.assertIn("__stack_chk_fail", run("readelf", "--dyn-syms", "-W", path), "no stack protector")
                fortified = re.findall(r"\b__\w+_chk@", run("readelf", "--dyn-syms", "-W", path))
                if SANITIZED:
                    self.assertEqual(fortified, [], "fortified calls in an instrumented program")
                else:
                    self.assertTrue(fortified, "no fortified libc call")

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
        """Runs argv in a mount namespace of its own where the command line's package's /usr/share
        lies over the machine's, as installing it on a site host would lay it out, with ansible-core configured by nothing but
        its defaults (an empty configuration file, a home of its own)."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        config = os.path.join(home, "ansible.cfg")
        open(config, "w").close()
        env.update(ANSIBLE_CONFIG=config, ANSIBLE_HOME=home, ANSIBLE_NOCOLOR="1")
        overlay = 'mount -t overlay overlay -o "lowerdir=$0/usr/share:/usr/share" /usr/share && exec "$@"'
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", overlay, self.site_root]
                              + argv, env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=300)

    def test_ansible_finds_the_installed_collection_which_runs_the_installed_program(self):
        with open(self.installed(COLLECTION + "/MANIFEST.json"), encoding="utf-8") as f:
            info = json.load(f)["collection_info"]
        self.assertEqual((info["namespace"], info["name"]), ("torvexa", "readers"))
        self.assertEqual(info["version"], field(self.debs[CLI_PACKAGE], "Version"))
        self.assertEqual(info["license"], ["GPL-3.0-or-later"])
        # A site host with the command line's package alone: its collection runs its program.
        with tempfile.TemporaryDirectory() as home:
            for module in ["device", "search_info"]:
                shown = self.as_installed(["ansible-doc", "-t", "module", "torvexa.readers." + module], home)
                self.assertEqual(shown.returncode, 0, shown.stdout)
                self.assertIn("(/%s/plugins/modules/%s.py)" % (COLLECTION, module), shown.stdout)
            # The search module runs the installed torvexa-cli: in this test's namespace, with only
            # loopback, nothing answers, and the list is empty.
            program = os.path.join(self.site_root, CLI)
            done = self.as_installed(["ansible", "localhost", "-c", "local", "-m", "torvexa.readers.search_info",
                                      "-a", json.dumps({"executable": program, "timeout": 0.2}),
                                      "-e", "ansible_python_interpreter=/usr/bin/python3"], home)
            self.assertEqual(done.returncode, 0, done.stdout)
            result = json.loads(re.search(r"(?s)=> (\{.*\})", done.stdout).group(1))
            self.assertEqual((result["devices"], result["status"], result["changed"]), ([], 0, False))
            self.assertEqual(result["cmd"][0], program)

    def test_the_installed_command_line_speaks_chinese_in_a_chinese_locale_and_so_does_its_manual_page(self):
        locales = os.path.join(self.work, "locales")
        os.makedirs(locales)
        run("localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(locales, "zh_CN.UTF-8"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANGUAGE"}
        chinese = dict(env, LANG="zh_CN.UTF-8", LOCPATH=locales)
        # The site host's program, whose catalogue lies beside it in its own root only.
        program = os.path.join(self.site_root, CLI)
        said = {name: subprocess.run([program, "--help"], stdout=subprocess.PIPE, text=True, env=environment,
                                     timeout=30).stdout.splitlines()[0]
                for name, environment in [("Chinese", chinese), ("English", dict(env, LANG="C.UTF-8"))]}
        self.assertEqual(said, {"Chinese": "查找身份证读卡器的网络桥接器并配置它们。",
                                "English": "Finds the network bridges of identity-card readers and configures them."})
        # man -L zh_CN finds the Chinese page among the package's, the English one without it.
        pages = os.path.join(self.site_root, "usr/share/man")
        for language, title in [("zh_CN", "名称"), ("C", "NAME")]:
            # MANPATH, not -M: man looks into a path's language folders only then.
            shown = subprocess.run(["man", "-L", language, "torvexa-cli"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True,
                                   env=dict(chinese, MANPATH=pages, MANPAGER="cat", MANWIDTH="80"), timeout=60)
            self.assertEqual(shown.returncode, 0, shown.stdout)
            # Laid out without a word from groff (a Chinese line it cannot break would draw one).
            self.assertIn("\n" + title + "\n", shown.stdout)
            self.assertNotIn("troff:", shown.stdout)

    def test_desktop_entry_starts_the_installed_program_with_the_installed_icon(self):
        path = self.installed(DESKTOP)
        result = subprocess.run(["desktop-file-validate", path], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        # Hints (advice on menu placement) are allowed; errors and warnings are not.
        complaints = [line for line in result.stdout.splitlines()
                      if ": error:" in line or ": warning:" in line]
        self.assertEqual(complaints, [])
        entry = desktop_entry(path)
        self.assertEqual(entry.get("Type"), "Application")
        # Menus and launchers find it by what it is for, in English and in the interface's Chinese.
        for key, word in [("Keywords", "card reader"), ("Keywords[zh_CN]", "读卡器")]:
            self.assertIn(word, entry.get(key, "").split(";"), key)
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
