#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Debian's ansible-test, with Debian's Python packages where it would fetch its own from PyPI.

ansible-test gives each sanity test a virtual environment of its own and fills it with pip from
PyPI, which a machine without that index cannot reach. Here no pip runs: the import test's
environments get links to the Debian packages of exactly the distributions they name (and what those
need), so that test still sees a bare Python with only what a managed host is promised; the other
tests' environments only carry tools, and see Debian's whole Python. A distribution that ansible-test
names and Debian does not package makes the run fail, naming it; such a test is left out with
--skip-test. Debian's versions are not ansible-test's pinned ones (pylint 2.16 for 2.15, for one).

Run with /usr/bin/python3 (Debian's ansible-core and its packages belong to it), in the collection's
folder, with the arguments of ansible-test: debian_ansible_test.py sanity --python 3.11 ...
"""

import importlib.metadata
import os
import re
import sys

from packaging.markers import Marker
from packaging.requirements import InvalidRequirement, Requirement

# The part of each line of a requirements file that names a distribution.
REQUIREMENT_LINE = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)")


def requirement_lines(path, text):
    """The distributions a requirements file of ansible-test's names directly (from the file it was
    made from), and all those it pins: for the oldest Python ansible-test serves, and so also some
    that this Python does not need (tomli, where Python has tomllib)."""
    from ansible_test._internal.util import ANSIBLE_TEST_DATA_ROOT  # pylint: disable=import-outside-toplevel

    source = os.path.join(ANSIBLE_TEST_DATA_ROOT, re.sub(r"\.txt$", ".in", path))
    if path.endswith(".txt") and os.path.isfile(source):
        with open(source, encoding="utf-8") as f:
            return f.read().splitlines(), text.splitlines()
    return text.splitlines(), []


def names_in(lines):
    names = []
    for line in lines:
        match = REQUIREMENT_LINE.match(line.split("#", 1)[0])
        if match:
            names.append(match.group(1))
    return names


def requirement_names(commands):
    """The distributions the pip commands would install: those named directly, which must all be
    there, and those pinned beside them."""
    # Imported late: ansible-test decides its own import path in main().
    from ansible_test._internal.python_requirements import PipInstall  # pylint: disable=import-outside-toplevel

    direct, pinned = [], []
    for command in commands:
        if not isinstance(command, PipInstall):
            continue  # pip's own bootstrap and the removal of pip afterwards: no pip here at all
        for path, text in command.requirements:
            named, pins = requirement_lines(path, text)
            direct += names_in(named)
            pinned += names_in(pins)
        direct += names_in(command.packages)
    return direct, pinned


def debian_distribution(name):
    try:
        return importlib.metadata.distribution(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def with_dependencies(direct, pinned):
    """The Debian distributions of the direct names, of the pinned ones that Debian has (its metadata
    does not always say what a distribution needs: Jinja2's leaves out MarkupSafe), and of everything
    they require on this Python."""
    found = {}
    environment = {"extra": ""}
    queue = [(name, True) for name in direct] + [(name, False) for name in pinned]
    while queue:
        name, needed = queue.pop(0)
        key = re.sub(r"[-_.]+", "-", name).lower()
        if key in found:
            continue
        distribution = debian_distribution(name)
        if distribution is None:
            if needed:
                raise SystemExit("debian_ansible_test: ansible-test wants the Python distribution %r, which no "
                                 "installed Debian package provides; leave its test out with --skip-test" % name)
            continue
        found[key] = distribution
        for text in distribution.requires or []:
            try:
                requirement = Requirement(text)
            except InvalidRequirement:
                continue
            if requirement.marker is None or Marker(str(requirement.marker)).evaluate(environment):
                queue.append((requirement.name, True))
    return list(found.values())


def top_level_entries(distribution):
    """The files and folders directly in dist-packages that belong to a distribution, its metadata
    folder among them."""
    base = os.path.dirname(os.path.normpath(str(distribution._path)))  # pylint: disable=protected-access
    entries = {os.path.basename(os.path.normpath(str(distribution._path)))}  # pylint: disable=protected-access
    top_level = distribution.read_text("top_level.txt")
    if top_level:
        for name in top_level.split():
            for candidate in (name, name + ".py"):
                if os.path.exists(os.path.join(base, candidate)):
                    entries.add(candidate)
            entries.update(n for n in os.listdir(base) if n.startswith(name + ".") and n.endswith(".so"))
    for path in distribution.files or []:
        parts = str(path).split("/")
        if parts[0] not in ("..", "") and not parts[0].endswith((".dist-info", ".egg-info", ".pth")):
            entries.add(parts[0])
    return base, sorted(entries)


def link_into(python_path, distributions):
    """Links each distribution's files into the site-packages of the environment of python_path."""
    prefix = os.path.dirname(os.path.dirname(python_path))
    version = "python%d.%d" % sys.version_info[:2]
    site_packages = os.path.join(prefix, "lib", version, "site-packages")
    os.makedirs(site_packages, exist_ok=True)
    for distribution in distributions:
        base, entries = top_level_entries(distribution)
        for entry in entries:
            source, target = os.path.join(base, entry), os.path.join(site_packages, entry)
            if os.path.exists(source) and not os.path.lexists(target):
                os.symlink(source, target)


def open_to_debian(python_path):
    """Lets the environment of python_path see every Debian Python package."""
    config = os.path.join(os.path.dirname(os.path.dirname(python_path)), "pyvenv.cfg")
    with open(config, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"(?m)^include-system-site-packages *= *false$", "include-system-site-packages = true", text)
    with open(config, "w", encoding="utf-8") as f:
        f.write(text)


def debian_run_pip(args, python, commands, connection=None):
    """Stands in for ansible-test's run_pip in the sanity tests' own environments. The import test's
    environments get links to exactly the distributions they name and what those need, since what
    the environment holds is what that test is about; the other tests' environments only carry tools
    and see all of Debian's Python, whose packages do not always list what they need (isort leaves out
    toml, Jinja2 MarkupSafe)."""
    del args, connection
    direct, pinned = requirement_names(commands)
    if not direct:
        return
    distributions = with_dependencies(direct, pinned)
    shown = ", ".join("%s %s" % (d.metadata["Name"], d.version) for d in distributions)
    environment = os.path.dirname(os.path.dirname(python.path))
    if os.path.basename(os.path.dirname(os.path.dirname(environment))).startswith("sanity.import"):
        print("Linking Debian's %s into %s" % (shown, environment), flush=True)
        link_into(python.path, distributions)
    else:
        print("Debian's Python packages for %s, among them %s" % (environment, shown), flush=True)
        open_to_debian(python.path)


def main():
    if not os.path.realpath(sys.executable).startswith("/usr/bin/python3"):
        raise SystemExit("debian_ansible_test: run with Debian's /usr/bin/python3, not %s" % sys.executable)
    from ansible_test._internal import main as ansible_test_main
    from ansible_test._internal.commands import sanity

    sanity.run_pip = debian_run_pip
    ansible_test_main()


if __name__ == "__main__":
    main()
