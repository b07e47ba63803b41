// SPDX-License-Identifier: GPL-3.0-or-later
// A rollout plan: one row per device, from a spreadsheet, in the columns `search --csv
// --with-config` exports. Every cell is checked before anything is sent; what is wrong is told as
// typed problems, which each front end puts into its own words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/addresses.h"
#include "base/secret_text.h"
#include "config/config_fields.h"
#include "fleet/csv_reader.h"
#include "fleet/job_events.h"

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

// The steps a row asks for after its configuration, in the order they are taken.
std::vector<FleetStep> PlannedSteps(const PlanRow& row);

// One thing wrong with a plan.
struct PlanProblem {
  enum Kind {
    NOT_CSV,            // the file is not CSV (`csv` says where and why)
    EMPTY,              // no header row
    UNKNOWN_COLUMN,     // column `name`
    COLUMN_TWICE,       // column `name` appears twice
    SAME_COLUMN,        // columns `other_name` and `name` are one column in two spellings
    NO_MAC_COLUMN,
    CELL_COUNT,         // `count` cells where the header has `expected`
    NOT_A_MAC,          // `cell`
    PASSWORD_NOT_TEXT,  // column `name` (password, new-password) holds no text (`text`)
    BAD_FIELD,          // `field` says which and why
    URI_TOO_LONG,       // `count` bytes in the devices' encoding
    URI_NOT_TEXT,       // a NUL byte or bytes that are not UTF-8 (`text`): the device would take another URI
    NEW_PASSWORD_TOO_LONG,
    PASSWORD_TOO_LONG,  // column `name` holds more than a device takes (DEVICE_TEXT_MAX_BYTES), `count` bytes
    NOT_YES,            // column `name`, `cell` is neither yes nor empty
    MAC_TWICE,          // `mac` planned already on `other_line`
    NO_ROWS,            // a header but no rows
    ADDRESS_TWICE,      // `ip` assigned on `other_line` too
  } kind = EMPTY;
  int line = 0;  // 0: the file as a whole
  std::string name;
  std::string other_name;
  std::string cell;
  std::size_t count = 0;
  std::size_t expected = 0;
  CsvProblem csv;
  SecretTextProblem text = SecretTextProblem::NONE;
  FieldProblem field;
  MacAddress mac{};
  Ipv4Address ip{};
  int other_line = 0;
};

// The columns of an exported plan: the device and its configuration.
std::vector<std::string> PlanExportColumns();

// One device as an exported plan holds it: its MAC as text and the configuration it reported.
struct PlanDevice {
  std::string mac;
  ConfigBlock config{};
};
// A plan of the devices' configurations: mac and every field, so that applying it unedited changes
// nothing. Cells as CsvCell writes them (a cell a spreadsheet would run is guarded); with `printable`
// (for a terminal) each cell is PrintableText first. An alias that is not text (bytes a device sent
// that are not GB18030) cannot be written back as it is: its cell stays empty, which keeps it, and
// the device's place in `devices` goes to *unwritten_aliases.
std::string PlanCsv(const std::vector<PlanDevice>& devices, std::vector<std::size_t>* unwritten_aliases,
                    bool printable = false);

// A plan file holds at most this much: some thousand rows take a tenth of it, and a file that never
// ends (/dev/zero) is refused once past it.
constexpr std::size_t PLAN_SIZE_LIMIT = 16u * 1024 * 1024;

// Parses a plan into *rows (emptied first). On failure every problem found is in *problems (emptied
// first), each with its line. A column "version" (the window's device list carries the firmware
// version each device reports) is taken and left alone: no plan sets it. Two columns that mean the same (new-password and new_password) are a
// problem, whatever they hold. No copy of a cell is left behind but those in *rows; the caller
// wipes `text`.
bool ParsePlan(const std::string& text, std::vector<PlanRow>* rows, std::vector<PlanProblem>* problems);

// Whether a row holds a password or a new password: such a plan is as secret as a password file.
bool PlanHoldsPasswords(const std::vector<PlanRow>& rows);
// Rows that assign the same new IP, one problem per clash.
std::vector<PlanProblem> PlanAddressClashes(const std::vector<PlanRow>& rows);

// What a window chose for every device it ticked, to be merged with an imported plan.
struct PlanChoices {
  std::vector<FieldChange> changes;  // the fields, parsed as a plan's cells are
  bool sequential = false;           // a new address for each device, one after another from first_ip
  Ipv4Address first_ip{};
  bool has_uri = false;
  std::string uri;  // UTF-8
  bool has_new_password = false;
  SecretText new_password;  // UTF-8
  bool write_files = false;
  bool reboot = false;
};

// A device chosen for a batch.
struct ChosenDevice {
  MacAddress mac{};
  int line = 0;          // its place among those chosen, for messages (1 for the first row of a list)
  bool answered = true;  // it is in the device table: one that is not cannot be written, and takes no address
};

// One plan row per chosen device, in their order, into *rows (emptied first): the choices for every
// device, and an imported plan's cells over them for the devices it names (its password cell
// always). With `sequential`, each device that answered and gets no address from the plan takes the
// next address from first_ip on. reads_only: only the MAC and the password. False, with no rows, when
// those addresses would pass 255.255.255.255.
bool MergePlanChoices(const PlanChoices& choices, const std::vector<PlanRow>& imported,
                      const std::vector<ChosenDevice>& devices, bool reads_only, std::vector<PlanRow>* rows);

// A URI for the device: at most DEVICE_TEXT_MAX_BYTES in its encoding. *bytes: what it takes.
bool UriFits(const std::string& uri, std::size_t* bytes);
// A new device password as the window checks it: at most NEW_PASSWORD_MAX_BYTES of UTF-8.
bool NewPasswordFits(const std::string& password);
