// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/store_output.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cli/cli_words.h"
#include "cli/field_syntax.h"
#include "cli/translation.h"

std::string TimeText(std::int64_t unix_us, bool utc) {
  // Floor division: a time before 1970 still has its milliseconds from 0 to 999.
  std::int64_t seconds_part = unix_us / 1000000;
  std::int64_t micro_part = unix_us % 1000000;
  if (micro_part < 0) {
    micro_part += 1000000;
    --seconds_part;
  }
  const std::time_t seconds = static_cast<std::time_t>(seconds_part);
  struct tm parts {};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  char text[48];
  const std::size_t length = std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, utc ? ".%03dZ" : ".%03d", static_cast<int>(micro_part / 1000));
  return text;
}

Json StoredTimeJson(std::int64_t unix_us) { return unix_us != 0 ? Json(TimeText(unix_us, true)) : Json(); }

std::string StoredTimeText(std::int64_t unix_us) { return unix_us != 0 ? TimeText(unix_us, false) : "-"; }

const char* OutcomeWord(JournalResult result) {
  switch (result) {
    case JournalResult::ACKNOWLEDGED:
    case JournalResult::VERIFIED:
    case JournalResult::BACK:
      return "ok";
    case JournalResult::FAILED:
    case JournalResult::NOT_SENT:
      return "failed";
    case JournalResult::UNKNOWN:
      break;
  }
  return "unknown";
}

namespace {

// A recorded field's text as `apply` writes the value: ports as numbers, the mode by name (or its
// number beyond the named ones), the rest as text; an empty text (not known) as null.
Json ChangeValue(ConfigField field, const std::string& text) {
  if (text.empty()) return Json();
  const bool number = text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 5;
  if (number && (field == ConfigField::PORT || field == ConfigField::TARGET_PORT || field == ConfigField::MODE)) {
    return std::atoi(text.c_str());
  }
  return text;
}

// For people, in a table's cell (which the table makes printable), as the other commands say
// changes: "port 80 -> 8080; alias "a" -> "b"" (a value not known as "?").
std::string ChangesWords(const std::vector<RecordedChange>& changes) {
  std::string text;
  for (const RecordedChange& change : changes) {
    auto shown = [](const std::string& value) { return value.empty() ? std::string("?") : value; };
    if (!text.empty()) text += _("; ");
    text += change.field == ConfigField::ALIAS
                ? Formatted(_("%s \"%s\" -> \"%s\""), FieldName(change.field), change.from.c_str(), change.to.c_str())
                : Formatted(_("%s %s -> %s"), FieldName(change.field), shown(change.from).c_str(),
                            shown(change.to).c_str());
  }
  return text;
}

// What the request asked, for people: its changes, the URI, the page, the snapshot, the other unit.
std::string AskedWords(const JournalRequest& request) {
  const std::string changes = ChangesWords(request.changes);
  switch (request.action) {
    case JournalAction::URI:
      return "\"" + request.uri + "\"";
    case JournalAction::FILES:
      // TRANSLATORS: the page written: its size and the start of its SHA-256.
      return Formatted(_("%lld bytes, sha256 %s"), static_cast<long long>(request.page_bytes),
                       request.page_sha256.substr(0, 12).c_str());
    case JournalAction::RESTORE: {
      if (request.snapshot == 0) return changes;
      const long long snapshot = static_cast<long long>(request.snapshot);
      // TRANSLATORS: the snapshot written back, then the fields it changed ("port 9999 -> 80").
      return changes.empty() ? Formatted(_("snapshot %lld"), snapshot)
                             : Formatted(_("snapshot %lld: %s"), snapshot, changes.c_str());
    }
    case JournalAction::REPLACE: {
      if (!request.has_counterpart) return changes;
      const std::string other = MacText(request.counterpart);
      // TRANSLATORS: the other unit of a replacement (the old one, or the new), then the fields changed.
      return changes.empty() ? Formatted(_("with %s"), other.c_str())
                             : Formatted(_("with %s: %s"), other.c_str(), changes.c_str());
    }
    default:
      return changes;
  }
}

// The journal's action and result as a table says them.
const char* ActionName(JournalAction action) {
  switch (action) {
    // TRANSLATORS: what a request of the journal did, in history's ACTION column.
    case JournalAction::CONFIG: return C_("action", "config");
    case JournalAction::URI: return C_("action", "uri");
    case JournalAction::PASSWORD: return C_("action", "password");
    case JournalAction::FILES: return C_("action", "files");
    case JournalAction::REBOOT: return C_("action", "reboot");
    case JournalAction::ERASE: return C_("action", "erase");
    case JournalAction::RESTORE: return C_("action", "restore");
    case JournalAction::REPLACE: return C_("action", "replace");
  }
  return "";
}

std::string JournalResultWords(const JournalOutcome& outcome) {
  switch (outcome.result) {
    // TRANSLATORS: how a request of the journal ended, in history's OUTCOME column.
    case JournalResult::UNKNOWN: return C_("outcome", "unknown");
    case JournalResult::NOT_SENT: return C_("outcome", "not-sent");
    case JournalResult::ACKNOWLEDGED: return C_("outcome", "acknowledged");
    case JournalResult::VERIFIED: return C_("outcome", "verified");
    case JournalResult::FAILED: return C_("outcome", "failed");
    case JournalResult::BACK:
      // TRANSLATORS: a reboot, and the seconds the device took to answer again.
      return Formatted(_("back after %.2f s"), outcome.back_seconds);
  }
  return "";
}

}  // namespace

