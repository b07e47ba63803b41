// SPDX-License-Identifier: GPL-3.0-or-later
// What the device table shows beyond its four texts: the tooltip of a row, the address of a device's
// web page and the table as CSV. Which devices have gone quiet and which report the same IP address
// is the rule the watcher shares (fleet/device_presence.h). Plain functions over the engine's records,
// so they are tested without a display.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "device/device_record.h"
#include "device/interface_table.h"
#include "fleet/device_presence.h"

// Text as Pango markup shows it: its own <, > and & taken as text.
std::string MarkupEscaped(const std::string& text);

// Tooltip of a row, as Pango markup: when the device last answered (local time of day and how long
// ago), on which interface, and which other MACs share its address.
std::string DeviceTooltip(const DeviceRecord* devices, int index, const DevicePresence& state,
                          const std::vector<InterfaceAddress>& interfaces, std::int64_t now_us, std::time_t now);

// "http://IP/", or "http://IP:PORT/" for a port other than 80 (port < 0: not known).
std::string DevicePageUrl(const std::string& ip, int port);

// The table as CSV in UTF-8: a header row "alias,IP,MAC,version", then one row per record in table
// order, lines ending in CRLF. Cells as CsvCell writes them: an alias a spreadsheet would run as a
// formula is guarded, bytes a device sent that are not text are written as \xHH.
std::string DeviceListCsv(const DeviceRecord* devices, int count);
