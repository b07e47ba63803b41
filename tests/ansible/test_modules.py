# SPDX-License-Identifier: GPL-3.0-or-later
"""The collection's modules, each run as Ansible runs a module (a process given its arguments'
file), from this build tree's collection, against a stand-in for torvexa-cli (fake_cli.py) that notes
how it was called and answers as each test says. What only the real program and real devices show is
in test_sites.py.

Environment (set by CTest): TORVEXA_COLLECTIONS_PATH, the build tree's ANSIBLE_COLLECTIONS_PATH.
"""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

COLLECTIONS = os.environ["TORVEXA_COLLECTIONS_PATH"]
FAKE_CLI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_cli.py")
MODULES = "ansible_collections.torvexa.readers.plugins.modules."

MAC = "02:77:00:00:00:01"
PASSWORD = "pw-Secret-1"
NEW_PASSWORD = "pw-Secret-2"


def apply_document(row, dry_run=False):
    """What `torvexa-cli --json apply` prints for a plan of one row."""
    full = dict({"line": 2, "mac": MAC, "ip": "10.77.0.2", "result": "ok", "status": 0}, **row)
    return {"dry_run": dry_run, "rows": [full],
            "summary": {"rows": 1, "ok": int(full["status"] == 0), "seconds": 0.01, "status": full["status"]}}


def refused_read():
    return {"rc": 1, "stdout": apply_document({"result": "refused", "status": 1, "done": [],
                                               "message": "read: the device refused; the password is probably wrong"}),
            "stderr": "1 row: 0 ok, 1 failed (1 refused) in 0.009 s; exit status 1\n"}


def ok(row, dry_run=False):
    return {"rc": 0, "stdout": apply_document(row, dry_run)}


APPLY_HELP = "Usage: torvexa-cli apply [OPTIONS] PLAN\n  --dry-run  Show each row's differences\n"
APPLY_HELP_WITH_REBOOT_CHECK = APPLY_HELP + "  --reboot-timeout SECONDS  Wait for a rebooted device\n"


class ModuleRun(unittest.TestCase):
    """A scratch folder per test: the fake's script and log, and the module's remote_tmp."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="torvexa-modules-")
        self.remote_tmp = os.path.join(self.work, "remote-tmp")
        os.mkdir(self.remote_tmp, 0o700)
        self.log = os.path.join(self.work, "calls.jsonl")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_module(self, name, args, answers=(), help_text=APPLY_HELP, check=False, diff=False):
        self.forget_calls()
        script = os.path.join(self.work, "script.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"help": help_text, "answers": list(answers)}, f)
        arguments = dict(args, executable=FAKE_CLI, _ansible_check_mode=check, _ansible_diff=diff,
                         _ansible_remote_tmp=self.remote_tmp, _ansible_keep_remote_files=False)
        args_file = os.path.join(self.work, "args.json")
        with open(args_file, "w", encoding="utf-8") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": arguments}, f)
        env = dict(os.environ, PYTHONPATH=COLLECTIONS, FAKE_TORVEXA_SCRIPT=script, FAKE_TORVEXA_LOG=self.log)
        done = subprocess.run([sys.executable, "-m", MODULES + name, args_file], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.output = done.stdout
        try:
            return json.loads(done.stdout)
        except ValueError:
            raise AssertionError("no result from the module: %r %r" % (done.stdout, done.stderr))

    def forget_calls(self):
        """Each module run is a scenario of its own: the fake's answers count from the first again."""
        if os.path.exists(self.log):
            os.unlink(self.log)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    @staticmethod
    def option(call, name):
        argv = call["argv"]
        return argv[argv.index(name) + 1] if name in argv else None

    @staticmethod
    def plan(call):
        """The plan file of an apply call as a dict of its one row."""
        plan_path = call["argv"][call["argv"].index("apply") + 1]
        rows = list(csv.reader(io.StringIO(call["files"][plan_path]["text"])))
        return dict(zip(rows[0], rows[1]))


