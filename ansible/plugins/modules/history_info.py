# -*- coding: utf-8 -*-

# Copyright: (c) 2026, torvexa-id_reader developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: history_info
short_description: Return the journal of changes made to the identity-card readers of the managed host
description:
  - Runs C(torvexa-cli history) on the managed host and returns the entries of its store's journal,
    newest first, so that a controller can gather every site's.
  - The journal holds every request that changed a device from that host (the window, the command
    line, this collection), each written before the request left and completed after.
  - Reads the store only; no device is contacted.
version_added: 1.0.0
extends_documentation_fragment:
  - torvexa.readers.cli
options:
  device:
    description:
      - Only this device's entries, by its MAC (or the address the store last saw it at).
    type: str
  since:
    description:
      - Only entries at or after this time, ISO 8601 (C(2025-06-01), C(2025-06-01T10:00),
        C(2025-06-01T10:00:04+08:00)); without a zone, the managed host's local time.
    type: str
  until:
    description:
      - Only entries up to this time, that time included (C(2025-06-01) includes that whole day).
    type: str
  run:
    description:
      - Only the entries of this run (one batch, C(apply) or command; the C(run) of an entry).
    type: int
  store:
    description:
      - The store on the managed host. When not given, torvexa-cli's own (C(TORVEXA_STORE), else
        C($XDG_STATE_HOME/torvexa/fleet.db), else C(~/.local/state/torvexa/fleet.db) of the user the
        task runs as).
    type: path
attributes:
  check_mode:
    support: full
    description: The module only reads, and runs in check mode as it does otherwise.
  diff_mode:
    support: none
    description: The module changes nothing, so there is nothing to show a difference of.
'''

EXAMPLES = r'''
- name: What was changed on the site's readers since Monday
  torvexa.readers.history_info:
    since: "2025-06-02"
  register: journal

- name: Every entry that did not end well
  ansible.builtin.debug:
    msg: "{{ item.time }} {{ item.mac }} {{ item.action }}: {{ item.outcome }} {{ item.message }}"
  loop: "{{ journal.entries | rejectattr('outcome', 'equalto', 'ok') | list }}"
  loop_control:
    label: "{{ item.mac }}"

- name: One reader's history
  torvexa.readers.history_info:
    device: "02:77:00:00:00:01"
'''

RETURN = r'''
entries:
  description: The journal's entries, newest first, as C(torvexa-cli history --json) lists them.
  returned: always
  type: list
  elements: dict
  contains:
    time:
      description: When the entry was written, before the request left (UTC, ISO 8601).
      type: str
      sample: "2025-06-01T02:00:04.125Z"
    mac:
      description: The device's MAC.
      type: str
      sample: "02:77:00:00:00:01"
    ip:
      description: The address the request went to.
      type: str
      sample: 10.77.0.2
    action:
      description: What was asked, C(config), C(uri), C(password), C(files), C(reboot), C(erase), C(restore) or C(replace).
      type: str
      sample: config
    changes:
      description: The configuration fields asked for, each with C(field), C(from) and C(to).
      type: list
      elements: dict
      sample: [{"field": "port", "from": 80, "to": 8080}]
    outcome:
      description: C(ok), C(failed) or C(unknown) (the request may have left; its end was never heard).
      type: str
      sample: ok
    result:
      description: The outcome in detail, C(acknowledged), C(verified) (read back as written), C(back)
        (rebooted and answering again), C(failed), C(not-sent) or C(unknown).
      type: str
      sample: verified
    message:
      description: Why it failed, or what else was noted.
      type: str
    operator:
      description: The login name the request was made under.
      type: str
      sample: installer
    host:
      description: The host it was made from.
      type: str
    front_end:
      description: C(window), C(batch-window), C(cli), C(ansible) or C(watch).
      type: str
      sample: ansible
    run:
      description: The run the entry belongs to (one batch, C(apply) or command).
      type: int
      sample: 12
status:
  description: The exit status of torvexa-cli (0; 5 when the store cannot be read).
  returned: always
  type: int
rc:
  description: The exit status of torvexa-cli, as I(status).
  returned: always
  type: int
  sample: 0
cmd:
  description: The command line torvexa-cli was run with.
  returned: always
  type: list
  elements: str
  sample: ["/usr/bin/torvexa-cli", "--json", "history", "--since", "2025-06-02"]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.torvexa.readers.plugins.module_utils.cli import CLI_ARGUMENTS, TorvexaCli

ARGUMENTS = dict(
    device=dict(type='str'),
    since=dict(type='str'),
    until=dict(type='str'),
    run=dict(type='int'),
    store=dict(type='path'),
    **CLI_ARGUMENTS
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENTS, supports_check_mode=True)
    params = module.params
    cli = TorvexaCli(module)
    argv = cli.arguments()
    if params['store']:
        argv += ['--store', params['store']]
    argv.append('history')
    if params['device']:
        argv.append(params['device'])
    for option in ('since', 'until', 'run'):
        if params[option] is not None:
            argv += ['--' + option, str(params[option])]
    run = cli.run(argv)
    if run.rc != 0 or not isinstance(run.document, list):
        module.fail_json(msg=run.failure_text(), status=run.rc, stderr=run.stderr, entries=[], changed=False,
                         **run.fields())
    module.exit_json(changed=False, entries=run.document, status=run.rc, **run.fields())


if __name__ == '__main__':
    main()
