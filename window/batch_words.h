// SPDX-License-Identifier: GPL-3.0-or-later
// The batch window's words for what the fleet layer and the content checks report as typed results:
// the plan reader's problems, the guard rails, each step's outcome, the "计划" and "状态" columns, the
// summary line and the results file. The command line says the same things in English (cli_words);
// these are the window's own. Device texts and cells of a user's file are made printable wherever
// they are quoted.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "base/addresses.h"
#include "config/config_fields.h"
#include "config/guard_rails.h"
#include "device/command_session.h"
#include "device/engine_events.h"
#include "fleet/job_events.h"
#include "fleet/plan.h"
#include "fleet/rollout_row.h"

// The form's names of the fields: 别名, 设备IP, 服务端口, 子网掩码, 网关, 工作模式, 目标IP, 目标端口.
const char* FieldWords(ConfigField field);
// A field's value as the form shows it: the work mode by the name its box lists, the rest as text.
std::string FieldValueWords(const ConfigBlock& block, ConfigField field);

std::string Ipv4ProblemWords(const std::string& text, const Ipv4Problem& problem);
std::string FieldProblemWords(const FieldProblem& problem);
// A guard rail's objection, for the row it concerns.
std::string ConfigProblemWords(const ConfigProblem& problem);
// A problem of a plan file, with its line.
std::string PlanProblemWords(const PlanProblem& problem);
// Two rows of one batch that assign the same address: the objection, for the row that clashes.
std::string AddressTwiceWords(const Ipv4Address& ip, const MacAddress& other);

// Why a new password and its confirmation cannot be used: 两次输入的密码不相同！ or 密码长度不能超过15！
// (the main window says the same).
const char* NewPasswordWords(NewPasswordCheck check);

// What came of a command: 成功, 设备拒绝，可能密码错误, 回复无法验证，可能密码错误, 无应答, 无法发送.
const char* OutcomeWords(CommandOutcome outcome);
// A step by its name: 读取, 写入配置, 写入URI, 设置密码, 写入文件, 重启.
const char* StepWords(FleetStep step);

// "状态" while a row's job is queued (step NONE, no blocks) or runs: 等待, 读取中, 写入配置, 写入URI,
// 设置密码, "写入文件 37%" (done of total blocks, rounded down), 重启中.
std::string RunningStatus(FleetStep step, int done, int total);

// How far a batch went before its rows were told.
enum class BatchStage {
  PREVIEW,  // read and checked, nothing to write
  REFUSED,  // read and checked; the checks (or a stop) held the batch back before anything was written
  WRITTEN,  // read, checked and written
};
// The stage of a batch that ended `end`.
BatchStage StageOf(RolloutEnd end);

// A row's verdict in the window's words: the results file's word, and why when not well.
struct VerdictWords {
  enum Kind { DONE, READY, FAILED, NOT_STARTED, INTERRUPTED } kind = NOT_STARTED;
  std::string reason;          // FAILED: why
  double reboot_seconds = -1;  // DONE: how long a rebooted device did not answer; -1 without a reboot
};
// reboot_timeout_ms: how long a rebooted device was waited for. A row read and not written is
// 就绪 after a preview, and was not started otherwise.
VerdictWords WordsOf(const RowVerdict& verdict, const RolloutRow& row, BatchStage stage, int reboot_timeout_ms);
// "完成", "完成（重启 3.0 秒）", "就绪", "失败：<reason>", "未开始", "已中断".
std::string EndStatus(const VerdictWords& words);
// The result column of the results file: 完成, 就绪, 失败, 未开始, 已中断.
const char* EndWord(VerdictWords::Kind kind);

// "状态" once a row's device was read: "已读取", or why not.
std::string AfterReadStatus(const RolloutRow& row);
// Why no row that writes files can go: the page and the message table do not fit the flash
// (PAGE_IMAGE_TOO_LARGE), or there is no page (PAGE_IMAGE_NO_PAGE).
std::string PageImageWords(int page_image_result);

