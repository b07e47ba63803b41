# SPDX-License-Identifier: GPL-3.0-or-later
"""The collection as an integrator runs it: real playbooks, real SSH, real torvexa-cli, emulated devices.

Inside the private network namespace of tests/harness/in-netns (run as root: sshd needs the real
root), this namespace is the controller. It is linked to two site hosts ("north", "south"), each a
namespace of its own with sshd on its own address; each site host is linked to a device segment of its
own (a further namespace) where the emulator plays that site's devices. Both segments use the same
addresses, as sites do, and neither is reachable from the other site. The site hosts run this build's
torvexa-cli; the controller runs Debian's ansible-playbook with this build's collection
(ANSIBLE_COLLECTIONS_PATH), the device passwords in an Ansible Vault file.

The tests run in order, each one playbook run, on the devices the earlier runs left: check mode,
the rollout, the same rollout again, actions with a wrong password on one site, then a plan that
does not match the readers that answer.

The sites speak Chinese: the controller and every SSH session run under zh_CN.UTF-8 (a locale the
test makes itself), where torvexa-cli says its messages in Chinese; the results are the same as
under any other locale, messages included, for the collection reads the program in English.

Environment (set by CTest): TORVEXA_COLLECTIONS_PATH, TORVEXA_CLI, TORVEXA_EMULATOR.
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

COLLECTIONS = os.environ["TORVEXA_COLLECTIONS_PATH"]
CLI = os.environ["TORVEXA_CLI"]
EMULATOR = os.environ["TORVEXA_EMULATOR"]
PLAYBOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "playbooks")
SSHD = "/usr/sbin/sshd"
# How long the devices' first search may last before the test gives up: a guard against hangs, never
# a measure of speed.
PATIENCE = 60

# The build's sanitizers as the test command runs them: for the programs started here, and in every
# SSH session of the site hosts.
SANITIZERS = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1", "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}

# How long a rebooted device answers nothing, searches included.
REBOOT_MS = 1500

# What the emulator logs for a datagram that changed something on a device.
WRITES = {"config-written", "password-set", "uri-written", "block-written", "reboot", "erase"}
MODES = ["tcp-server", "tcp-client", "http-server", "http-client"]

# Each site: its number (in its addresses and MACs), its devices' password, and the plan of its
# readers as the host's variables give it. Both device segments are 10.77.0.0/24.
SITES = {
    "north": {
        "number": 1,
        "password": "north-Pass-1",
        "new_password": "north-New-1",
        "readers": [
            {"mac": "02:77:00:01:00:01", "alias": "北门", "port": 8080, "mode": "tcp-client",
             "target_ip": "10.77.0.200", "target_port": 9000},
            {"mac": "02:77:00:01:00:02", "alias": "北厅", "ip": "10.77.0.20"},
        ],
    },
    "south": {
        "number": 2,
        "password": "south-Pass-2",
        "new_password": "south-New-2",
        "readers": [
            {"mac": "02:77:00:02:00:01", "alias": "南门", "mode": "http-server", "port": 8081},
            {"mac": "02:77:00:02:00:02", "alias": "南厅", "target_port": 7000, "new_password": True},
        ],
    },
}


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs).stdout


def decode_config(block):
    """A device's 256-byte configuration block as the module's options name its fields."""
    return {
        "alias": block[0:21].split(b"\0", 1)[0].decode("gb18030"),
        "mode": MODES[block[21]] if block[21] < len(MODES) else str(block[21]),
        "ip": socket.inet_ntoa(block[22:26]),
        "mask": socket.inet_ntoa(block[26:30]),
        "gateway": socket.inet_ntoa(block[30:34]),
        "port": struct.unpack("<H", block[34:36])[0],
        "target_ip": socket.inet_ntoa(block[36:40]),
        "target_port": struct.unpack("<H", block[40:42])[0],
    }


def make_chinese_locale(folder):
    """zh_CN.UTF-8 compiled into `folder`, for LOCPATH: whatever locales the machine has."""
    os.makedirs(folder)
    run("localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(folder, "zh_CN.UTF-8"))
    return {"LANG": "zh_CN.UTF-8", "LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LOCPATH": folder}


class Site:
    """A site host (namespace `name`, sshd on 10.99.N.2) and its device segment (namespace
    `name`-dev, the emulator), linked to the controller by 10.99.N.0/24."""

    def __init__(self, name, plan, work):
        self.name = name
        self.plan = plan
        self.number = plan["number"]
        self.address = "10.99.%d.2" % self.number
        self.devices_ns = name + "-dev"
        self.work = os.path.join(work, name)
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.emulator = None
        self.sshd = None

    def up(self):
        n = self.number
        run("ip", "netns", "add", self.name)
        run("ip", "netns", "add", self.devices_ns)
        run("ip", "link", "add", "site%d" % n, "type", "veth", "peer", "name", "eth0", "netns", self.name)
        run("ip", "addr", "add", "10.99.%d.1/24" % n, "dev", "site%d" % n)
        run("ip", "link", "set", "site%d" % n, "up")
        run("ip", "-n", self.name, "link", "add", "tvtool0", "type", "veth", "peer", "name", "tvdev0",
            "netns", self.devices_ns)
        for ns, interface, address in [(self.name, "eth0", self.address + "/24"),
                                       (self.name, "tvtool0", "10.77.0.1/24"),
                                       (self.devices_ns, "tvdev0", "10.77.0.2/24")]:
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", address, "dev", interface)
            run("ip", "-n", ns, "link", "set", interface, "up")

    def start_emulator(self):
        self.log_path = os.path.join(self.work, "devices.jsonl")
        self.state_dir = os.path.join(self.work, "devices")
        os.makedirs(self.state_dir)
        self.emulator = subprocess.Popen(
            ["ip", "netns", "exec", self.devices_ns, EMULATOR, "-n", str(len(self.plan["readers"])),
             "--mac", self.plan["readers"][0]["mac"], "--password", self.plan["password"],
             "--reboot-ms", str(REBOOT_MS), "--log", self.log_path, "--state-dir", self.state_dir],
            stdout=subprocess.PIPE, text=True, env=dict(os.environ, **SANITIZERS))
        line = self.emulator.stdout.readline()
        if not line.startswith("READY"):
            raise RuntimeError("the emulator of %s did not start: %r" % (self.name, line))

    def start_sshd(self, host_key, authorized_keys, language):
        config = os.path.join(self.work, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress %s:22" % self.address,
                "HostKey " + host_key,
                "AuthorizedKeysFile " + authorized_keys,
                "PidFile none",
                "PermitRootLogin prohibit-password",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                "StrictModes no",
                "PrintMotd no",
                "PrintLastLog no",
                # The sanitizers' settings, and a home of the test's own, where no shell start-up file
                # of this machine's root runs (they belong to no site host, and take seconds).
                "SetEnv " + " ".join("%s=%s" % item for item in dict(SANITIZERS, **language).items() if item[1]) +
                " HOME=" + self.home,
                "LogLevel INFO",
                ""]))
        self.sshd = subprocess.Popen(["ip", "netns", "exec", self.name, SSHD, "-D", "-e", "-f", config],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        said = []
        for line in self.sshd.stdout:
            said.append(line)
            if line.startswith("Server listening on %s port 22" % self.address):
                break
        else:
            raise RuntimeError("sshd of %s ended: %s" % (self.name, "".join(said)))
        # What it says from now on (a line per session) goes to its log, so its pipe never fills.
        self.sshd_log = os.path.join(self.work, "sshd.log")
        threading.Thread(target=self.keep_log, args=(self.sshd.stdout, self.sshd_log), daemon=True).start()

    @staticmethod
    def keep_log(stream, path):
        with open(path, "w") as log:
            shutil.copyfileobj(stream, log)

    def await_devices(self):
        """The site host's own search, until every device of the segment has answered: the link and
        the emulator carry searches."""
        found = subprocess.run(["ip", "netns", "exec", self.name, CLI, "--json", "search", "--expect",
                                str(len(self.plan["readers"])), "--wait", str(PATIENCE)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, **SANITIZERS))
        if found.returncode != 0:
            raise RuntimeError("the devices of %s do not answer: %s" % (self.name, found.stderr))

    def device_log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def writes(self):
        return [entry for entry in self.device_log() if entry.get("outcome") in WRITES]

    def state(self, device, name):
        with open(os.path.join(self.state_dir, "device%d" % device, name), "rb") as f:
            return f.read()

    def status(self, device):
        return dict(line.split("=", 1) for line in self.state(device, "status").decode().splitlines() if "=" in line)

    def down(self):
        # Everything that runs inside the site's namespaces was started here: sshd, its sessions,
        # the emulator. Each by its id.
        for ns in (self.name, self.devices_ns):
            pids = subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in (self.sshd, self.emulator):
            if process is not None:
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.emulator is not None:
            self.emulator.stdout.close()
        subprocess.run(["ip", "link", "del", "site%d" % self.number], stderr=subprocess.DEVNULL)
        for ns in (self.name, self.devices_ns):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def real_root():
    with open("/proc/self/uid_map") as f:
        return f.read().split() == ["0", "0", "4294967295"]


class Sites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("TORVEXA_IN_NETNS") != "1":
            raise RuntimeError("refusing to build site networks outside the private namespace")
        if not real_root():
            raise unittest.SkipTest("sshd needs the real root (the test namespace maps another user)")
        # sshd's privilege separation wants /run/sshd: a /run of this mount namespace's own.
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
        os.mkdir("/run/sshd", 0o755)
        os.mkdir("/run/netns", 0o755)

        cls.work = tempfile.mkdtemp(prefix="torvexa-sites-")
        cls.sites = {}
        try:
            cls.language = make_chinese_locale(os.path.join(cls.work, "locales"))
            cls.build_sites()
            cls.write_ansible_files()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def build_sites(cls):
        keys = os.path.join(cls.work, "keys")
        os.mkdir(keys, 0o700)
        cls.client_key = os.path.join(keys, "controller")
        host_key = os.path.join(keys, "host")
        for path in (cls.client_key, host_key):
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "torvexa-test", "-f", path)
        authorized_keys = os.path.join(keys, "authorized_keys")
        shutil.copy(cls.client_key + ".pub", authorized_keys)
        for name, plan in SITES.items():
            site = Site(name, plan, cls.work)
            cls.sites[name] = site
            site.up()
            site.start_emulator()
            site.start_sshd(host_key, authorized_keys, cls.language)
            site.await_devices()

    @classmethod
    def write_ansible_files(cls):
        inventory = os.path.join(cls.work, "inventory")
        os.makedirs(os.path.join(inventory, "group_vars"))
        hosts = {name: {"ansible_host": site.address} for name, site in cls.sites.items()}
        cls.write_json(os.path.join(inventory, "hosts.yml"), {"readers": {"hosts": hosts}})
        cls.write_json(os.path.join(inventory, "group_vars", "readers.yml"), {
            "ansible_user": "root",
            "ansible_ssh_private_key_file": cls.client_key,
            "ansible_python_interpreter": "/usr/bin/python3",
            "torvexa_cli": CLI,
        })
        vaults = []
        for name, plan in SITES.items():
            folder = os.path.join(inventory, "host_vars", name)
            os.makedirs(folder)
            cls.write_json(os.path.join(folder, "readers.yml"), {"readers": plan["readers"]})
            vaults.append(os.path.join(folder, "vault.yml"))
            cls.write_json(vaults[-1], {"vault_reader_password": plan["password"],
                                        "vault_reader_new_password": plan["new_password"]})
        cls.vault_password = os.path.join(cls.work, "vault-password")
        with open(cls.vault_password, "w") as f:
            f.write("torvexa-vault\n")

        remote_tmp = os.path.join(cls.work, "remote-tmp")
        os.mkdir(remote_tmp, 0o700)
        config = os.path.join(cls.work, "ansible.cfg")
        with open(config, "w") as f:
            f.write("\n".join([
                "[defaults]",
                "inventory = " + inventory,
                "host_key_checking = False",
                "remote_tmp = " + remote_tmp,
                "local_tmp = " + os.path.join(cls.work, "local-tmp"),
                "vault_password_file = " + cls.vault_password,
                "forks = 4",
                "retry_files_enabled = False",
                "[ssh_connection]",
                "pipelining = True",
                "control_path_dir = " + os.path.join(cls.work, "cp"),
                "ssh_args = -o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile=/dev/null "
                "-o IdentitiesOnly=yes",
                ""]))
        # The controller in Chinese too.
        cls.env = dict(os.environ, **cls.language)
        cls.env.update(ANSIBLE_CONFIG=config, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS,
                       ANSIBLE_HOME=os.path.join(cls.work, "ansible-home"), ANSIBLE_NOCOLOR="1",
                       ANSIBLE_STDOUT_CALLBACK="default", ANSIBLE_DEPRECATION_WARNINGS="1")
        cls.env.pop("ANSIBLE_FORCE_COLOR", None)
        run("ansible-vault", "encrypt", *vaults, env=cls.env)

    @staticmethod
    def write_json(path, document):
        # JSON is YAML: Ansible reads these as variable files.
        with open(path, "w", encoding="utf-8") as f:
            json.dump(document, f, ensure_ascii=False, indent=1)

    @classmethod
    def tearDownClass(cls):
        for site in cls.sites.values():
            site.down()
        shutil.rmtree(cls.work, ignore_errors=True)

    def playbook(self, name, *options):
        # Both sites at once: a site at a time, as the rollout goes by default, only waits longer.
        argv = ["ansible-playbook", os.path.join(PLAYBOOKS, name), "-e", "sites_at_once=2"] + list(options)
        done = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=300)
        recap = {}
        for match in re.finditer(r"(?m)^(\w+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)",
                                 done.stdout):
            recap[match.group(1)] = {"ok": int(match.group(2)), "changed": int(match.group(3)),
                                     "unreachable": int(match.group(4)), "failed": int(match.group(5))}
        return done, recap

    def assertNoWarning(self, done):
        # The playbook the documentation shows, as a user runs it, says nothing it should not.
        self.assertNotRegex(done.stdout, r"\[(DEPRECATION )?WARNING\]", done.stdout)

    def assertRecap(self, recap, output, **expected):
        for host, counts in expected.items():
            self.assertIn(host, recap, output)
            for key, value in counts.items():
                self.assertEqual(recap[host][key], value, "%s %s\n%s" % (host, key, output))

    def test_0_the_site_hosts_sessions_speak_chinese(self):
        # What a command run over SSH on a site host says when it is not the collection's run. Its
        # standard input one of its own: ssh makes its input non-blocking while it runs, which the
        # input the tests share would be for every program beside it.
        for site in self.sites.values():
            said = subprocess.run(["ssh", "-n", "-i", self.client_key, "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR",
                                   "root@" + site.address, CLI, "--help"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=60)
            self.assertEqual(said.returncode, 0, said.stdout)
            self.assertEqual(said.stdout.splitlines()[0], "查找身份证读卡器的网络桥接器并配置它们。", said.stdout)

    def test_1_check_mode_reads_and_shows_the_differences_and_writes_nothing(self):
        done, recap = self.playbook("rollout.yml", "--check", "--diff")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNoWarning(done)
        # The device task changed readers on each site, every task ran: the search found exactly the
        # site's own readers.
        self.assertRecap(recap, done.stdout, north={"changed": 1, "failed": 0, "ok": 3},
                         south={"changed": 1, "failed": 0, "ok": 3})
        for site in self.sites.values():
            self.assertEqual(site.writes(), [], site.name)
            reads = [e for e in site.device_log() if e.get("outcome") == "config-read"]
            self.assertEqual(sorted({e["device"] for e in reads}), [0, 1], site.name)
        # The diff: each changed field before and after, the alias as readable text.
        for line in ['-alias: "读卡器"', '+alias: "北门"', "-port: 80", "+port: 8080", "-mode: \"tcp-server\"",
                     "+mode: \"tcp-client\"", "+target_ip: \"10.77.0.200\"", "+target_port: 9000",
                     '+ip: "10.77.0.20"', '+alias: "南厅"', "+target_port: 7000"]:
            self.assertIn("\n" + line + "\n", done.stdout)
        self.assertIn("--- before: 02:77:00:02:00:01", done.stdout)

    def test_2_rollout_configures_each_sites_readers_over_ssh(self):
        done, recap = self.playbook("rollout.yml", "-v")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNoWarning(done)
        self.assertRecap(recap, done.stdout, north={"changed": 1, "failed": 0}, south={"changed": 1, "failed": 0})
        for site in self.sites.values():
            plan = site.plan
            for device, reader in enumerate(plan["readers"]):
                config = decode_config(site.state(device, "config.bin"))
                for field, value in reader.items():
                    if field in config:
                        self.assertEqual(config[field], value, "%s device %d %s" % (site.name, device, field))
                expected_password = plan["new_password"] if reader.get("new_password") else plan["password"]
                self.assertEqual(site.state(device, "password.bin"), expected_password.encode(),
                                 "%s device %d" % (site.name, device))
            for secret in (plan["password"], plan["new_password"]):
                self.assertNotIn(secret, done.stdout)
        # The address change is followed: the device reports its new address in its search replies.
        self.assertEqual(self.sites["north"].status(1)["ip"], "10.77.0.20")

    def test_3_the_same_rollout_again_changes_nothing(self):
        before = {name: len(site.writes()) for name, site in self.sites.items()}
        done, recap = self.playbook("rollout.yml")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNoWarning(done)
        self.assertRecap(recap, done.stdout, north={"changed": 0, "failed": 0}, south={"changed": 0, "failed": 0})
        self.assertEqual({name: len(site.writes()) for name, site in self.sites.items()}, before)

    def test_4_a_wrong_password_fails_only_that_sites_task(self):
        north, south = self.sites["north"], self.sites["south"]
        north_writes = len(north.writes())
        done, recap = self.playbook("actions.yml", "-v", "-e", json.dumps({"wrong_password_on": ["north"]}))
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertRecap(recap, done.stdout, north={"failed": 1, "changed": 0}, south={"failed": 0, "changed": 1})
        failure = re.search(r"(?m)^fatal: \[north\]: FAILED! => (\{.*\})$", done.stdout)
        self.assertIsNotNone(failure, done.stdout)
        result = json.loads(failure.group(1))
        self.assertEqual(result["msg"], "read: the device refused; the password is probably wrong")
        self.assertEqual(result["status"], 1)
        self.assertEqual(len(north.writes()), north_writes)
        # South's first reader took the URI and the reboot.
        self.assertEqual(south.state(0, "uri.bin").rstrip(b"\0"), b"http://10.77.0.200/south")
        self.assertEqual(south.status(0)["reboots"], "1")
        self.assertEqual(north.status(0)["reboots"], "0")
        # And the task waited until it was back: the emulator saw it go down and come back, and the task
        # says how long it was gone, which cannot be less than the time it answered nothing.
        self.assertEqual([(e["event"], e["device"]) for e in south.device_log() if "event" in e], [("down", 0), ("up", 0)])
        changed = re.search(r"(?m)^changed: \[south\] => (\{.*\})$", done.stdout)
        self.assertIsNotNone(changed, done.stdout)
        task = json.loads(changed.group(1))
        self.assertEqual(task["done"], ["uri", "reboot"])
        self.assertGreaterEqual(task["gone_seconds"], REBOOT_MS / 1000)
        self.assertNotIn("does not wait", done.stdout)


    def test_5_a_plan_unlike_the_readers_that_answer_names_those_missing_and_those_not_planned(self):
        # North's plan names a reader that is not there and leaves out one that is.
        north = self.sites["north"]
        writes = len(north.writes())
        plan = [SITES["north"]["readers"][0], {"mac": "02:77:00:01:00:99"}]
        done, recap = self.playbook("rollout.yml", "--limit", "north", "-e", json.dumps({"readers": plan}))
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertRecap(recap, done.stdout, north={"failed": 1, "changed": 0})
        self.assertIn('"msg": "planned but not answering: 02:77:00:01:00:99; answering but not planned: '
                      '02:77:00:01:00:02"', done.stdout)
        self.assertEqual(len(north.writes()), writes)

    def test_6_a_backup_of_each_reader_is_saved_on_the_controller_and_the_journal_gathered(self):
        backups = os.path.join(self.work, "backups")
        before = {name: decode_config(site.state(0, "config.bin")) for name, site in self.sites.items()}
        done, recap = self.playbook("journal.yml", "-e", json.dumps({"backup_dir": backups}))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNoWarning(done)
        # The device task, and the journal kept on the controller.
        self.assertRecap(recap, done.stdout, north={"changed": 2, "failed": 0}, south={"changed": 2, "failed": 0})
        for name, site in self.sites.items():
            # The configuration as it was before the task, as show --json writes it.
            with open(os.path.join(backups, name + ".json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f), before[name])
            self.assertEqual(decode_config(site.state(0, "config.bin"))["gateway"], "10.77.0.254")
            with open(os.path.join(backups, name + "-journal.json"), encoding="utf-8") as f:
                kept = json.load(f)
            self.assertEqual(kept["backup_path"], os.path.join(backups, name + ".json"))
            newest = kept["entries"][0]
            self.assertEqual((newest["mac"], newest["action"], newest["front_end"], newest["outcome"]),
                             (SITES[name]["readers"][0]["mac"], "config", "ansible", "ok"))
            self.assertEqual(newest["changes"], [{"field": "gateway", "from": before[name]["gateway"],
                                                  "to": "10.77.0.254"}])
            # Each site's journal is its own: the other site's MACs are not in it.
            other = [n for n in SITES if n != name][0]
            self.assertFalse([e for e in kept["entries"] if e["mac"].startswith(SITES[other]["readers"][0]["mac"][:11])])

    def test_7_a_message_the_program_says_on_standard_error_is_english_in_the_result(self):
        # No JSON document says why a search found too few: the module takes the program's own words.
        done = subprocess.run(["ansible", "readers", "-m", "torvexa.readers.search_info", "-a",
                               "expect=3 wait=0.5 executable=" + CLI, "-e", "sites_at_once=2"],
                              env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=300)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        for name in self.sites:
            failure = re.search(r"(?m)^%s \| FAILED! => (\{.*?^\})$" % name, done.stdout, re.S)
            self.assertIsNotNone(failure, done.stdout)
            result = json.loads(failure.group(1))
            self.assertEqual(result["msg"], "only 2 of the 3 expected devices answered", done.stdout)
            self.assertEqual(result["status"], 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
