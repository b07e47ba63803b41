# SPDX-License-Identifier: GPL-3.0-or-later
"""The collection as its maintainers check it before a release: Debian's ansible-test sanity (with
Debian's Python packages, debian_ansible_test.py) on a copy of the collection's source, and
ansible-lint's production profile on the collection and on the playbooks, the one docs/many-sites.md shows among them.
Each check is also run on a copy with faults put in, so that a check that quietly stopped looking
(an environment without its tool, a collection the linter cannot resolve) fails here.

Environment (set by CTest): TORVEXA_SOURCE_DIR; TORVEXA_COLLECTIONS_PATH, the build tree's
ANSIBLE_COLLECTIONS_PATH (the linter resolves the playbooks' modules there).
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ElementTree

import yaml

SOURCE = os.environ["TORVEXA_SOURCE_DIR"]
COLLECTIONS = os.environ["TORVEXA_COLLECTIONS_PATH"]
HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "debian_ansible_test.py")
PYTHON = "%d.%d" % sys.version_info[:2]

# The sanity test that cannot run here: it lints changelog fragments with antsibull-changelog, which
# Debian 12 does not package (test_changelog_* below checks changelog.yaml instead).
LEFT_OUT = {"changelog": "antsibull-changelog is not packaged in Debian 12"}
# What must have run and passed, not merely been skipped: the tests that read the collection's code,
# documentation and metadata.
MUST_RUN = {"ansible-doc", "compile-python-" + PYTHON, "import-python-" + PYTHON, "pep8", "pylint",
            "validate-modules", "yamllint", "runtime-metadata", "no-assert", "shebang",
            "future-import-boilerplate", "metaclass-boilerplate", "use-argspec-type-path", "line-endings"}
# Tests for content the collection does not have (PowerShell, shell scripts, __init__.py files).
NOTHING_TO_TEST = {"pslint-python-" + PYTHON, "shellcheck-python-" + PYTHON, "empty-init-python-" + PYTHON}


def copy_collection(work):
    """The collection's source as ansible-test wants it laid out, outside any git work tree."""
    root = os.path.join(work, "ansible_collections", "torvexa", "readers")
    shutil.copytree(os.path.join(SOURCE, "ansible"), root,
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "output"))
    return root


def sanity(collection, home):
    argv = [sys.executable, DRIVER, "sanity", "--python", PYTHON, "--color", "no", "--junit"]
    for name in sorted(LEFT_OUT):
        argv += ["--skip-test", name]
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
    env.update(HOME=home, LC_ALL="C.UTF-8")
    return subprocess.run(argv, cwd=collection, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=600)


def junit_results(collection):
    """Each sanity test's name and outcome (passed, skipped: REASON, failed) from ansible-test's
    JUnit files."""
    results = {}
    for path in glob.glob(os.path.join(collection, "tests", "output", "junit", "*.xml")):
        for case in ElementTree.parse(path).getroot().iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                outcome = "failed"
            elif case.find("skipped") is not None:
                outcome = "skipped: " + (case.find("skipped").text or "")
            else:
                outcome = "passed"
            # A failing test reports one case per finding; one outcome per test is enough here.
            name = case.get("name").split("/")[0] if case.get("classname") != "sanity" else case.get("name")
            if results.get(name) != "failed":
                results[name] = outcome
    return results


def lint(paths, cwd, home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
    # The linter makes its collection finder from the folder above this path's last element, so it
    # is given the ansible_collections folder itself (ansible-playbook takes either).
    env.update(HOME=home, ANSIBLE_COLLECTIONS_PATH=os.path.join(COLLECTIONS, "ansible_collections"), NO_COLOR="1")
    return subprocess.run(["ansible-lint", "--offline", "--profile", "production", "--nocolor"] + paths, cwd=cwd,
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)


def shown_playbook():
    """The playbook docs/many-sites.md shows as rollout.yml: the indented block after its introduction."""
    with open(os.path.join(SOURCE, "docs", "many-sites.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("The playbook, `rollout.yml`")
    lines = text[start:].splitlines()[1:]
    while not lines[0].startswith("    "):
        lines.pop(0)
    block = []
    for line in lines:
        if line and not line.startswith("    "):
            break
        block.append(line)
    return textwrap.dedent("\n".join(block)).strip() + "\n"


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="torvexa-checks-")
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.home)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)


