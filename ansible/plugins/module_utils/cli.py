# -*- coding: utf-8 -*-

# Copyright: (c) 2026, torvexa-id_reader developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

# How the collection's modules run torvexa-cli on the managed host: always with --json, always with
# an argument list (no shell), and with every secret in a private file that is gone when the run is.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import contextlib
import json
import os
import re
import shutil
import tempfile

# Options shared by every module (see the doc fragment torvexa.readers.cli).
CLI_ARGUMENTS = dict(
    executable=dict(type='path'),
    interface=dict(type='str'),
    timeout=dict(type='float'),
)

PROGRAM = 'torvexa-cli'
COMPLAINT_PREFIX = PROGRAM + ': '
# What torvexa-cli records as the front end of the runs it journals: the collection's. And the program
# speaks the managed host's language; a result's msg is read by playbooks as its JSON is, so its
# messages are asked for in English whatever the host's locale (gettext's LANGUAGE comes before every
# locale variable; the characters stay the host's).
FRONT_END = {'TORVEXA_FRONT_END': 'ansible'}
ENGLISH = dict(LANGUAGE='en')


class CliRun(object):
    """One run of torvexa-cli: its arguments, its exit status, its JSON document (None when stdout
    held none) and what it said on standard error."""

    def __init__(self, cmd, rc, stdout, stderr):
        self.cmd = cmd
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        try:
            self.document = json.loads(stdout) if stdout.strip() else None
        except ValueError:
            self.document = None

    def complaints(self):
        """The program's own messages, without its name in front."""
        lines = []
        for line in self.stderr.splitlines():
            if line.startswith(COMPLAINT_PREFIX):
                lines.append(line[len(COMPLAINT_PREFIX):])
        return lines

    def failure_text(self):
        """What went wrong when no document says it: the program's messages, else its status."""
        said = self.complaints() or [line for line in self.stderr.splitlines() if line.strip()]
        if said:
            return '; '.join(said)
        return '%s ended with status %d' % (PROGRAM, self.rc)

    def fields(self):
        """What every result of the collection carries about the run, as command-running modules
        report it: the program's exit status and its arguments."""
        return dict(rc=self.rc, cmd=list(self.cmd))


class PrivateFolder(object):
    """A folder only the module's user can enter; its files are created 0600 and never follow
    a link someone else planted."""

    def __init__(self, path):
        self.path = path

    def write(self, name, text):
        path = os.path.join(self.path, name)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, 'O_NOFOLLOW', 0) | getattr(os, 'O_CLOEXEC', 0)
        descriptor = os.open(path, flags, 0o600)
        with os.fdopen(descriptor, 'w', encoding='utf-8', newline='') as f:
            f.write(text)
        return path


class TorvexaCli(object):
    def __init__(self, module):
        self.module = module
        self.executable = module.params['executable'] or module.get_bin_path(PROGRAM, required=True)
        self._help = {}

    def arguments(self, password_file=None):
        """The program and its global options, --json always."""
        params = self.module.params
        argv = [self.executable, '--json']
        if password_file is not None:
            argv += ['--password-file', password_file]
        if params['interface']:
            argv += ['-i', params['interface']]
        if params['timeout'] is not None:
            argv += ['--timeout', '%g' % params['timeout']]
        return argv

    def run(self, argv):
        # No expansion of ~ or $NAME: arguments are taken as they are, as the program would get them
        # from a shell-free caller.
        rc, stdout, stderr = self.module.run_command(argv, expand_user_and_vars=False,
                                                     environ_update=dict(FRONT_END, **ENGLISH))
        return CliRun(argv, rc, stdout, stderr)

    def supports(self, command, option):
        """Whether this torvexa-cli knows `option` of `command` (from the command's help), for
        options that newer versions add."""
        if command not in self._help:
            rc, stdout = self.module.run_command([self.executable, command, '--help'], expand_user_and_vars=False,
                                                 environ_update=ENGLISH)[:2]
            self._help[command] = stdout if rc == 0 else ''
        return re.search(r'(^|[\s,])' + re.escape(option) + r'($|[\s=,])', self._help[command], re.M) is not None

    @contextlib.contextmanager
    def private_folder(self):
        """A folder for plans and password files inside the module's own temporary folder,
        removed with everything in it when the block ends, whatever happens in it."""
        path = tempfile.mkdtemp(prefix='torvexa-', dir=self.module.tmpdir)
        try:
            yield PrivateFolder(path)
        finally:
            shutil.rmtree(path, ignore_errors=True)


def secret_line(module, name, text):
    """A password as the first line of a file: one line, so a line break in it is refused."""
    if '\n' in text or '\r' in text:
        module.fail_json(msg='%s holds a line break; a device password is one line' % name)
    return text + '\n'
