# -*- coding: utf-8 -*-

# Copyright: (c) 2026, torvexa-id_reader developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: device
short_description: Configure one identity-card reader's network bridge
description:
  - Brings one device, named by its MAC, to the configuration the task describes, and runs the
    actions it asks for (URI, new password, web page and message table, reboot).
  - Runs C(torvexa-cli apply) on the managed host with a plan of one row. The device is searched,
    its configuration read and compared; only fields that differ are written, then read back and
    compared again. The actions follow in the order C(uri), C(new_password), C(write_files),
    C(reboot); the first that fails ends the task.
  - Options left out are left as the device has them.
  - The plan and the passwords go to torvexa-cli in files only the module's user can read, inside
    the module's own temporary folder, and are removed when the run ends. No password is ever an
    argument or in the environment of the program.
version_added: 1.0.0
extends_documentation_fragment:
  - torvexa.readers.cli
options:
  mac:
    description:
      - The MAC of the device, as C(02:77:00:00:00:01), C(02-77-00-00-00-01) or C(027700000001).
    type: str
    required: true
  password:
    description:
      - The device's current password.
      - When the device refuses it and I(new_password) is given, the task tries I(new_password), so
        that a task that changed the password runs again without failing (the change is then not
        repeated).
    type: str
    default: ''
  alias:
    description:
      - The device's name, at most 20 bytes in the devices' encoding (GB18030); an empty alias cannot
        be set this way.
    type: str
  ip:
    description:
      - The device's IPv4 address. Refused when another device answering on the host reports it,
        unless I(force).
    type: str
  port:
    description: The device's service port, 0 to 65535.
    type: int
  mask:
    description: The subnet mask, contiguous.
    type: str
  gateway:
    description: The default gateway, inside the device's subnet.
    type: str
  mode:
    description:
      - The work mode, C(tcp-server), C(tcp-client), C(http-server), C(http-client), or its number 0 to 255.
    type: str
  target_ip:
    description: The address the device connects to in the client modes.
    type: str
  target_port:
    description: The port the device connects to in the client modes, 0 to 65535.
    type: int
  uri:
    description:
      - Writes this URI of the device's HTTP interface (at most 255 bytes). The device cannot be asked
        for its URI, so it is written, and the task reports a change, every time.
    type: str
  new_password:
    description:
      - Sets this device password (at most 15 bytes) and proves it with a read under it.
      - A device that already accepts it is left alone (see I(password)).
    type: str
  write_files:
    description:
      - Writes the web page (I(page)) and the table of log-message formats into the device's flash.
      - An action, so the task reports a change every time it runs.
    type: bool
    default: false
  page:
    description:
      - The page that I(write_files) writes, a file on the managed host. When not given, the page
        built into torvexa-cli.
    type: path
  reboot:
    description:
      - Reboots the device after everything else. An action, so the task reports a change every time it runs.
      - With a torvexa-cli that checks the reboot, the task waits until the device answers a search
        again (I(reboot_timeout)); a device that does not come back fails the task with status 3.
    type: bool
    default: false
  reboot_timeout:
    description:
      - Seconds to wait for a rebooted device to answer again. When not given, torvexa-cli's default.
      - Needs a torvexa-cli with C(apply --reboot-timeout); with an older one the task warns and does
        not wait.
    type: float
  force:
    description:
      - Writes even when a guard rail objects (an address another device reports, a network or
        broadcast address, a gateway outside the subnet, a mask with holes).
    type: bool
    default: false
  backup:
    description:
      - Saves the configuration the task found on the device, before anything was written, to a file
        on the controller, as the network modules of Ansible save a running configuration.
      - The file is a JSON document of the fields (C(alias), C(ip), C(port), C(mask), C(gateway),
        C(mode), C(target_ip), C(target_port)), as C(torvexa-cli show --json) prints them, which
        C(torvexa-cli set DEVICE --from FILE) writes back.
      - In check mode too, since the device is read then as well. Nothing is saved when the device
        could not be read.
      - torvexa-cli keeps every configuration it reads in the managed host's store as well (see
        M(torvexa.readers.history_info) and C(torvexa-cli restore)).
    type: bool
    default: false
  backup_options:
    description:
      - Where I(backup) saves the file. Without I(backup) it is ignored.
    type: dict
    suboptions:
      dir_path:
        description:
          - The folder on the controller, made when it is missing.
          - When not given, the folder C(backup) beside the playbook.
        type: path
      filename:
        description:
          - The file's name.
          - When not given, C(<inventory_hostname>_<MAC with dashes>_config.<YYYY-MM-DD@HH:MM:SS>).
        type: str
