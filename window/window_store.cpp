// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/window_store.h"

#include <glib-unix.h>

#include <cstring>
#include <utility>

#include "base/string_format.h"

std::string StoreTroubleWords(const StoreStatus& status, const std::string& path) {
  std::string text;
  const char* file = path.c_str();
  switch (status.error) {
    case StoreError::NONE: break;
    case StoreError::ABSENT: StringFormat(text, "设备历史文件 %s 不存在", file); break;
    case StoreError::CANNOT_OPEN:
      StringFormat(text, "无法打开设备历史文件 %s（错误 %d）", file, status.system_errno);
      break;
    case StoreError::NOT_A_DATABASE: StringFormat(text, "设备历史文件 %s 不是数据库", file); break;
    case StoreError::NOT_A_STORE: StringFormat(text, "%s 是其他程序的数据库，不是设备历史文件，未做改动", file); break;
    case StoreError::READ_ONLY: StringFormat(text, "设备历史文件 %s 只读，无法写入", file); break;
    case StoreError::FULL: StringFormat(text, "设备历史文件 %s 所在磁盘已满", file); break;
    case StoreError::NEWER_SCHEMA:
      StringFormat(text, "设备历史文件 %s 由更新版本的程序写入（格式 %d，本程序支持 %d），未做改动", file,
                   status.schema_version, STORE_SCHEMA_VERSION);
      break;
    case StoreError::OLDER_SCHEMA: StringFormat(text, "设备历史文件 %s 的格式较旧（%d）", file, status.schema_version); break;
    case StoreError::BUSY: StringFormat(text, "设备历史文件 %s 被其他程序长时间占用", file); break;
    case StoreError::CORRUPT: StringFormat(text, "设备历史文件 %s 已损坏", file); break;
    case StoreError::INVALID:
    case StoreError::FAILED: StringFormat(text, "设备历史文件 %s 出错", file); break;
  }
  return text;
}

WindowStore::WindowStore(std::string path)
    : worker_(std::make_unique<StoreWorker>(std::move(path), StoreAccess::WRITE)) {
  replies_ = g_unix_fd_add(worker_->reply_fd(), G_IO_IN, &WindowStore::OnReplies, this);
  // A reply may open a message box, whose nested loop must still hear the replies after it.
  GSource* source = g_main_context_find_source_by_id(nullptr, replies_);
  if (source != nullptr) g_source_set_can_recurse(source, TRUE);
}

WindowStore::~WindowStore() {
  rounds_.reset();
  session_.reset();
  if (replies_ != 0) g_source_remove(replies_);
}

gboolean WindowStore::OnReplies(gint, GIOCondition, gpointer data) {
  static_cast<WindowStore*>(data)->worker_->TakeReplies();
  return G_SOURCE_CONTINUE;
}

std::string WindowStore::Trouble() const {
  StoreStatus status;
  if (!worker_->Opened(&status) || status.ok()) return std::string();
  return StoreTroubleWords(status, worker_->path());
}

void WindowStore::RecordRounds(DeviceEngine& engine) { rounds_ = std::make_unique<RoundRecorder>(engine, *worker_); }

RunJournal& WindowStore::SessionRun() {
  if (session_ == nullptr) {
    RunStart start;
    start.origin = ThisProcessOrigin(FrontEnd::WINDOW);
    start.command = "window";
    session_ = std::make_unique<RunJournal>(worker_.get(), start);
  }
  return *session_;
}
