# SPDX-License-Identifier: GPL-3.0-or-later
"""What a site host gets to watch its readers: the alert rules, the service and its settings.

- The rules pass Prometheus' own checks and unit tests (promtool).
- The service and its settings, installed as the package installs them (cmake --install of the
  component "cli" into a folder of the test's), pass `systemd-analyze verify`, and `systemd-analyze
  security` rates the unit's exposure OK (2.0 at most).
- The service's command line, expanded from its settings file as systemd expands it, watches emulated
  devices on a private test network and serves their metrics, under strace: every system call it
  makes is one the unit's filter allows, and every socket it opens is of a family the unit allows.

- The Ansible role torvexa.readers.watch writes settings that give the service its interface, listen
  address and options, its defaults are the package's, and it refuses a listen address that is not
  ADDRESS:PORT before it changes anything.

Runs inside tests/harness/in-netns (the service's command sends datagrams). Environment (set by
CTest): TORVEXA_SOURCE_DIR, TORVEXA_BINARY_DIR, TORVEXA_CMAKE, TORVEXA_CLI, TORVEXA_EMULATOR,
TORVEXA_MAN_PAGE, TORVEXA_COLLECTIONS_PATH.
"""

import contextlib
import json
import os
import re
import shlex
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.request

SOURCE = os.environ["TORVEXA_SOURCE_DIR"]
BINARY = os.environ["TORVEXA_BINARY_DIR"]
CMAKE = os.environ["TORVEXA_CMAKE"]
CLI = os.environ["TORVEXA_CLI"]
EMULATOR = os.environ["TORVEXA_EMULATOR"]
MAN_PAGE = os.environ["TORVEXA_MAN_PAGE"]
MONITORING = os.path.join(SOURCE, "packaging", "monitoring")
ROLE = os.path.join(SOURCE, "ansible", "roles", "watch")
UNIT = "torvexa-watch.service"
# A guard against a hang, never a measure of speed.
PATIENCE = 60


def run(*argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def unit_settings(path):
    """The unit file's [Service] settings, each key with the list of its values."""
    settings = {}
    section = None
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            if section == "[Service]":
                settings.setdefault(key, []).append(value)
    return settings


def environment_file(path):
    """KEY=VALUE lines as systemd's EnvironmentFile= reads the ones this file has."""
    values = {}
    with open(path, encoding="utf-8") as settings:
        for line in settings:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key] = value
    return values


def expand_command(command, variables):
    """ExecStart= as systemd expands it: ${X} is one argument even when empty, a word that is $X alone
    becomes X's words (none when it is empty)."""
    argv = []
    for word in shlex.split(command):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            argv.extend(variables.get(whole.group(1), "").split())
            continue
        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: variables.get(m.group(1), ""), word))
    return argv


def syscall_group(name, seen=None):
    """The system calls of a group of systemd-analyze syscall-filter, nested groups included."""
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    listing = run("systemd-analyze", "syscall-filter", name)
    if listing.returncode != 0:
        raise AssertionError(listing.stdout)
    calls = set()
    for line in listing.stdout.splitlines()[1:]:
        entry = line.strip()
        if not entry or entry.startswith("#"):
            continue
        calls |= syscall_group(entry, seen) if entry.startswith("@") else {entry}
    return calls