attributes:
  action:
    support: full
    description: The backup file is written on the controller by the collection's action plugin.
  async:
    support: none
    description: The backup needs the module's result on the controller.
  check_mode:
    support: full
    description: Runs C(torvexa-cli apply --dry-run), which reads the device and sends nothing else.
  diff_mode:
    support: full
    description: Shows the configuration fields that change, before and after.
notes:
  - A backup file of the same name is replaced.
  - The configuration fields are idempotent; I(uri), I(write_files) and I(reboot) are actions and
    report a change whenever they run.
  - The exit status of torvexa-cli is returned as C(status); a failed task has 1 (refused or wrong
    password), 2 (invalid, nothing sent), 3 (no reply, or the device did not answer the search) or 4
    (written, but read back differently).
'''

EXAMPLES = r'''
- name: Lobby reader serves HTTP and reports to the site's server
  torvexa.readers.device:
    mac: "02:77:00:00:00:01"
    password: "{{ vault_reader_password }}"
    alias: 门厅
    mode: http-server
    port: 8080
    uri: http://10.77.0.200/api

- name: New address, new password, reboot (waits for the device to answer again)
  torvexa.readers.device:
    mac: "02-77-00-00-00-02"
    password: "{{ vault_reader_password }}"
    new_password: "{{ vault_reader_new_password }}"
    ip: 10.77.0.20
    gateway: 10.77.0.1
    reboot: true

- name: The configuration before the change saved on the controller, in backup/ beside the playbook
  torvexa.readers.device:
    mac: "02:77:00:00:00:03"
    password: "{{ vault_reader_password }}"
    gateway: 10.77.0.254
    backup: true
    backup_options:
      filename: "{{ inventory_hostname }}-lobby.json"

- name: Every reader of the host from a variables file, one task per device
  torvexa.readers.device:
    mac: "{{ item.mac }}"
    password: "{{ vault_reader_password }}"
    alias: "{{ item.alias }}"
    ip: "{{ item.ip }}"
    interface: "{{ reader_interface | default(omit) }}"
  loop: "{{ readers }}"
  loop_control:
    label: "{{ item.mac }}"
'''

RETURN = r'''
mac:
  description: The device's MAC.
  returned: when the plan was read
  type: str
  sample: "02:77:00:00:00:01"
ip:
  description: The address the device reports (after an address change, the new one); empty when it did not answer.
  returned: when the plan was read
  type: str
  sample: 10.77.0.2
changes:
  description: The configuration fields that differ(ed), each with its value before (C(from)) and after (C(to)).
  returned: when the device's configuration was read
  type: dict
  sample: {"port": {"from": 80, "to": 8080}}
done:
  description: The steps that were carried out, among C(config), C(uri), C(new-password), C(write-files), C(reboot).
  returned: when not in check mode
  type: list
  elements: str
  sample: ["config", "reboot"]
then:
  description: The actions that would follow the configuration.
  returned: in check mode
  type: list
  elements: str
  sample: ["uri"]
status:
  description: The exit status of torvexa-cli (0 done, 1 refused, 2 invalid, 3 no reply, 4 read back differently).
  returned: always
  type: int
  sample: 0
result:
  description: The status as a word, C(ok), C(refused), C(invalid), C(no-reply) or C(differs).
  returned: when the plan was read
  type: str
  sample: ok
message:
  description: What torvexa-cli said about the device (why it failed, or a warning).
  returned: when torvexa-cli said something
  type: str
gone_seconds:
  description:
    - How long the rebooted device did not answer, from its acknowledgement of the reboot to its first
      answer to a search again (searches go once a second, so this is up to a second more than it was down).
  returned: when the device was rebooted and came back, with a torvexa-cli that waits for it
  type: float
  sample: 2.004
acknowledged:
  description:
    - The steps whose write or action the device acknowledged, whether or not the step then went on to
      succeed (a read-back that differs, a rebooted device not back in time); any of them makes the task
      C(changed).
  returned: when not in check mode, with a torvexa-cli that reports it
  type: list
  elements: str
  sample: [config, reboot]
possibly_rebooted:
  description:
    - The reboot was sent but not acknowledged (the acknowledgement was lost, or a refusal came, which
      anyone on the network can forge), so the device may have rebooted, and the task is C(changed).
      I(message) says whether it answered a search again since.
  returned: when a reboot was sent and not acknowledged, with a torvexa-cli that reports it
  type: bool
  sample: true
problems:
  description: The guard rails' objections.
  returned: when a guard rail objected
  type: list
  elements: str
differences:
  description: The fields that read back unlike what was written.
  returned: when a read-back differed
  type: dict
