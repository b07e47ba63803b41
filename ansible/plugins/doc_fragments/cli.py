# -*- coding: utf-8 -*-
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
  - torvexa-cli on the managed host (Debian package C(torvexa-id-reader)), on the subnet of the devices
  - Python 3 on the managed host
notes:
  - The devices answer searches by broadcast, which no router forwards, so the managed host must sit
    in the devices' subnet. Give each subnet a host of the inventory.
  - The modules accept every option of the action group C(torvexa.readers.cli) through
    C(module_defaults), e.g. C(group/torvexa.readers.cli) with C(interface) for a whole play.
'''