class Installed(unittest.TestCase):
    """The component "cli" installed into a folder as the package lays it out."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="torvexa-monitoring-")
        cls.root = os.path.join(cls.work, "root")
        installed = run(CMAKE, "--install", BINARY, "--prefix", "/usr", "--component", "cli",
                        env=dict(os.environ, DESTDIR=cls.root))
        if installed.returncode != 0:
            raise AssertionError(installed.stdout)
        # The program and its manual page, wherever this build's packages put them.
        for source, target in [(CLI, "usr/bin/torvexa-cli"), (MAN_PAGE, "usr/share/man/man1/torvexa-cli.1.gz")]:
            path = os.path.join(cls.root, target)
            if not os.path.exists(path):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                shutil.copy(source, path)
        cls.unit = os.path.join(cls.root, "lib/systemd/system", UNIT)
        # The targets the unit names come with every system; systemd-analyze looks for them in the root.
        for target in os.listdir("/lib/systemd/system"):
            if target.endswith(".target") and not os.path.exists(os.path.join(cls.root, "lib/systemd/system", target)):
                shutil.copy(os.path.join("/lib/systemd/system", target), os.path.join(cls.root, "lib/systemd/system"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_files_go_where_the_unit_and_the_readme_say(self):
        for path in ["lib/systemd/system/torvexa-watch.service", "etc/default/torvexa-watch",
                     "usr/share/torvexa-id_reader/prometheus/torvexa-readers.rules.yml"]:
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        settings = unit_settings(self.unit)
        self.assertEqual(settings["EnvironmentFile"], ["/etc/default/torvexa-watch"])
        self.assertTrue(settings["ExecStart"][0].startswith("/usr/bin/torvexa-cli "))
        # Off until enabled: nothing in the package enables it, the unit is only wanted once enabled.
        self.assertFalse(os.path.exists(os.path.join(self.root, "etc/systemd")))
        # Every manual page the unit names is installed.
        with open(self.unit, encoding="utf-8") as unit:
            pages = re.findall(r"man:([\w.-]+)\((\d)\)", unit.read())
        self.assertTrue(pages)
        for page, section in pages:
            path = os.path.join(self.root, "usr/share/man/man%s/%s.%s.gz" % (section, page, section))
            self.assertTrue(os.path.isfile(path), path)

    def test_systemd_finds_nothing_to_say_about_the_unit(self):
        # Its manual pages are looked up by `man` on this machine, not in the root: the test above
        # finds them in the root instead.
        verified = run("systemd-analyze", "verify", "--man=no", "--root=" + self.root, self.unit)
        self.assertEqual((verified.returncode, verified.stdout), (0, ""))

    def test_the_units_exposure_is_rated_ok(self):
        rated = run("systemd-analyze", "security", "--offline=true", "--root=" + self.root, "--threshold=20", UNIT)
        self.assertEqual(rated.returncode, 0, rated.stdout)
        level = re.search(r"Overall exposure level for %s: (\d+\.\d+) (\w+)" % re.escape(UNIT), rated.stdout)
        self.assertIsNotNone(level, rated.stdout)
        self.assertLessEqual(float(level.group(1)), 2.0, rated.stdout)
        self.assertEqual(level.group(2), "OK")
        print("\n%s: exposure %s %s" % (UNIT, level.group(1), level.group(2)))


class Rules(unittest.TestCase):
    def test_rules_pass_promtools_checks_and_unit_tests(self):
        checked = run("promtool", "check", "rules", os.path.join(MONITORING, "torvexa-readers.rules.yml"))
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.assertIn("SUCCESS: 3 rules found", checked.stdout)
        tested = run("promtool", "test", "rules", os.path.join(MONITORING, "torvexa-readers.rules.test.yml"))
        self.assertEqual(tested.returncode, 0, tested.stdout)


class Sandbox(unittest.TestCase):
    """The service's command on a test network, under strace."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="torvexa-sandbox-")
        self.emulator = None
        for argv in [["ip", "netns", "add", "tvdev"],
                     ["ip", "link", "add", "tvtool0", "type", "veth", "peer", "name", "tvdev0", "netns", "tvdev"],
                     ["ip", "addr", "add", "10.77.0.1/24", "dev", "tvtool0"],
                     ["ip", "link", "set", "tvtool0", "up"],
                     ["ip", "-n", "tvdev", "addr", "add", "10.77.0.2/24", "dev", "tvdev0"],
                     ["ip", "-n", "tvdev", "link", "set", "tvdev0", "up"],
                     ["ip", "-n", "tvdev", "link", "set", "lo", "up"]]:
            made = run(*argv)
            self.assertEqual(made.returncode, 0, " ".join(argv) + ": " + made.stdout)
        self.emulator = subprocess.Popen(["ip", "netns", "exec", "tvdev", EMULATOR, "-n", "2"],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertIn("READY", self.emulator.stdout.readline())

    def tearDown(self):
        if self.emulator:
            self.emulator.terminate()
            self.emulator.wait()
            self.emulator.stdout.close()
        # Gone at once with its peer, so that the next test can make them again (a namespace's
        # devices go only once the kernel has freed it).
        run("ip", "link", "delete", "tvtool0")
        run("ip", "netns", "delete", "tvdev")
        shutil.rmtree(self.work, ignore_errors=True)

    def test_the_service_command_stays_within_the_units_system_calls_and_address_families(self):
        settings = unit_settings(os.path.join(MONITORING, UNIT))
        variables = environment_file(os.path.join(MONITORING, "torvexa-watch.default"))
        argv = expand_command(settings["ExecStart"][0], variables)
        self.assertEqual(argv[:3], ["/usr/bin/torvexa-cli", "--interface", ""], "an empty interface: all of them")
        argv[0] = CLI
        trace = os.path.join(self.work, "trace")
        # A sanitized build's leak checker cannot run under a tracer. The store as the unit names one, in a
        # folder of the test's: its writes are the service's too.
        store = os.path.join(self.work, "state", "fleet.db")
        env = dict(os.environ, ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"),
                   TORVEXA_STORE=store)
        watch = subprocess.Popen(["strace", "-f", "-qq", "-o", trace] + argv, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, env=env)
        try:
            deadline = time.monotonic() + PATIENCE
            appeared = 0
            while appeared < 2 and time.monotonic() < deadline:
                line = watch.stdout.readline()
                if not line:
                    break
                appeared += " appeared " in line
            self.assertEqual(appeared, 2)
            listen = variables["LISTEN"]
            with urllib.request.urlopen("http://%s/metrics" % listen, timeout=PATIENCE) as reply:
                self.assertIn(b"torvexa_devices 2\n", reply.read())
        finally:
            # The program itself, as systemd stops it; strace ends with it and gives its status.
            with open("/proc/%d/task/%d/children" % (watch.pid, watch.pid), encoding="ascii") as children:
                for child in children.read().split():
                    os.kill(int(child), signal.SIGTERM)
            status = watch.wait(timeout=PATIENCE)
            watch.stdout.close()
        self.assertEqual(status, 0)

        calls, families = set(), set()
        with open(trace, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                call = re.match(r"\d+\s+(\w+)\(", line)
                if call:
                    calls.add(call.group(1))
                family = re.match(r"\d+\s+socket\((AF_\w+)", line)
                if family:
                    families.add(family.group(1))
        allowed = set()
        for group in settings["SystemCallFilter"]:
            names = group.split()
            denied = group.startswith("~")
            names[0] = names[0].lstrip("~")
            expanded = set().union(*(syscall_group(n) if n.startswith("@") else {n} for n in names))
            allowed = allowed - expanded if denied else allowed | expanded
        # SQLite gives the files it makes beside the store to the store's owner, and only when it runs as
        # root, as this test does; the service runs as a user of its own, and a refused fchown would
        # only fail (SystemCallErrorNumber), which SQLite takes as it takes any failed fchown.
        calls.discard("fchown")
        self.assertEqual(sorted(calls - allowed), [], "system calls the unit's filter refuses")
        with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % store, uri=True)) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM devices").fetchone()[0], 2, "the store got both devices")
        self.assertLessEqual({"socket", "bind", "sendto", "listen"}, calls, "the trace saw the program's work")
        self.assertLessEqual(families, set(settings["RestrictAddressFamilies"][0].split()))
        self.assertIn("AF_INET", families)


    def test_the_textfile_and_the_store_the_settings_name_are_written_where_the_unit_lets_it_write(self):
        settings = unit_settings(os.path.join(MONITORING, UNIT))
        self.assertEqual(settings["ProtectSystem"], ["strict"])
        writable = ["/run/" + name for name in settings.get("RuntimeDirectory", [])]
        state = "/var/lib/" + settings["StateDirectory"][0]
        # The unit names the store in its state folder (there is no home folder), and the settings
        # file says the same.
        self.assertIn("TORVEXA_STORE=%s/fleet.db" % state, settings["Environment"])
        with open(os.path.join(MONITORING, "torvexa-watch.default"), encoding="utf-8") as default:
            suggested = re.search(r"--textfile (\S+)", default.read())
        self.assertIsNotNone(suggested, "the settings file says where --textfile may write")
        textfile = suggested.group(1)
        self.assertIn(os.path.dirname(textfile), writable)
        variables = environment_file(os.path.join(MONITORING, "torvexa-watch.default"))
        self.assertEqual(os.path.dirname(variables["TORVEXA_STORE"]), state)
        variables["OPTIONS"] = "--interval 0.5 --textfile " + textfile
        argv = expand_command(settings["ExecStart"][0], variables)
        argv[0] = CLI
        # As the unit runs it: the system read-only, /run a folder of its own holding only the runtime
        # directory, and the state folder, made as systemd makes them; the state folder is one of the
        # test's, so that the store outlives the sandbox.
        kept = os.path.join(self.work, "state")
        os.mkdir(kept, int(settings["StateDirectoryMode"][0], 8))
        sandbox = ("mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m %s /run/%s && "
                   "mount -t tmpfs -o mode=0755 tmpfs /var/lib && mkdir %s && mount --bind %s %s && "
                   "mount -o remount,bind,ro / && exec \"$@\"" % (settings["RuntimeDirectoryMode"][0],
                                                                    settings["RuntimeDirectory"][0], state,
                                                                    shlex.quote(kept), state))
        # unshare and sh exec in turn: the program keeps the pid, and its root shows its files.
        watch = subprocess.Popen(["unshare", "--mount", "sh", "-c", sandbox, "sh"] + argv,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, TORVEXA_STORE=variables["TORVEXA_STORE"]))
        try:
            deadline = time.monotonic() + PATIENCE
            written = ""
            while time.monotonic() < deadline and "torvexa_devices 2\n" not in written:
                time.sleep(0.1)
                try:
                    with open("/proc/%d/root%s" % (watch.pid, textfile), encoding="utf-8") as metrics:
                        written = metrics.read()
                except OSError:
                    pass
            self.assertIn("torvexa_devices 2\n", written)
        finally:
            watch.send_signal(signal.SIGTERM)
            _, err = watch.communicate(timeout=PATIENCE)
        self.assertEqual(watch.returncode, 0, err)
        self.assertNotIn("cannot write", err)
        self.assertNotIn("store", err)
        with contextlib.closing(sqlite3.connect("file:%s/fleet.db?mode=ro" % kept, uri=True)) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM devices").fetchone()[0], 2)


