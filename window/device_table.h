// SPDX-License-Identifier: GPL-3.0-or-later
// What the device table shows beyond its four texts: which devices have gone quiet, which report the
// same IP address, the tooltip of a row, the address of a device's web page and the table as CSV.
// Plain functions over the engine's records, so they are tested without a display.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "device/device_record.h"
#include "device/interface_table.h"

// A device that has not answered this many searches in a row is drawn as absent.
constexpr std::uint64_t ABSENT_AFTER_SEARCHES = 3;

enum class RowLook {
  NORMAL,
  ABSENT,  // quiet for the last ABSENT_AFTER_SEARCHES searches: drawn grey
  CLASH,   // another answering device reports the same IP address: drawn red
};

struct DeviceRowState {
  RowLook look = RowLook::NORMAL;
  std::vector<int> same_ip;  // other rows (answering) that report this row's IP address
};

// One state per record 0 .. count-1. Absent devices take no part in clashes: an unplugged device's
// address is no longer in use.
std::vector<DeviceRowState> DeviceRowStates(const DeviceRecord* devices, int count, std::uint64_t searches_sent);

// Tooltip of a row, as Pango markup: when the device last answered (local time of day and how long
// ago), on which interface, and which other MACs share its address.
std::string DeviceTooltip(const DeviceRecord* devices, int index, const DeviceRowState& state,
                          const std::vector<InterfaceAddress>& interfaces, std::int64_t now_us, std::time_t now);

// "http://IP/", or "http://IP:PORT/" for a port other than 80 (port < 0: not known).
std::string DevicePageUrl(const std::string& ip, int port);

// The table as CSV in UTF-8: a header row "alias,IP,MAC,version", then one row per record in table
// order, lines ending in CRLF. Cells as CsvCell writes them: an alias a spreadsheet would run as a
// formula is guarded, bytes a device sent that are not text are written as \xHH.
std::string DeviceListCsv(const DeviceRecord* devices, int count);
