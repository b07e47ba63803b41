// SPDX-License-Identifier: GPL-3.0-or-later
// The window's words for what the store keeps: times, the journal's actions, changes and outcomes,
// the snapshots' fields. Device texts from the store are made printable wherever they are shown.
#pragma once

#include <cstdint>
#include <string>

#include "store/fleet_store.h"

// "2025-06-01 10:00:04" in local time; "从未" for 0 (never).
std::string TimeWords(std::int64_t unix_us);
// 写入配置, 写入URI, 设置密码, 写入文件, 重启, 擦除固件, 恢复配置, 替换设备.
const char* ActionWords(JournalAction action);
// What was asked: "服务端口 80 → 8080；别名 读卡器 → 门厅" (a value not known "?"), the URI, the
// page's size, the snapshot restored, the other unit of a replacement.
std::string RequestWords(const JournalRequest& request);
// 已确认, 已读回核对, 重启后 3.0 秒恢复应答, 失败, 未发送, 未知.
std::string ResultWords(const JournalOutcome& outcome);
