// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/store_output.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cli/field_syntax.h"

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

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// For people, in a table's cell (which the table makes printable): "port 80 -> 8080; alias "a" ->
// "b"" (a value not known as "?").
std::string ChangesWords(const std::vector<RecordedChange>& changes) {
  std::string text;
  for (const RecordedChange& change : changes) {
    const bool quoted = change.field == ConfigField::ALIAS;
    auto shown = [&](const std::string& value) {
      if (value.empty() && !quoted) return std::string("?");
      return quoted ? Quoted(value) : value;
    };
    text += (text.empty() ? "" : "; ") + std::string(FieldColumn(change.field)) + " " + shown(change.from) + " -> " +
            shown(change.to);
  }
  return text;
}

// What the request asked, for people: its changes, the URI, the page, the snapshot, the other unit.
std::string AskedWords(const JournalRequest& request) {
  switch (request.action) {
    case JournalAction::URI:
      return Quoted(request.uri);
    case JournalAction::FILES:
      return std::to_string(request.page_bytes) + " bytes, sha256 " + request.page_sha256.substr(0, 12);
    case JournalAction::RESTORE:
    case JournalAction::REPLACE: {
      std::string text = ChangesWords(request.changes);
      const std::string what = request.action == JournalAction::RESTORE
                                   ? (request.snapshot != 0 ? "snapshot " + std::to_string(request.snapshot) : "")
                                   : (request.has_counterpart ? "with " + MacText(request.counterpart) : "");
      if (!what.empty()) text = what + (text.empty() ? "" : ": " + text);
      return text;
    }
    default:
      return ChangesWords(request.changes);
  }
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
  record.Add("action", JournalActionName(request.action));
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
  std::string result_text = JournalResultName(outcome.result);
  if (outcome.result == JournalResult::BACK) {
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "back after %.2f s", outcome.back_seconds);
    result_text = seconds;
  }
  record.Add("outcome", Json(OutcomeWord(outcome.result)), result_text);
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