class Sanity(Work):
    def test_every_sanity_test_passes_and_those_that_read_the_collection_ran(self):
        collection = copy_collection(self.work)
        done = sanity(collection, self.home)
        results = junit_results(collection)
        print("\n".join("%-40s %s" % item for item in sorted(results.items())))
        print("\n".join("%-40s left out: %s" % item for item in sorted(LEFT_OUT.items())))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual([name for name, outcome in results.items() if outcome == "failed"], [], done.stdout)
        self.assertEqual(MUST_RUN - {name for name, outcome in results.items() if outcome == "passed"}, set())
        skipped = {name: outcome for name, outcome in results.items() if outcome.startswith("skipped")}
        self.assertEqual(set(skipped) - NOTHING_TO_TEST, set(), skipped)
        # ansible-test 2.14 has 32 sanity tests for a collection; each either ran or is named above.
        self.assertEqual(len(results) + len(LEFT_OUT), 32, sorted(results))

    def test_the_sanity_tests_find_the_faults_they_are_for(self):
        collection = copy_collection(self.work)

        def edit(relative, old, new):
            path = os.path.join(collection, relative)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            self.assertIn(old, text, relative)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(old, new, 1))

        # A module importing what a managed host need not have: the import test's environment holds
        # only what it names, not Debian's whole Python.
        edit("plugins/modules/device.py", "import csv\n", "import csv\nimport jinja2\n")
        edit("plugins/modules/search_info.py",
             "# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)\n", "")
        edit("plugins/module_utils/cli.py", "        lines = []\n", "        lines = [_ for _ in ()]\n")
        edit("plugins/doc_fragments/cli.py", "__metaclass__ = type\n", "__metaclass__ = type\nWIDE = '%s'\n" % ("x" * 170))
        edit("meta/runtime.yml", "removal_version: 2.0.0", "removal_version: 0.9.0")
        edit("changelogs/config.yaml", "title: Torvexa.Readers\n", "title: Torvexa.Readers\ntitle: Readers\n")
        done = sanity(collection, self.home)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        for test, finding in [
            ("import", r"plugins/modules/device\.py:\d+:\d+: .*jinja2"),
            ("validate-modules", r"plugins/modules/search_info\.py:0:0: missing-gplv3-license"),
            ("pylint", r"plugins/module_utils/cli\.py:\d+:\d+: disallowed-name"),
            ("pep8", r"plugins/doc_fragments/cli\.py:\d+:\d+: E501"),
            ("runtime-metadata", r"meta/runtime\.yml:\d+:\d+: .*removal_version"),
            ("yamllint", r"changelogs/config\.yaml:\d+:\d+: .*key-duplicates"),
        ]:
            with self.subTest(test):
                self.assertRegex(done.stdout, r"(?s)Found \d+ %s issue\(s\).*?%s" % (re.escape(test), finding))

    def test_changelog_names_each_module_in_the_release_that_added_it(self):
        # What antsibull-changelog would hold the file to, as far as this collection uses it.
        with open(os.path.join(SOURCE, "ansible", "changelogs", "changelog.yaml"), encoding="utf-8") as f:
            changelog = yaml.safe_load(f)
        with open(os.path.join(SOURCE, "ansible", "galaxy.yml"), encoding="utf-8") as f:
            galaxy = yaml.safe_load(f)
        self.assertIn("ancestor", changelog)
        self.assertIn(galaxy["version"], changelog["releases"])
        added = []
        for version, release in changelog["releases"].items():
            with self.subTest(version):
                self.assertRegex(release["release_date"], r"^\d{4}-\d{2}-\d{2}$")
                for section, entries in release.get("changes", {}).items():
                    self.assertIsInstance(entries, str if section == "release_summary" else list, section)
                for module in release.get("modules", []):
                    self.assertEqual(set(module), {"name", "description", "namespace"})
                    added.append(module["name"])
        modules = sorted(os.path.splitext(os.path.basename(p))[0]
                         for p in glob.glob(os.path.join(SOURCE, "ansible", "plugins", "modules", "*.py")))
        self.assertEqual(sorted(added), modules)


class Lint(Work):
    def test_the_collection_passes_ansible_lint_production(self):
        collection = copy_collection(self.work)
        done = lint([], collection, self.home)
        print(done.stdout)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("Passed with production profile", done.stdout)

    def test_the_shown_playbook_is_the_tests_rollout_and_passes_ansible_lint_production(self):
        shown = shown_playbook()
        with open(os.path.join(HERE, "playbooks", "rollout.yml"), encoding="utf-8") as f:
            self.assertEqual(yaml.safe_load(shown), yaml.safe_load(f))
        folder = os.path.join(self.work, "playbooks")
        os.mkdir(folder)
        with open(os.path.join(folder, "shown.yml"), "w", encoding="utf-8") as f:
            f.write("---\n" + shown)
        for path in glob.glob(os.path.join(HERE, "playbooks", "*.yml")):
            shutil.copy(path, folder)
        names = sorted(os.listdir(folder))
        done = lint(names, folder, self.home)
        print(done.stdout)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("Passed with production profile", done.stdout)
        self.assertNotIn("Unable to resolve", done.stdout, "the linter did not find the collection")

    def test_ansible_lint_finds_what_the_production_profile_forbids(self):
        # A builtin by its short name (fqcn, a production rule) beside a module of the collection,
        # which the linter resolves through the build's collection.
        folder = os.path.join(self.work, "playbooks")
        os.mkdir(folder)
        with open(os.path.join(folder, "faulty.yml"), "w", encoding="utf-8") as f:
            f.write(textwrap.dedent("""\
                ---
                - name: Faulty
                  hosts: readers
                  gather_facts: false
                  tasks:
                    - name: A short name for a builtin
                      assert:
                        that: true
                    - name: Readers
                      torvexa.readers.search_info:
                        expect: 1
                """))
        done = lint(["faulty.yml"], folder, self.home)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("fqcn[action-core]", done.stdout)
        self.assertNotIn("Unable to resolve", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
