# -*- coding: utf-8 -*-

# Copyright: (c) 2026, torvexa-id_reader developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: search_info
short_description: List the identity-card readers that answer on the managed host
description:
  - Runs C(torvexa-cli search) on the managed host and returns every device that answered, for
    checks on the site or a report.
  - Sends only the search, which carries no password; nothing is written to any device.
  - This module was called C(torvexa.readers.search) before; that name still works and warns.
version_added: 1.0.0
extends_documentation_fragment:
  - torvexa.readers.cli
options:
  wait:
    description:
      - Keep searching, once a second, for this many seconds. When not given, the search lasts
        I(timeout).
    type: float
  expect:
    description:
      - Stop as soon as this many devices have answered; the task fails when fewer answer in time
        (status 3), and still returns those that did.
    type: int
attributes:
  check_mode:
    support: full
    description: The search only reads, and runs in check mode as it does otherwise.
  diff_mode:
    support: none
    description: The search changes nothing, so there is nothing to show a difference of.
'''

EXAMPLES = r'''
- name: Every reader of this subnet answers
  torvexa.readers.search_info:
    expect: "{{ readers | length }}"
  register: found

- name: No two readers share an address
  ansible.builtin.assert:
    that: found.devices | selectattr('shared_ip') | list | length == 0

- name: A report line per reader
  ansible.builtin.debug:
    msg: "{{ item.mac }} {{ item.ip }} {{ item.version }}"
  loop: "{{ found.devices }}"
'''

RETURN = r'''
devices:
  description: The devices that answered, by address.
  returned: always
  type: list
  elements: dict
  contains:
    mac:
      description: The device's MAC.
      type: str
      sample: "02:77:00:00:00:01"
    ip:
      description: The address the device reports.
      type: str
      sample: 10.77.0.2
    alias:
      description: The device's name, as UTF-8.
      type: str
    version:
      description: The firmware version.
      type: str
      sample: "2.3"
    interface:
      description: The host's interface the answer came through.
      type: str
    shared_ip:
      description: Another device reports the same address.
      type: bool
status:
  description: The exit status of torvexa-cli (0, or 3 when fewer than I(expect) devices answered).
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
  sample: ["/usr/bin/torvexa-cli", "--json", "search", "--expect", "2"]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.torvexa.readers.plugins.module_utils.cli import CLI_ARGUMENTS, TorvexaCli

ARGUMENTS = dict(
    wait=dict(type='float'),
    expect=dict(type='int'),
    **CLI_ARGUMENTS
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENTS, supports_check_mode=True)
    params = module.params
    cli = TorvexaCli(module)
    argv = cli.arguments() + ['search']
    if params['wait'] is not None:
        argv += ['--wait', '%g' % params['wait']]
    if params['expect'] is not None:
        argv += ['--expect', str(params['expect'])]
    run = cli.run(argv)
    if not isinstance(run.document, list):
        module.fail_json(msg=run.failure_text(), status=run.rc, stderr=run.stderr, devices=[], changed=False,
                         **run.fields())
    if run.rc != 0:
        module.fail_json(msg=run.failure_text(), status=run.rc, devices=run.document, changed=False, **run.fields())
    module.exit_json(changed=False, devices=run.document, status=run.rc, **run.fields())


if __name__ == '__main__':
    main()