class Role(unittest.TestCase):
    """The role's settings file, rendered by Ansible from the role's template and defaults."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="torvexa-role-")
        self.env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=os.environ["TORVEXA_COLLECTIONS_PATH"],
                        ANSIBLE_HOME=os.path.join(self.work, "home"), ANSIBLE_NOCOLOR="1",
                        ANSIBLE_LOCALHOST_WARNING="false", ANSIBLE_INVENTORY_UNPARSED_WARNING="false")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def playbook(self, text, *extra):
        path = os.path.join(self.work, "play.yml")
        with open(path, "w", encoding="utf-8") as play:
            play.write(text)
        return run("ansible-playbook", "-i", "localhost,", "-c", "local", path, *extra, env=self.env)

    def render(self, variables):
        dest = os.path.join(self.work, "torvexa-watch")
        played = self.playbook(
            "- hosts: localhost\n  gather_facts: false\n  vars_files: [%s]\n  tasks:\n"
            "    - ansible.builtin.template: {src: %s, dest: %s, mode: '0644'}\n"
            % (os.path.join(ROLE, "defaults", "main.yml"), os.path.join(ROLE, "templates", "torvexa-watch.j2"), dest),
            "-e", json.dumps(variables))
        self.assertEqual(played.returncode, 0, played.stdout)
        return environment_file(dest)

    def test_the_settings_give_the_service_its_interface_address_and_options(self):
        settings = unit_settings(os.path.join(MONITORING, UNIT))
        rendered = self.render({"watch_interface": "eth1", "watch_listen": "192.0.2.11:9840",
                                "watch_options": "--interval 2"})
        self.assertEqual(expand_command(settings["ExecStart"][0], rendered),
                         ["/usr/bin/torvexa-cli", "--interface", "eth1", "watch", "--metrics", "192.0.2.11:9840",
                          "--interval", "2"])
        # Its defaults are the package's.
        self.assertEqual(self.render({}), environment_file(os.path.join(MONITORING, "torvexa-watch.default")))

    def test_a_listen_address_that_is_not_address_and_port_is_refused_first(self):
        played = self.playbook("- hosts: localhost\n  gather_facts: false\n  roles: [torvexa.readers.watch]\n",
                               "--check", "-e", "watch_listen=localhost")
        self.assertNotEqual(played.returncode, 0)
        self.assertIn("watch_listen must be ADDRESS:PORT (not localhost)", played.stdout)
        self.assertNotIn("The package with torvexa-cli", played.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
