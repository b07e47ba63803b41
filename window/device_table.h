// SPDX-License-Identifier: GPL-3.0-or-later
// What the device table shows beyond its four texts: the tooltip of a row, the address of a device's
// web page and the table as CSV. Which devices have gone quiet and which report the same IP address
// is the rule the watcher shares (fleet/device_presence.h). Plain functions over the engine's records,
// so they are tested without a display.
#pragma once

#include <cstddef>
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

// The devices as a plan for the batch window or `apply`: UTF-8 with a byte-order mark, a header row
// "mac,alias,ip,version", then one row per record in table order, lines ending in CRLF. Imported
// unedited it changes nothing. Cells as CsvCell writes them: an alias a spreadsheet would run as a
// formula is guarded; an alias that is not text (bytes a device sent that are not GB18030) cannot
// be written back as it is, so its cell stays empty, which keeps it.
std::string DeviceListCsv(const DeviceRecord* devices, int count);

// The main window's title: `title`, and when devices answered that the table has no row for, how
// many (the table holds `rows`).
std::string WindowTitle(const std::string& title, std::size_t not_listed, int rows);
