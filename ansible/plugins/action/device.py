# -*- coding: utf-8 -*-

# Copyright: (c) 2026, torvexa-id_reader developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

# The device module's controller side: with backup, the configuration the module found before it
# changed anything goes into a file on the controller, as the network modules of Ansible save the
# running configuration (backup, backup_options with dir_path and filename, backup_path returned).
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re
import time

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase

BACKUP_KEY = '__backup__'


def default_filename(host, mac):
    """<inventory_hostname>_<MAC with dashes>_config.<YYYY-MM-DD@HH:MM:SS>: one file per device and run."""
    return '%s_%s_config.%s' % (host, re.sub('[^0-9A-Fa-f]+', '-', mac).strip('-'),
                                time.strftime('%Y-%m-%d@%H:%M:%S', time.localtime()))


def write_backup(path, text):
    """The file whole or not at all: written beside, then moved into place."""
    # The hosts of a play run side by side: another may make the folder between a look and a make.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    partial = '%s.%d.partial' % (path, os.getpid())
    with open(partial, 'wb') as f:
        f.write(to_bytes(text, errors='surrogate_or_strict'))
    os.rename(partial, path)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        result.update(self._execute_module(module_name='torvexa.readers.device', module_args=self._task.args,
                                           task_vars=task_vars))
        backup = result.pop(BACKUP_KEY, None)
        if backup is None or not self._task.args.get('backup'):
            return result
        options = self._task.args.get('backup_options') or {}
        folder = options.get('dir_path') or os.path.join(self._loader.get_basedir(), 'backup')
        mac = to_text(result.get('mac', self._task.args.get('mac', '')))
        filename = options.get('filename') or default_filename(task_vars.get('inventory_hostname', 'host'), mac)
        if os.sep in filename:
            result.update(failed=True, msg='backup_options.filename is a file name, not a path: %s' % filename)
            return result
        path = os.path.join(os.path.expanduser(folder), filename)
        try:
            write_backup(path, backup)
        except (IOError, OSError) as error:
            raise AnsibleError('cannot write the backup %s: %s' % (path, to_text(error)))
        result['backup_path'] = path
        return result