// "计划" before the devices are read: the values the row sets and the steps that follow, or "无".
std::string PlannedWords(const PlanRow& row);
// "计划" once its device was read, in the words of the dry run: each differing field from and to,
// "无变化", then the steps ("然后 写入文件、重启"), then the guard rails' objections.
std::string DifferenceWords(const RolloutRow& row);

// The rows of a batch, each counted for what it is.
struct BatchCounts {
  std::size_t waiting = 0;      // 等待: its job has not begun
  std::size_t running = 0;      // 进行中
  std::size_t done = 0;         // 完成
  std::size_t failed = 0;       // 失败
  std::size_t not_started = 0;  // 未开始: nothing of it was sent
  std::size_t interrupted = 0;  // 已中断: the stop cut it short
  // A row that ended: counted by its end.
  void Add(VerdictWords::Kind kind);
};
// "N 台设备：X 完成，Y 失败", then those of 进行中, 等待, 已中断 and 未开始 that are not none, and
// "（已停止）" after a stop: "50 台设备：0 完成，0 失败，8 已中断，42 未开始（已停止）".
std::string SummaryWords(std::size_t devices, const BatchCounts& counts, bool stopped = false);
// After a preview: "预览 N 台设备：X 就绪，Y 失败；未写入任何设备".
std::string PreviewSummaryWords(std::size_t devices, std::size_t ready, std::size_t failed);
// When the checks (or a stop during the reads) held the batch back before anything was written.
std::string RefusedSummaryWords(std::size_t devices, std::size_t with_problems, bool stopped);
// After "导出计划…": the devices whose configuration went into the plan, those that could not be read,
// and those whose alias is no text (its cell left empty).
std::string PlanExportSummaryWords(std::size_t exported, std::size_t unread, std::size_t aliases_left_out);
// "导入计划…" of a plan with passwords that other users can read (its permission bits `mode`); path:
// as the file chooser shows it.
std::string ReadablePlanWords(const std::string& path, unsigned mode);
// After "导入计划…": its devices, and those of them the table lacks.
std::string ImportSummaryWords(std::size_t devices, std::size_t not_listed);

// A time as a clock shows one: "0:07", "12:34", "1:02:03".
std::string DurationWords(double seconds);
// How far a batch is, beside its progress bar.
struct BatchProgress {
  bool reading = false;    // its reads (else its writes)
  bool ended = false;
  bool stopped = false;
  std::size_t done = 0;    // rows that ended (reading: rows read, or found unreadable)
  std::size_t total = 0;
  double elapsed_s = 0;    // since it began; once ended, its whole time
  double left_s = -1;      // the time left as far as it can be told, -1 when it cannot
};
// "读取 12/120 台，已用 0:03", "已处理 16/120 台，剩余约 1:23，已用 0:45", "120 台，用时 2:03", after a
// stop "已停止：56/120 台，用时 0:40".
std::string ProgressWords(const BatchProgress& progress);

// One row of the results file.
struct BatchResult {
  std::string mac;
  std::string alias;   // the device's as far as known: the one written, else the one it reported
  std::string ip;      // where the device answers now
  std::string result;  // EndWord
  std::string done;    // the steps done: "写入配置、写入文件、重启"
  std::string message;
  double seconds = 0;
  std::time_t ended = 0;  // when its row ended
};
// The steps done, joined by "、".
std::string DoneWords(const std::vector<FleetStep>& steps);
// The results as CSV for the customer's records: UTF-8 with a byte-order mark, a header row
// "mac,alias,ip,result,done,message,seconds,time", then one row per device, lines ending in CRLF,
// cells as CsvCell writes them (a text a spreadsheet would run as a formula is guarded), seconds with
// one decimal, the time as the machine's local "YYYY-MM-DD HH:MM:SS". An alias that is not text
// (bytes a device sent that are not GB18030) is written as \xHH.
std::string ResultsCsv(const std::vector<BatchResult>& results);