backup_path:
  description: The file on the controller that holds the configuration found before the task.
  returned: when I(backup) is true and the device was read
  type: str
  sample: /home/installer/site/backup/north_02-77-00-00-00-01_config.2025-06-01@10:00:04
rc:
  description: The exit status of torvexa-cli (for a plan of one row, as I(status)).
  returned: always
  type: int
  sample: 0
cmd:
  description:
    - The command line torvexa-cli was run with; the plan and password files it names are gone by the
      time the task ends.
  returned: always
  type: list
  elements: str
  sample: ["/usr/bin/torvexa-cli", "--json", "--password-file", "/tmp/torvexa-x/password", "apply", "/tmp/torvexa-x/plan.csv"]
'''

import csv
import io
import json
import unicodedata

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.torvexa.readers.plugins.module_utils.cli import (
    CLI_ARGUMENTS, TorvexaCli, secret_line)

# Module option and plan column of each configuration field, in the order torvexa-cli shows them.
# The characters that make a spreadsheet read a cell as a formula, and the apostrophe that guards one.
FORMULA_STARTS = ('=', '+', '-', '@', '\t', '\r', "'")

CONFIG_COLUMNS = [
    ('alias', 'alias'), ('ip', 'ip'), ('port', 'port'), ('mask', 'mask'), ('gateway', 'gateway'),
    ('mode', 'mode'), ('target_ip', 'target-ip'), ('target_port', 'target-port'),
]

# Characters a terminal may act on or hide: controls (C0, DEL, C1), format characters (bidirectional
# overrides among them), line and paragraph separators, unpaired surrogates.
UNSHOWN_CATEGORIES = ('Cc', 'Cf', 'Zl', 'Zp', 'Cs')

# A refused read: the row has no changes because the device never showed its configuration.
STATUS_REFUSED = 1

ARGUMENTS = dict(
    mac=dict(type='str', required=True),
    password=dict(type='str', default='', no_log=True),
    alias=dict(type='str'),
    ip=dict(type='str'),
    port=dict(type='int'),
    mask=dict(type='str'),
    gateway=dict(type='str'),
    mode=dict(type='str'),
    target_ip=dict(type='str'),
    target_port=dict(type='int'),
    uri=dict(type='str'),
    new_password=dict(type='str', no_log=True),
    write_files=dict(type='bool', default=False),
    page=dict(type='path'),
    reboot=dict(type='bool', default=False),
    reboot_timeout=dict(type='float'),
    force=dict(type='bool', default=False),
    backup=dict(type='bool', default=False),
    backup_options=dict(type='dict', options=dict(dir_path=dict(type='path'), filename=dict(type='str'))),
    **CLI_ARGUMENTS
)


def refuse_empty_cells(module):
    """An empty cell of a plan means "leave as it is", so an empty text cannot be written
    through one: say so instead of doing nothing."""
    for name in ('mac', 'alias', 'ip', 'mask', 'gateway', 'mode', 'target_ip', 'uri', 'new_password'):
        if module.params[name] == '':
            module.fail_json(msg='%s is empty; leave the option out to keep what the device has' % name)


def plan_text(params, with_new_password):
    """The one-row plan of the task, in the columns torvexa-cli's apply reads."""
    header, row = ['mac'], [params['mac']]

    def cell(column, value):
        header.append(column)
        row.append(value)

    for option, column in CONFIG_COLUMNS:
        if params[option] is not None:
            cell(column, str(params[option]))
    if params['uri'] is not None:
        cell('uri', params['uri'])
    if with_new_password and params['new_password'] is not None:
        cell('new-password', params['new_password'])
    if params['write_files']:
        cell('write-files', 'yes')
    if params['reboot']:
        cell('reboot', 'yes')
    # Every cell quoted: torvexa-cli's reader trims the spaces around an unquoted cell.
    text = io.StringIO()
    writer = csv.writer(text, lineterminator='\n', quoting=csv.QUOTE_ALL)
    writer.writerow(header)
    writer.writerow([guarded(value) for value in row])
    return text.getvalue()


def guarded(value):
    """A cell as torvexa-cli writes it: one that a spreadsheet would run as a formula, or that starts
    with the apostrophe itself, gets an apostrophe before it, which the program's reader takes away
    again; written bare, a leading apostrophe before such a character would be taken away instead."""
    return "'" + value if value.startswith(FORMULA_STARTS) else value


def apply_once(module, cli, password, with_new_password):
    """One run of apply with a one-row plan; the plan and the password live only as long as the run."""
    params = module.params
    with cli.private_folder() as folder:
        password_file = folder.write('password', secret_line(module, 'password', password))
        plan = folder.write('plan.csv', plan_text(params, with_new_password))
        argv = cli.arguments(password_file) + ['apply', plan]
        if module.check_mode:
            argv.append('--dry-run')
        if params['force']:
            argv.append('--force')
        if params['write_files'] and params['page']:
            argv += ['--page', params['page']]
        if params['reboot'] and params['reboot_timeout'] is not None and cli.supports('apply', '--reboot-timeout'):
            argv += ['--reboot-timeout', '%g' % params['reboot_timeout']]
        return cli.run(argv)


def shown(value):
    """A value as the diff shows it: JSON text, readable in any script, but with every control,
    format and separator character escaped, since an alias is the device's text and the diff
    goes to a terminal."""
    text = json.dumps(value, ensure_ascii=False)
    return ''.join(json.dumps(c)[1:-1] if unicodedata.category(c) in UNSHOWN_CATEGORIES else c for c in text)


def diff_text(changes, side):
    """The changed fields, one "field: value" line each, in the order torvexa-cli shows them."""
    keys = [option for option, dummy in CONFIG_COLUMNS if option in changes]
    keys += sorted(key for key in changes if key not in keys)
    return ''.join('%s: %s\n' % (key, shown(changes[key][side])) for key in keys)


def only_row(run):
    document = run.document
    if isinstance(document, dict) and isinstance(document.get('rows'), list) and len(document['rows']) == 1:
        return document['rows'][0]
    return None


def read_was_refused(row):
    return row is not None and row.get('status') == STATUS_REFUSED and 'changes' not in row


def main():
    module = AnsibleModule(argument_spec=ARGUMENTS, supports_check_mode=True)
    params = module.params
    refuse_empty_cells(module)
    if params['new_password'] is not None:
        secret_line(module, 'new_password', params['new_password'])
    cli = TorvexaCli(module)
    if params['reboot'] and not cli.supports('apply', '--reboot-timeout'):
        module.warn('this torvexa-cli does not wait for a rebooted device to answer again: '
                    'the task ends once the device has taken the reboot command')

    # A new password that is the current one changes nothing, and is not written again.
    changes_password = params['new_password'] not in (None, params['password'])
    run = apply_once(module, cli, params['password'], with_new_password=changes_password)
    row = only_row(run)
    if changes_password and read_was_refused(row):
        # The password may have been changed by an earlier run of this task: then the device
        # takes the new one, and everything but the password change is still to do.
        second = apply_once(module, cli, params['new_password'], with_new_password=False)
        if only_row(second) is not None and not read_was_refused(only_row(second)):
            run, row = second, only_row(second)

    if row is None:
        module.fail_json(msg=run.failure_text(), status=run.rc, stderr=run.stderr, changed=False, **run.fields())

    check_mode = module.check_mode
    changes = row.get('changes', {})
    steps = row.get('then' if check_mode else 'done', [])
    # A write or an action the device acknowledged changed it, whether or not its step then went on
    # to succeed (a read-back that differs, a rebooted device not back in time); a program that does
    # not say so has only its steps done to go by. A reboot sent without an acknowledgement (lost, or
    # a refusal anyone on the network could forge) may have taken place: that is a change too.
    acknowledged = row.get('acknowledged', steps)
    possibly_rebooted = bool(row.get('possibly_rebooted', False))
    result = dict(
        changed=bool(changes or steps) if check_mode else bool(steps or acknowledged or possibly_rebooted),
        mac=row.get('mac', params['mac']),
        ip=row.get('ip', ''),
        status=row.get('status', run.rc),
        result=row.get('result', ''),
        **run.fields()
    )
    if 'changes' in row:
        result['changes'] = changes
    result['then' if check_mode else 'done'] = steps
    for key in ('message', 'problems', 'differences', 'gone_seconds', 'acknowledged', 'possibly_rebooted'):
        if key in row:
            result[key] = row[key]
    # The configuration found before anything was written, for the action plugin to save on the
    # controller; it never stays in the result.
    if params['backup'] and isinstance(row.get('before'), dict):
        result['__backup__'] = json.dumps(row['before'], ensure_ascii=False, indent=2) + '\n'
    if module._diff and changes:
        result['diff'] = dict(before_header=result['mac'], after_header=result['mac'],
                              before=diff_text(changes, 'from'), after=diff_text(changes, 'to'))

    if result['status'] != 0:
        module.fail_json(msg=row.get('message') or run.failure_text(), **result)
    if row.get('message'):
        module.warn(row['message'])
    module.exit_json(**result)


if __name__ == '__main__':
    main()