OutputRecord InventoryRecord(const StoredDevice& device) {
  OutputRecord record;
  record.Add("mac", MacText(device.last.mac));
  record.Add("alias", device.last.alias);
  record.Add("ip", device.last.ip);
  record.Add("version", device.last.version);
  record.ForScripts("interface", device.last.interface);
  record.Add("first_seen", StoredTimeJson(device.first_seen_us), StoredTimeText(device.first_seen_us));
  record.Add("last_seen", StoredTimeJson(device.last_seen_us), StoredTimeText(device.last_seen_us));
  record.Add("last_snapshot", StoredTimeJson(device.last_snapshot_us), StoredTimeText(device.last_snapshot_us));
  record.Add("last_change", StoredTimeJson(device.last_change_us), StoredTimeText(device.last_change_us));
  return record;
}

OutputRecord EntryRecord(const JournalEntry& entry) {
  const JournalRequest& request = entry.request;
  OutputRecord record;
  record.Add("time", TimeText(entry.time_us, true), TimeText(entry.time_us, false));
  record.Add("mac", MacText(entry.mac));
  record.Add("ip", entry.ip);
  record.Add("action", JournalActionName(request.action), ActionName(request.action));
  Json changes = Json::array();
  for (const RecordedChange& change : request.changes) {
    changes.push_back(Json{{"field", FieldKey(change.field)},
                           {"from", ChangeValue(change.field, change.from)},
                           {"to", ChangeValue(change.field, change.to)}});
  }
  record.Add("changes", changes, AskedWords(request));
  switch (request.action) {
    case JournalAction::URI:
      record.ForScripts("uri", request.uri);
      break;
    case JournalAction::FILES:
      record.ForScripts("page_bytes", request.page_bytes);
      record.ForScripts("page_sha256", request.page_sha256);
      break;
    case JournalAction::RESTORE:
      if (request.snapshot != 0) record.ForScripts("snapshot", request.snapshot);
      break;
    case JournalAction::REPLACE:
      if (request.has_counterpart) record.ForScripts("counterpart", MacText(request.counterpart));
      break;
    default:
      break;
  }
  const JournalOutcome& outcome = entry.outcome;
  record.Add("outcome", Json(OutcomeWord(outcome.result)), JournalResultWords(outcome));
  record.ForScripts("result", JournalResultName(outcome.result));
  if (outcome.result == JournalResult::BACK) record.ForScripts("back_seconds", JsonSeconds(outcome.back_seconds));
  record.Add("message", outcome.message);
  record.Add("operator", entry.origin.login);
  record.ForScripts("host", entry.origin.host);
  record.ForScripts("front_end", FrontEndName(entry.origin.front_end));
  record.ForScripts("run", entry.run);
  record.ForScripts("completed", StoredTimeJson(entry.completed_us));
  return record;
}

OutputRecord SnapshotRecord(const Snapshot& snapshot) {
  OutputRecord record;
  record.Add("id", snapshot.id, std::to_string(snapshot.id));
  record.Add("time", TimeText(snapshot.read_us, true), TimeText(snapshot.read_us, false));
  record.Add("confirmed", TimeText(snapshot.confirmed_us, true), TimeText(snapshot.confirmed_us, false));
  record.Add("answered_from", snapshot.answered_from);
  record.ForScripts("config", ConfigJson(snapshot.block));
  return record;
}