class DeviceSecrets(ModuleRun):
    def test_passwords_reach_the_program_only_in_private_files_that_are_gone_afterwards(self):
        result = self.run_module("device", {"mac": MAC, "password": PASSWORD, "new_password": NEW_PASSWORD,
                                            "alias": "x"},
                                 [ok({"changes": {"alias": {"from": "a", "to": "x"}}, "done": ["config", "new-password"]})])
        self.assertFalse(result.get("failed"), result)
        [call] = self.calls()
        password_file = self.option(call, "--password-file")
        self.assertIsNotNone(password_file, call["argv"])
        written = call["files"][password_file]
        self.assertEqual(written["text"], PASSWORD + "\n")
        plan_path = call["argv"][call["argv"].index("apply") + 1]
        for path in (password_file, plan_path):
            self.assertEqual(call["files"][path]["mode"], 0o600, path)
            self.assertEqual(call["files"][path]["folder_mode"], 0o700, path)
            self.assertFalse(os.path.exists(path), "%s left behind" % path)
        self.assertEqual(self.plan(call)["new-password"], NEW_PASSWORD)
        for secret in (PASSWORD, NEW_PASSWORD):
            self.assertFalse([a for a in call["argv"] if secret in a], "a password in the arguments")
            self.assertFalse([k for k, v in call["environment"].items() if secret in v], "a password in the environment")
            self.assertNotIn(secret, self.output)
        self.assertEqual(os.listdir(self.remote_tmp), [], "the module's temporary folder is left behind")

    def test_a_password_with_a_line_break_or_an_empty_text_is_refused_before_anything_runs(self):
        cases = [
            ({"password": "one\ntwo"}, "password holds a line break"),
            ({"new_password": "one\rtwo"}, "new_password holds a line break"),
            ({"alias": ""}, "alias is empty"),
            ({"uri": ""}, "uri is empty"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                result = self.run_module("device", dict({"mac": MAC, "password": PASSWORD}, **extra))
                self.assertTrue(result.get("failed"), result)
                self.assertIn(message, result["msg"])
                self.assertEqual(self.calls(), [])


class DevicePlan(ModuleRun):
    def test_the_plan_row_carries_each_value_exactly(self):
        args = {"mac": MAC, "password": PASSWORD, "alias": ' 门厅, "east" ', "ip": "10.77.0.20", "port": 8080,
                "mask": "255.255.255.0", "gateway": "10.77.0.1", "mode": 3, "target_ip": "10.77.0.200",
                "target_port": 9000, "uri": "http://10.77.0.200/api?a=1,b=2", "write_files": True,
                "page": "/srv/page.html", "reboot": True, "force": True, "interface": "eth1", "timeout": 1.5}
        self.run_module("device", args, [ok({"changes": {}, "done": ["uri", "write-files", "reboot"]})])
        [call] = self.calls()
        self.assertEqual(self.plan(call), {
            "mac": MAC, "alias": ' 门厅, "east" ', "ip": "10.77.0.20", "port": "8080", "mask": "255.255.255.0",
            "gateway": "10.77.0.1", "mode": "3", "target-ip": "10.77.0.200", "target-port": "9000",
            "uri": "http://10.77.0.200/api?a=1,b=2", "write-files": "yes", "reboot": "yes"})
        argv = call["argv"]
        self.assertEqual(argv[0], "--json")
        self.assertEqual(self.option(call, "-i"), "eth1")
        self.assertEqual(self.option(call, "--timeout"), "1.5")
        self.assertEqual(self.option(call, "--page"), "/srv/page.html")
        self.assertIn("--force", argv)
        self.assertNotIn("--dry-run", argv)

    def test_a_cell_that_starts_like_a_formula_is_guarded_as_the_program_expects(self):
        # The program's reader takes away one apostrophe before = + - @ TAB CR or an apostrophe, so
        # such a value goes with one more, and comes out as it was given.
        self.run_module("device", {"mac": MAC, "password": PASSWORD, "alias": "=1+2", "new_password": "'-x",
                                   "uri": "@home"},
                        [ok({"changes": {}, "done": ["config", "uri", "new-password"]})] * 2)
        call = self.calls()[0]
        self.assertEqual(self.plan(call), {"mac": MAC, "alias": "'=1+2", "uri": "'@home", "new-password": "''-x"})

    def test_options_left_out_are_columns_left_out(self):
        self.run_module("device", {"mac": MAC, "port": 80}, [ok({"changes": {}, "done": []})])
        [call] = self.calls()
        self.assertEqual(self.plan(call), {"mac": MAC, "port": "80"})
        self.assertEqual(call["files"][self.option(call, "--password-file")]["text"], "\n")
        for absent in ("-i", "--timeout", "--page", "--force", "--reboot-timeout"):
            self.assertNotIn(absent, call["argv"])


CHANGE = {"port": {"from": 80, "to": 8080}}


class DeviceOutcome(ModuleRun):
    def test_changed_follows_what_was_written_or_would_be(self):
        cases = [
            # (check mode, the row torvexa-cli reports, changed)
            (False, {"changes": CHANGE, "done": ["config"]}, True),
            (False, {"changes": {}, "done": []}, False),
            (False, {"changes": {}, "done": ["reboot"]}, True),
            (True, {"changes": CHANGE, "then": []}, True),
            (True, {"changes": {}, "then": ["uri"]}, True),
            (True, {"changes": {}, "then": []}, False),
        ]
        for check, row, changed in cases:
            with self.subTest(check=check, row=row):
                result = self.run_module("device", {"mac": MAC, "port": 8080}, [ok(row, dry_run=check)], check=check)
                self.assertFalse(result.get("failed"), result)
                self.assertEqual(result["changed"], changed)
                [call] = self.calls()
                self.assertEqual("--dry-run" in call["argv"], check)
                self.assertEqual(result["then" if check else "done"], row["then" if check else "done"])

    def test_a_write_or_an_action_acknowledged_is_a_change_even_when_its_step_failed(self):
        cases = [
            # (the row torvexa-cli reports, status, changed)
            ({"result": "differs", "status": 4, "changes": CHANGE, "done": [], "acknowledged": ["config"],
              "message": "read-back differs: port: wrote 8080, reads 8081"}, 4, True),
            ({"result": "no-reply", "status": 3, "changes": {}, "done": [], "acknowledged": ["reboot"],
              "message": "reboot: the device did not answer a search again within 60 s"}, 3, True),
            ({"result": "refused", "status": 1, "changes": CHANGE, "done": [], "acknowledged": [],
              "message": "write: the device refused; the password is probably wrong"}, 1, False),
            # A reboot whose acknowledgement was lost, or answered by a refusal anyone could forge.
            ({"result": "no-reply", "status": 3, "changes": {}, "done": [], "acknowledged": [],
              "possibly_rebooted": True,
              "message": "reboot: no reply within 2 s; the device may have rebooted all the same: it answered a "
                         "search again after 3.1 s"}, 3, True),
            ({"result": "refused", "status": 1, "changes": {}, "done": [], "acknowledged": [],
              "possibly_rebooted": True,
              "message": "reboot: the device refused; the password is probably wrong; the device may have "
                         "rebooted all the same: it answered a search again after 3.1 s"}, 1, True),
        ]
        for row, status, changed in cases:
            with self.subTest(row["result"]):
                result = self.run_module("device", {"mac": MAC, "port": 8080}, [{"rc": status, "stdout": apply_document(row)}])
                self.assertTrue(result.get("failed"), result)
                self.assertEqual(result["status"], status)
                self.assertEqual(result["changed"], changed)
                self.assertEqual(result["acknowledged"], row["acknowledged"])
                self.assertEqual(result.get("possibly_rebooted", False), row.get("possibly_rebooted", False))

    def test_diff_shows_the_changed_fields_in_order_with_device_text_escaped(self):
        changes = {"target_port": {"from": 0, "to": 9000},
                   "alias": {"from": "读卡器\x1b[31m\u202e", "to": "门厅"},
                   "port": {"from": 80, "to": 8080}}
        result = self.run_module("device", {"mac": MAC, "alias": "门厅", "port": 8080, "target_port": 9000},
                                 [ok({"changes": changes, "done": ["config"]})], diff=True)
        diff = result["diff"]
        self.assertEqual(diff["before"], 'alias: "读卡器\\u001b[31m\\u202e"\nport: 80\ntarget_port: 0\n')
        self.assertEqual(diff["after"], 'alias: "门厅"\nport: 8080\ntarget_port: 9000\n')
        self.assertEqual(diff["before_header"], MAC)
        self.assertEqual(result["changes"], changes)

    def test_no_diff_without_a_change(self):
        result = self.run_module("device", {"mac": MAC, "port": 80}, [ok({"changes": {}, "done": []})], diff=True)
        self.assertNotIn("diff", result)

    def test_failures_carry_the_programs_message_and_status(self):
        no_interface = "no usable IPv4 interface is named or has the address \"eth9\" (usable: eth0 10.77.0.1)"
        cases = [
            ("refused", refused_read(), 1, "read: the device refused; the password is probably wrong"),
            ("missing", {"rc": 3, "stdout": apply_document({"ip": "", "result": "no-reply", "status": 3, "done": [],
                                                             "message": "did not answer the search"})},
             3, "did not answer the search"),
            ("differs", {"rc": 4, "stdout": apply_document({"result": "differs", "status": 4, "changes": CHANGE,
                                                             "done": [], "differences": {"port": {"wrote": 8080, "reads": 8081}},
                                                             "message": "port: wrote 8080, reads 8081"})},
             4, "port: wrote 8080, reads 8081"),
            ("no document", {"rc": 2, "stdout": "", "stderr": "torvexa-cli: " + no_interface + "\n"}, 2, no_interface),
            ("not JSON", {"rc": 2, "stdout": "garbage", "stderr": "Segmentation fault\n"}, 2, "Segmentation fault"),
            ("silent", {"rc": 134, "stdout": "", "stderr": ""}, 134, "torvexa-cli ended with status 134"),
        ]
        for name, answer, status, message in cases:
            with self.subTest(name):
                result = self.run_module("device", {"mac": MAC, "port": 8080}, [answer])
                self.assertTrue(result.get("failed"), result)
                self.assertEqual(result["status"], status)
                self.assertEqual(result["msg"], message)
                # The run itself, as command-running modules report it: its status and its arguments.
                [call] = self.calls()
                self.assertEqual(result["rc"], answer["rc"])
                self.assertEqual(result["cmd"], [FAKE_CLI] + call["argv"])

    def test_a_warning_of_the_program_becomes_a_warning_of_the_task(self):
        message = "the device does not report 10.77.0.20 in its search replies yet"
        result = self.run_module("device", {"mac": MAC, "ip": "10.77.0.20"},
                                 [ok({"changes": {"ip": {"from": "10.77.0.2", "to": "10.77.0.20"}}, "done": ["config"],
                                      "message": message})])
        self.assertFalse(result.get("failed"), result)
        self.assertIn(message, result.get("warnings", []))


class DeviceBackup(ModuleRun):
    BEFORE = {"alias": "读卡器", "ip": "10.77.0.2", "port": 80, "mask": "255.255.255.0", "gateway": "10.77.0.1",
              "mode": "tcp-server", "target_ip": "0.0.0.0", "target_port": 0}

    def test_the_configuration_found_goes_to_the_controller_only_when_asked(self):
        """The module hands the configuration it found to its action plugin, which saves it on the
        controller (test_sites.py sees the file); without backup it is left out."""
        row = {"changes": {"port": {"from": 80, "to": 8080}}, "done": ["config"], "before": self.BEFORE}
        for backup, check in [(True, False), (True, True), (False, False)]:
            with self.subTest(backup=backup, check=check):
                result = self.run_module("device", {"mac": MAC, "port": 8080, "backup": backup},
                                         [ok(row, dry_run=check)], check=check)
                self.assertFalse(result.get("failed"), result)
                if backup:
                    self.assertEqual(json.loads(result["__backup__"]), self.BEFORE)
                else:
                    self.assertNotIn("__backup__", result)
        # A device that was not read has nothing to save.
        result = self.run_module("device", {"mac": MAC, "port": 8080, "backup": True}, [refused_read()])
        self.assertNotIn("__backup__", result)

    def test_every_run_of_the_program_is_the_collections(self):
        self.run_module("device", {"mac": MAC, "port": 8080}, [ok({"changes": {}, "done": []})])
        [call] = self.calls()
        self.assertEqual(call["environment"].get("TORVEXA_FRONT_END"), "ansible")


class HistoryInfo(ModuleRun):
    ENTRIES = [{"time": "2025-06-01T02:00:04.125Z", "mac": MAC, "ip": "10.77.0.2", "action": "config",
                "changes": [{"field": "port", "from": 80, "to": 8080}], "outcome": "ok", "result": "verified",
                "message": "", "operator": "installer", "host": "north", "front_end": "ansible", "run": 3}]

    def test_the_journal_is_returned_as_the_program_lists_it(self):
        result = self.run_module("history_info", {"device": MAC, "since": "2025-06-01", "until": "2025-06-02", "run": 3,
                                                  "store": "/var/lib/torvexa-watch/fleet.db"},
                                 [{"rc": 0, "stdout": self.ENTRIES}], check=True)
        self.assertFalse(result.get("failed"), result)
        self.assertFalse(result["changed"])
        self.assertEqual(result["entries"], self.ENTRIES)
        [call] = self.calls()
        self.assertEqual(call["argv"], ["--json", "--store", "/var/lib/torvexa-watch/fleet.db", "history", MAC,
                                        "--since", "2025-06-01", "--until", "2025-06-02", "--run", "3"])

    def test_a_store_that_cannot_be_read_fails_the_task(self):
        said = "the store /x/fleet.db is not a database"
        result = self.run_module("history_info", {}, [{"rc": 5, "stdout": "", "stderr": "torvexa-cli: " + said + "\n"}])
        self.assertTrue(result.get("failed"), result)
        self.assertEqual((result["msg"], result["status"], result["entries"]), (said, 5, []))


class DeviceNewPassword(ModuleRun):
    ARGS = {"mac": MAC, "password": PASSWORD, "new_password": NEW_PASSWORD, "port": 8080}

    def test_a_device_that_already_has_the_new_password_is_run_under_it_without_a_change_of_password(self):
        for check in (False, True):
            with self.subTest(check=check):
                second = ok({"changes": {}, "then" if check else "done": []}, dry_run=check)
                result = self.run_module("device", self.ARGS, [refused_read(), second], check=check)
                self.assertFalse(result.get("failed"), result)
                self.assertFalse(result["changed"])
                first_call, second_call = self.calls()
                self.assertEqual(self.plan(first_call)["new-password"], NEW_PASSWORD)
                self.assertEqual(first_call["files"][self.option(first_call, "--password-file")]["text"], PASSWORD + "\n")
                self.assertNotIn("new-password", self.plan(second_call))
                self.assertEqual(second_call["files"][self.option(second_call, "--password-file")]["text"],
                                 NEW_PASSWORD + "\n")
                self.assertEqual("--dry-run" in second_call["argv"], check)

    def test_when_neither_password_opens_the_device_the_first_refusal_is_reported(self):
        result = self.run_module("device", self.ARGS, [refused_read(), refused_read()])
        self.assertTrue(result.get("failed"), result)
        self.assertEqual(result["status"], 1)
        self.assertEqual(len(self.calls()), 2)

    def test_a_refusal_after_the_read_is_not_retried(self):
        # The device took the password for the read: the refusal came later, and is the task's failure.
        late = {"rc": 1, "stdout": apply_document({"result": "refused", "status": 1, "changes": {}, "done": [],
                                                    "message": "new-password: the device refused"})}
        result = self.run_module("device", self.ARGS, [late])
        self.assertTrue(result.get("failed"), result)
        self.assertEqual(len(self.calls()), 1)

    def test_a_new_password_that_is_the_current_one_is_not_written(self):
        result = self.run_module("device", dict(self.ARGS, new_password=PASSWORD), [ok({"changes": {}, "done": []})])
        self.assertFalse(result["changed"])
        [call] = self.calls()
        self.assertNotIn("new-password", self.plan(call))

    def test_without_a_new_password_a_refusal_is_not_retried(self):
        result = self.run_module("device", {"mac": MAC, "password": PASSWORD, "port": 8080}, [refused_read()])
        self.assertTrue(result.get("failed"), result)
        self.assertEqual(len(self.calls()), 1)


class DeviceReboot(ModuleRun):
    def test_reboot_timeout_goes_to_a_program_that_knows_it_and_a_warning_otherwise(self):
        # The program that waits says how long the device was gone, and the task returns it.
        done = {"changes": {}, "done": ["reboot"], "gone_seconds": 2.004}
        cases = [
            # (help text, reboot_timeout given, --reboot-timeout passed, warned)
            (APPLY_HELP_WITH_REBOOT_CHECK, 90, "90", False),
            (APPLY_HELP_WITH_REBOOT_CHECK, 2.5, "2.5", False),
            (APPLY_HELP_WITH_REBOOT_CHECK, None, None, False),
            (APPLY_HELP, 90, None, True),
            (APPLY_HELP, None, None, True),
        ]
        for help_text, timeout, passed, warned in cases:
            with self.subTest(help=help_text, timeout=timeout):
                args = {"mac": MAC, "reboot": True}
                if timeout is not None:
                    args["reboot_timeout"] = timeout
                result = self.run_module("device", args, [ok(done)], help_text=help_text)
                self.assertTrue(result["changed"])
                self.assertEqual(result["gone_seconds"], 2.004)
                [call] = self.calls()
                self.assertEqual(self.option(call, "--reboot-timeout"), passed)
                self.assertEqual(any("does not wait" in w for w in result.get("warnings", [])), warned)


class Search(ModuleRun):
    DEVICES = [{"mac": MAC, "ip": "10.77.0.2", "alias": "读卡器", "version": "2.3", "interface": "eth1",
                "shared_ip": False}]

    def test_devices_are_returned_as_the_program_lists_them(self):
        result = self.run_module("search_info", {"expect": 1, "wait": 5, "interface": "eth1"},
                                 [{"rc": 0, "stdout": self.DEVICES}], check=True)
        self.assertFalse(result.get("failed"), result)
        self.assertFalse(result["changed"])
        self.assertEqual(result["devices"], self.DEVICES)
        [call] = self.calls()
        self.assertEqual(call["argv"], ["--json", "-i", "eth1", "search", "--wait", "5", "--expect", "1"])
        self.assertEqual((result["rc"], result["cmd"]), (0, [FAKE_CLI] + call["argv"]))

    def test_too_few_devices_fail_with_those_that_answered(self):
        result = self.run_module("search_info", {"expect": 2}, [
            {"rc": 3, "stdout": self.DEVICES, "stderr": "torvexa-cli: only 1 of the 2 expected devices answered\n"}])
        self.assertTrue(result.get("failed"), result)
        self.assertEqual((result["status"], result["rc"]), (3, 3))
        self.assertEqual(result["msg"], "only 1 of the 2 expected devices answered")
        self.assertEqual(result["devices"], self.DEVICES)

    def test_no_device_is_an_empty_list_and_no_document_a_failure(self):
        result = self.run_module("search_info", {}, [{"rc": 0, "stdout": [], "stderr": "torvexa-cli: no device answered\n"}])
        self.assertFalse(result.get("failed"), result)
        self.assertEqual(result["devices"], [])
        result = self.run_module("search_info", {}, [{"rc": 2, "stdout": "", "stderr": "torvexa-cli: --timeout: bad\n"}])
        self.assertTrue(result.get("failed"), result)
        self.assertEqual(result["msg"], "--timeout: bad")
        self.assertEqual((result["rc"], result["cmd"]), (2, [FAKE_CLI, "--json", "search"]))


class GroupDefaults(ModuleRun):
    def run_play(self, module):
        """A play that sets the executable through the group's defaults and runs `module`, with
        deprecation warnings on: the task's result and the run."""
        # The fake answers by the number of calls it noted: each play starts from none.
        if os.path.exists(self.log):
            os.remove(self.log)
        script = os.path.join(self.work, "script.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"answers": [{"rc": 0, "stdout": Search.DEVICES}]}, f)
        playbook = os.path.join(self.work, "play.yml")
        kept = os.path.join(self.work, "found.json")
        with open(playbook, "w", encoding="utf-8") as f:
            json.dump([{"name": "Group defaults", "hosts": "localhost", "connection": "local", "gather_facts": False,
                        "module_defaults": {"group/torvexa.readers.cli": {"executable": FAKE_CLI}},
                        "tasks": [{"name": "Search", module: {"expect": 1}, "register": "found"},
                                  {"name": "Keep", "ansible.builtin.copy": {"content": "{{ found | to_json }}",
                                                                            "dest": kept}}]}], f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        env.update(ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_HOME=os.path.join(self.work, "home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.work, "local-tmp"), ANSIBLE_REMOTE_TEMP=self.remote_tmp,
                   ANSIBLE_NOCOLOR="1", ANSIBLE_DEPRECATION_WARNINGS="1",
                   FAKE_TORVEXA_SCRIPT=script, FAKE_TORVEXA_LOG=self.log)
        done = subprocess.run(["ansible-playbook", "-i", "localhost,", playbook,
                               "-e", "ansible_python_interpreter=" + sys.executable],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(kept, encoding="utf-8") as f:
            return json.load(f), done

    def test_either_name_gets_the_groups_defaults_and_only_the_old_one_warns(self):
        deprecation = (r"torvexa\.readers\.search has been deprecated\. Use torvexa\.readers\.search_info instead.*"
                       r"removed from torvexa\.readers in version 2\.0\.0")
        for module, warned in [("torvexa.readers.search", True), ("torvexa.readers.search_info", False)]:
            with self.subTest(module):
                result, done = self.run_play(module)
                self.assertEqual(result["devices"], Search.DEVICES)
                self.assertEqual(result["cmd"], [FAKE_CLI, "--json", "search", "--expect", "1"])
                said = " ".join((done.stdout + done.stderr).split())
                if warned:
                    self.assertRegex(said, deprecation)
                else:
                    self.assertNotIn("WARNING", said)


class Documentation(unittest.TestCase):
    def test_ansible_doc_renders_every_module_from_this_build(self):
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_NOCOLOR="1")
        with tempfile.TemporaryDirectory() as home:
            env["ANSIBLE_HOME"] = home
            for name, options in [("device", ["mac", "password", "new_password", "target_port", "reboot_timeout",
                                              "backup", "backup_options", "executable", "interface", "timeout"]),
                                  ("history_info", ["device", "since", "until", "run", "store", "executable"]),
                                  ("search_info", ["expect", "wait", "executable", "interface", "timeout"])]:
                with self.subTest(name):
                    shown = subprocess.run(["ansible-doc", "-t", "module", "torvexa.readers." + name], env=env,
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
                    self.assertEqual(shown.returncode, 0, shown.stdout)
                    self.assertIn(os.path.join(COLLECTIONS, "ansible_collections", "torvexa", "readers"), shown.stdout)
                    for option in options:
                        self.assertRegex(shown.stdout, r"(?m)^[-=] %s$" % option)
                    self.assertIn("EXAMPLES:", shown.stdout)
                    self.assertIn("RETURN VALUES:", shown.stdout)
                    self.assertNotIn("WARNING", shown.stdout)
                    # The manual page of the program the module runs.
                    self.assertRegex(shown.stdout, r"(?s)SEE ALSO:.*torvexa-cli\(1\).*man:torvexa-cli\(1\)")
                    for value in ("rc", "cmd"):
                        self.assertRegex(shown.stdout, r"(?m)^- %s$" % value)
                    # Every option that is a time is in seconds of one type.
                    for option in {"device": ["timeout", "reboot_timeout"], "history_info": ["timeout"],
                                   "search_info": ["timeout", "wait"]}[name]:
                        match = re.search(r"(?ms)^[-=] %s$.*?^\s+type: (\w+)$" % option, shown.stdout)
                        self.assertEqual(match.group(1) if match else None, "float", option)


if __name__ == "__main__":
    unittest.main(verbosity=2)
