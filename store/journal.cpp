// SPDX-License-Identifier: GPL-3.0-or-later
#include "store/journal.h"

#include <glib.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "store/account.h"

namespace {

// Translates the journal's enums to and from their stored names and builds the requests that
// entries record. Both directions of a translation search the same table, by value in NameIn and
// by name in ValueIn, so they agree as long as a table holds no duplicates. Requests start in
// Action, which leaves the other fields at their defaults; Changes adds the differences between
// two blocks, and the public builders add what their action carries. Nothing is cached between
// calls: ThisProcessOrigin asks the system afresh.
template <typename Enum, std::size_t N>
const char* NameIn(const std::pair<Enum, const char*> (&names)[N], Enum value) {
  for (const auto& entry : names) {
    if (entry.first == value) return entry.second;
  }
  // A value absent from the table gives an empty string, not null, so the result can go straight
  // into a std::string. The schema's CHECK lists refuse an empty name.
  return "";
}

// Matches the whole name, case included: "cli" is found, "CLI" is not. On false, `*value` keeps
// what it held, so the caller must test the result before using it.
template <typename Enum, std::size_t N>
bool ValueIn(const std::pair<Enum, const char*> (&names)[N], const std::string& name, Enum* value) {
  for (const auto& entry : names) {
    if (name == entry.second) {
      *value = entry.first;
      return true;
    }
  }
  return false;
}

// These texts are stored in the database and listed in the CHECK on runs.front_end. Renaming one
// here would make inserts fail and leave older rows unreadable; a new one needs a migration as
// well.
const std::pair<FrontEnd, const char*> FRONT_END_NAMES[] = {
    {FrontEnd::WINDOW, "window"}, {FrontEnd::BATCH_WINDOW, "batch-window"}, {FrontEnd::CLI, "cli"},
    {FrontEnd::ANSIBLE, "ansible"}, {FrontEnd::WATCHER, "watch"},
};

const std::pair<JournalAction, const char*> ACTION_NAMES[] = {
    {JournalAction::CONFIG, "config"}, {JournalAction::URI, "uri"},         {JournalAction::PASSWORD, "password"},
    {JournalAction::FILES, "files"},   {JournalAction::REBOOT, "reboot"},   {JournalAction::ERASE, "erase"},
    {JournalAction::RESTORE, "restore"}, {JournalAction::REPLACE, "replace"},
};

const std::pair<JournalResult, const char*> RESULT_NAMES[] = {
    {JournalResult::UNKNOWN, "unknown"},   {JournalResult::NOT_SENT, "not-sent"},
    {JournalResult::ACKNOWLEDGED, "acknowledged"}, {JournalResult::VERIFIED, "verified"},
    {JournalResult::BACK, "back"},         {JournalResult::FAILED, "failed"},
};

const std::pair<DeviceEnd, const char*> DEVICE_END_NAMES[] = {
    {DeviceEnd::UNKNOWN, "unknown"},         {DeviceEnd::DONE, "done"},
    {DeviceEnd::FAILED, "failed"},           {DeviceEnd::INTERRUPTED, "interrupted"},
    {DeviceEnd::NOT_REACHED, "not-reached"},
};

JournalRequest Action(JournalAction action) {
  JournalRequest request;
  request.action = action;
  return request;
}

// Fields that are equal in both blocks are left out, so two identical blocks give a request with
// an empty change list.
JournalRequest Changes(JournalAction action, const ConfigBlock& before, const ConfigBlock& after) {
  JournalRequest request = Action(action);
  for (ConfigField field : DifferingFields(before, after)) {
    request.changes.push_back(RecordedChange{field, FieldText(before, field), FieldText(after, field)});
  }
  return request;
}

std::string LoginName() {
  Account account;
  if (ThisAccount(&account) && !account.name.empty()) return account.name;
  // Without a name the real user's number stands in, such as "1000", so the login is not left
  // empty.
  return std::to_string(getuid());
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back from the call and stays zero from the initializer, so the name is
  // terminated even if the system cuts it without a terminator.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace

const char* FrontEndName(FrontEnd front_end) { return NameIn(FRONT_END_NAMES, front_end); }
bool FrontEndFromName(const std::string& name, FrontEnd* front_end) { return ValueIn(FRONT_END_NAMES, name, front_end); }
const char* JournalActionName(JournalAction action) { return NameIn(ACTION_NAMES, action); }
bool JournalActionFromName(const std::string& name, JournalAction* action) { return ValueIn(ACTION_NAMES, name, action); }
const char* JournalResultName(JournalResult result) { return NameIn(RESULT_NAMES, result); }
bool JournalResultFromName(const std::string& name, JournalResult* result) { return ValueIn(RESULT_NAMES, name, result); }
const char* DeviceEndName(DeviceEnd end) { return NameIn(DEVICE_END_NAMES, end); }
bool DeviceEndFromName(const std::string& name, DeviceEnd* end) { return ValueIn(DEVICE_END_NAMES, name, end); }

RunOrigin ThisProcessOrigin(FrontEnd front_end) {
  RunOrigin origin;
  origin.login = LoginName();
  origin.host = HostName();
  origin.front_end = front_end;
  return origin;
}

JournalRequest ConfigRequest(const ConfigBlock& before, const ConfigBlock& after) {
  return Changes(JournalAction::CONFIG, before, after);
}

JournalRequest ConfigRequestUnread(const ConfigBlock& after) {
  JournalRequest request = Action(JournalAction::CONFIG);
  for (ConfigField field : CONFIG_FIELDS) request.changes.push_back(RecordedChange{field, std::string(), FieldText(after, field)});
  return request;
}

JournalRequest RestoreRequest(const ConfigBlock& before, const ConfigBlock& after, SnapshotId snapshot) {
  JournalRequest request = Changes(JournalAction::RESTORE, before, after);
  request.snapshot = snapshot;
  return request;
}

JournalRequest ReplaceRequest(const ConfigBlock& before, const ConfigBlock& after, const MacAddress& counterpart) {
  JournalRequest request = Changes(JournalAction::REPLACE, before, after);
  // The flag, not the address, says that a unit was named, since the address field has a default
  // value too.
  request.has_counterpart = true;
  request.counterpart = counterpart;
  return request;
}

JournalRequest UriRequest(const std::string& uri) {
  JournalRequest request = Action(JournalAction::URI);
  request.uri = uri;
  return request;
}

// Takes no argument, so the password has no way into the request.
JournalRequest PasswordRequest() { return Action(JournalAction::PASSWORD); }

JournalRequest FilesRequest(const std::string& page) {
  JournalRequest request = Action(JournalAction::FILES);
  request.page_bytes = static_cast<std::int64_t>(page.size());
  // The length is passed explicitly, so zero bytes in the page are hashed too. GLib allocates the
  // digest; the string takes its own copy before g_free releases it.
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(page.data()), page.size());
  request.page_sha256 = digest;
  g_free(digest);
  return request;
}

JournalRequest RebootRequest() { return Action(JournalAction::REBOOT); }
JournalRequest EraseRequest() { return Action(JournalAction::ERASE); }
