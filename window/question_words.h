// SPDX-License-Identifier: GPL-3.0-or-later
// What both windows ask before a write that would do harm unless the user means it: an empty new
// password, an empty page, the form written to a device it was not read from, an address another
// device reports or no device can use. Each is the text of a box with "确定" and "取消"; device texts
// are made printable where they are quoted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/guard_rails.h"
#include "device/device_record.h"

// A device as a question names it: its alias (printable, quoted) and its MAC, or its MAC alone.
std::string DeviceWords(const DeviceRecord& device);

// An empty new password for `devices` devices: anyone on the network could configure them.
std::string EmptyPasswordQuestion(std::size_t devices);
// The page file `name` is empty: a device's page would be blank.
std::string EmptyPageQuestion(const std::string& name);
// The form shows `shown`'s configuration and would be written to `target`.
std::string OtherDeviceQuestion(const DeviceRecord& shown, const DeviceRecord& target);
// The guard rails object to writing the form to `target`: each objection on a line, the device that
// reports an address named by its alias and MAC when it is listed in `devices`.
std::string FormProblemsQuestion(const DeviceRecord& target, const std::vector<ConfigProblem>& problems,
                                 const DeviceRecord* devices, int count);
