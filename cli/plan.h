// SPDX-License-Identifier: GPL-3.0-or-later
// A rollout plan: one row per device, from a spreadsheet, in the columns `search --csv
// --with-config` exports. Every cell is checked before anything is sent.
#pragma once

#include <string>
#include <vector>

#include "cli/config_fields.h"
#include "cli/device_name.h"
#include "cli/password_source.h"

struct PlanRow {
  int line = 0;  // line of the file, for messages
  MacAddress mac{};
  bool has_password = false;
  SecretText password;  // UTF-8: the device's current password when it differs from the global one
  std::vector<FieldChange> changes;
  bool has_uri = false;
  std::string uri;  // UTF-8
  bool has_new_password = false;
  SecretText new_password;  // UTF-8
  bool write_files = false;
  bool reboot = false;
};

// The columns of an exported plan: the device and its configuration.
std::vector<std::string> PlanExportColumns();

// Parses a plan into *rows (emptied first). On failure every problem found is in *errors (emptied
// first), each with its line. Two columns that mean the same (new-password and new_password) are a
// problem, whatever they hold. No copy of a cell is left behind but those in *rows; the caller
// wipes `text`.
bool ParsePlan(const std::string& text, std::vector<PlanRow>* rows, std::vector<std::string>* errors);

// Rows that assign the same new IP, one sentence per clash.
std::vector<std::string> PlanAddressClashes(const std::vector<PlanRow>& rows);

// Checks a URI for the device: at most 255 bytes in its encoding.
bool CheckUri(const std::string& uri, std::string* error);
// Checks a new device password as the window does (at most 15 bytes of UTF-8).
bool CheckNewPasswordText(const std::string& password, std::string* error);
