// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/store_words.h"

#include <cstdio>
#include <ctime>

#include "base/printable_text.h"
#include "config/form_defaults.h"
#include "window/batch_words.h"

namespace {

// A recorded value as the form shows it: the work mode by the name its box lists.
std::string ValueWords(ConfigField field, const std::string& text) {
  if (text.empty()) return "?";
  if (field == ConfigField::MODE) {
    for (std::uint8_t mode = 0; mode < NAMED_MODES; ++mode) {
      if (ModeText(mode) == text) return WORK_MODE_ITEMS[mode];
    }
  }
  return PrintableText(text);
}

}  // namespace

std::string TimeWords(std::int64_t unix_us) {
  if (unix_us == 0) return "从未";
  const std::time_t seconds = static_cast<std::time_t>(unix_us / 1000000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

const char* ActionWords(JournalAction action) {
  switch (action) {
    case JournalAction::CONFIG: return "写入配置";
    case JournalAction::URI: return "写入URI";
    case JournalAction::PASSWORD: return "设置密码";
    case JournalAction::FILES: return "写入文件";
    case JournalAction::REBOOT: return "重启";
    case JournalAction::ERASE: return "擦除固件";
    case JournalAction::RESTORE: return "恢复配置";
    case JournalAction::REPLACE: return "替换设备";
  }
  return "";
}

std::string RequestWords(const JournalRequest& request) {
  std::string changes;
  for (const RecordedChange& change : request.changes) {
    changes += (changes.empty() ? "" : "；") + std::string(FieldWords(change.field)) + " " +
               ValueWords(change.field, change.from) + " → " + ValueWords(change.field, change.to);
  }
  switch (request.action) {
    case JournalAction::URI:
      return PrintableText(request.uri);
    case JournalAction::FILES:
      return std::to_string(request.page_bytes) + " 字节的网页";
    case JournalAction::RESTORE:
      return "快照 " + std::to_string(request.snapshot) + (changes.empty() ? "" : "：" + changes);
    case JournalAction::REPLACE:
      return (request.has_counterpart ? "与 " + MacText(request.counterpart) : std::string("替换")) +
             (changes.empty() ? "" : "：" + changes);
    default:
      return changes;
  }
}

std::string ResultWords(const JournalOutcome& outcome) {
  switch (outcome.result) {
    case JournalResult::UNKNOWN: return "未知";
    case JournalResult::NOT_SENT: return "未发送";
    case JournalResult::ACKNOWLEDGED: return "已确认";
    case JournalResult::VERIFIED: return "已读回核对";
    case JournalResult::BACK: {
      char text[64];
      std::snprintf(text, sizeof text, "重启后 %.1f 秒恢复应答", outcome.back_seconds);
      return text;
    }
    case JournalResult::FAILED: return "失败";
  }
  return "";
}
