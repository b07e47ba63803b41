# -*- coding: utf-8 -*-

# Copyright: (c) 2026, torvexa-id_reader developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

# The options every module of the collection passes to torvexa-cli.
from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
author:
  - torvexa-id_reader developers (@torvexa)
options:
  executable:
    description:
      - The torvexa-cli program on the managed host.
      - When not given, C(torvexa-cli) is looked up in the C(PATH) of the managed host.
    type: path
  interface:
    description:
      - Search and send only through this interface of the managed host, by name or address.
      - When not given, every usable IPv4 interface of the host is used.
    type: str
  timeout:
    description:
      - Seconds to wait for replies, as the C(--timeout) option of torvexa-cli.
      - When not given, torvexa-cli waits 2 seconds for a search and 3 seconds per command.
    type: float
requirements:
  - torvexa-cli on the managed host (Debian package C(torvexa-cli)), on the subnet of the devices
  - Python 3 on the managed host
notes:
  - The devices answer searches by broadcast, which no router forwards, so the managed host must sit
    in the devices' subnet. Give each subnet a host of the inventory.
  - The modules accept every option of the action group C(torvexa.readers.cli) through
    C(module_defaults), e.g. C(group/torvexa.readers.cli) with C(interface) for a whole play.
seealso:
  - name: torvexa-cli(1)
    description: The manual page of the command-line tool that the modules run (C(man torvexa-cli) on the managed host).
    link: man:torvexa-cli(1)
'''
