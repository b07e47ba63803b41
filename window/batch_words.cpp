// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/batch_words.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/csv_text.h"
#include "base/printable_text.h"
#include "config/form_defaults.h"
#include "config/page_file.h"
#include "device/command_session.h"

namespace {

std::string OnLine(int line) { return line > 0 ? "第 " + std::to_string(line) + " 行：" : std::string(); }

// A cell of a user's file or a device's text, quoted: nothing in it is hidden or reorders the line.
std::string Quoted(const std::string& text) { return "“" + PrintableText(text) + "”"; }

std::string Subnet(const ConfigProblem& problem) {
  return Ipv4Text(problem.network) + "/" + std::to_string(problem.prefix);
}

// The separator goes in front of an item only once the text has something in it, so there is none
// at the start or the end, and an empty list gives an empty text. Callers use that to nest lists:
// "、" between steps, "；" between the larger parts.
std::string JoinedWith(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// Keeps the order of the steps and drops nothing. REBOOT and REBOOTING share one word, so a list
// holding both would show it twice.
std::vector<std::string> StepsWords(const std::vector<FleetStep>& steps) {
  std::vector<std::string> words;
  for (FleetStep step : steps) words.emplace_back(StepWords(step));
  return words;
}

// One decimal, without the unit: 12.34 becomes "12.3". A negative number is printed as it is, so a
// caller for whom it means "no time" has to test first, as EndStatus does.
std::string SecondsWords(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// The reason a step failed, named by its step.
std::string StepFailure(FleetStep step, CommandOutcome outcome) {
  return std::string(StepWords(step)) + "：" + OutcomeWords(outcome);
}

// Names each field whose value read back is not the one written, with both values, so that the
// user sees what the device kept. A port written as 8080 and read as 80 gives "服务端口 写入 8080，读出
// 80".
std::string ReadBackDiffers(const RolloutRow& row) {
  std::vector<std::string> fields;
  for (ConfigField field : row.config.differing) {
    // The written value comes from row.after and the other from the block read back. Both pass
    // through PrintableText, since an alias may hold characters that would hide or reorder part of
    // the line.
    fields.push_back(std::string(FieldWords(field)) + " 写入 " + PrintableText(FieldValueWords(row.after, field)) +
                     "，读出 " + PrintableText(FieldValueWords(row.config.readback, field)));
  }
  return "回读不符：" + JoinedWith(fields, "；");
}

std::string NotBack(const RolloutRow& row, int reboot_timeout_ms) {
  char timeout[32];
  // %g drops trailing zeros, so 60000 ms reads "60" and 1500 ms reads "1.5". Dividing by 1000.0
  // rather than 1000 keeps the fraction.
  std::snprintf(timeout, sizeof timeout, "%g", reboot_timeout_ms / 1000.0);
  std::string text = std::string("重启后 ") + timeout + " 秒内未再应答";
  if (row.reboot.seen) text += "（它在 " + row.reboot.ip + " 应答）";
  return text;
}

// A reboot sent without an acknowledgement may have taken place: what its device did since.
std::string PossiblyRebooted(const RolloutRow& row, int reboot_timeout_ms) {
  // The text begins with "；" because FailureWords appends it to the step's own failure. The order
  // of the tests matters: an answer comes first, then a wait that was stopped, then a sighting at
  // reboot.ip, and only when none of these holds is the timeout named.
  const RebootResult& reboot = row.reboot;
  if (reboot.back == AwaitEnd::ANSWERED) return "；设备仍可能已重启：" + SecondsWords(reboot.gone_seconds) + " 秒后再次应答";
  if (reboot.back == AwaitEnd::STOPPED) return "；设备仍可能已重启（等待已中断）";
  if (reboot.seen) return "；设备仍可能已重启：它在 " + reboot.ip + " 应答";
  char timeout[32];
  std::snprintf(timeout, sizeof timeout, "%g", reboot_timeout_ms / 1000.0);
  return std::string("；设备仍可能已重启，") + timeout + " 秒内未再应答";
}

// Why a step of a row did not succeed.
std::string FailureWords(const RowVerdict& verdict, const RolloutRow& row, int reboot_timeout_ms) {
  using Failure = RowVerdict::Failure;
  // The failure picks the sentence, while the step and the outcome only fill it in. Without a
  // default label, a compiler that checks switches over enums can point out a Failure added later
  // and not handled here.
  switch (verdict.failure) {
    case Failure::COMMAND:
      return StepFailure(verdict.step, verdict.outcome) +
             (verdict.possibly_rebooted ? PossiblyRebooted(row, reboot_timeout_ms) : std::string());
    case Failure::READ_BACK: return std::string("回读：") + OutcomeWords(verdict.outcome);
    case Failure::READ_BACK_DIFFERS: return ReadBackDiffers(row);
    case Failure::PROOF: return std::string("用新密码读取：") + OutcomeWords(verdict.outcome);
    case Failure::NEW_PASSWORD_NOT_TAKEN: return "设备确认了新密码，但不接受用新密码读取";
    // The outcome is fixed here instead of taken from the verdict: blocks the device refused read
    // the same as a refused file command.
    case Failure::BLOCKS_REFUSED: return StepFailure(FleetStep::WRITE_FILES, CommandOutcome::REFUSED);
    case Failure::WENT_SILENT:
      // Tells how far the write came before the silence, for example "在 37/120 块后停止应答".
      return "写入文件：设备在 " + std::to_string(row.files.done) + "/" + std::to_string(row.files.total) + " 块后停止应答";
    case Failure::NOT_BACK: return NotBack(row, reboot_timeout_ms);
    case Failure::NONE: break;
  }
  // Reached with Failure::NONE: the bare name of the step is all there is to tell.
  return StepWords(verdict.step);
}

// Why a step did not go ahead.
std::string HeldWords(const RolloutRow& row) {
  // Each of these rows had something held back, so the words say what was not sent and why. For an
  // address still in use, row.after gives the address this row was to take and row.holder the
  // device that has it.
  switch (row.held) {
    case RolloutRow::Held::ADDRESS_STILL_HELD:
      return "IP " + Ipv4Text(row.after.device_ip) + " 仍被 " + MacText(row.holder) + " 使用，未见它移到新地址";
    case RolloutRow::Held::REBOOTS_STOPPED: return "之前重启的设备未恢复应答，未发送重启";
    case RolloutRow::Held::ALL_DOWN: return "同时重启的设备都未恢复应答，未发送重启";
    case RolloutRow::Held::NOT_RECORDED: return "无法记录到设备历史，未发送";
    case RolloutRow::Held::NONE: break;
  }
  return std::string();
}

std::string RefusalWords(const RowVerdict& verdict, const RolloutRow& row) {
  // The two refusals that are not configuration problems have their own data in the row: the twin
  // that got the same address, or the result of building the page image. The others are told from
  // row.problems.
  switch (verdict.refusal) {
    case RowVerdict::Refusal::ADDRESS_TWICE: return AddressTwiceWords(row.twice_ip, row.twin);
    case RowVerdict::Refusal::NO_IMAGE: return PageImageWords(row.image_result);
    case RowVerdict::Refusal::PROBLEMS:
    case RowVerdict::Refusal::NONE: break;
  }
  // Only the first problem is put into words, with a note when there are more, to keep the status
  // short; DifferenceWords lists them all. The first element is read without a test, so a row that
  // gets here must hold at least one problem.
  return ConfigProblemWords(row.problems[0]) + (row.problems.size() > 1 ? "（还有其他问题）" : "");
}

// The one way a reason gets into the words. EndStatus shows the reason for FAILED alone, so the
// other ends are made by EndOf without one.
VerdictWords Failed(std::string reason) {
  VerdictWords words;
  words.kind = VerdictWords::FAILED;
  words.reason = std::move(reason);
  return words;
}

VerdictWords EndOf(VerdictWords::Kind kind) {
  VerdictWords words;
  words.kind = kind;
  return words;
}

}  // namespace

// Returns an empty text and not null for a value outside the enum, because callers build a
// std::string straight from the result.
const char* FieldWords(ConfigField field) {
  switch (field) {
    case ConfigField::ALIAS: return "别名";
    case ConfigField::IP: return "设备IP";
    case ConfigField::PORT: return "服务端口";
    case ConfigField::MASK: return "子网掩码";
    case ConfigField::GATEWAY: return "网关";
    case ConfigField::MODE: return "工作模式";
    case ConfigField::TARGET_IP: return "目标IP";
    case ConfigField::TARGET_PORT: return "目标端口";
  }
  return "";
}

std::string FieldValueWords(const ConfigBlock& block, ConfigField field) {
  if (field != ConfigField::MODE) return FieldText(block, field);
  // The comparison guards the lookup: only a mode below NAMED_MODES indexes the table of names. A
  // device may report any other number, which is then shown as that number.
  return block.work_mode < NAMED_MODES ? WORK_MODE_ITEMS[block.work_mode] : std::to_string(block.work_mode);
}

std::string Ipv4ProblemWords(const std::string& text, const Ipv4Problem& problem) {
  if (problem.octet_too_large) {
    return Quoted(text) + "：第 " + std::to_string(problem.octet) + " 段（" + std::to_string(problem.value) +
           "）大于 255";
  }
  return Quoted(text) + " 不是 IPv4 地址（四个 0 到 255 的数字，用点隔开）";
}

std::string FieldProblemWords(const FieldProblem& problem) {
  const std::string name = FieldWords(problem.field);
  switch (problem.kind) {
    case FieldProblem::NOT_TEXT:
      return "别名不是有效的 UTF-8 文字";
    case FieldProblem::NOT_DEVICE_TEXT:
      return "别名 " + Quoted(problem.value) + " 含有设备编码（GB18030）无法表示的字符";
    case FieldProblem::ALIAS_TOO_LONG:
      // The length that counts is the one in GB18030, not in the UTF-8 the user typed. Common
      // Chinese characters take two bytes there and three in UTF-8, so twelve of them count as 24
      // bytes, not 36.
      return "别名 " + Quoted(problem.value) + " 在设备编码（GB18030）中占 " + std::to_string(problem.bytes) +
             " 字节，最多 " + std::to_string(CONFIG_ALIAS_BYTES) + " 字节";
    case FieldProblem::NOT_AN_ADDRESS:
      return name + "：" + Ipv4ProblemWords(problem.value, problem.address);
    case FieldProblem::NOT_A_PORT:
      return name + " " + Quoted(problem.value) + "：端口是 0 到 65535 的数字";
    case FieldProblem::NOT_A_MODE:
      return "工作模式 " + Quoted(problem.value) +
             "：应为 tcp-server、tcp-client、http-server、http-client 或 0 到 255 的数字";
  }
  return name;
}

namespace {

// What a range is, after "是".
const char* RangeWords(AddressRange range) {
  switch (range) {
    case AddressRange::THIS_NETWORK:
      return "“本网络”地址（0.0.0.0/8）";
    case AddressRange::LOOPBACK:
      return "环回地址（127.0.0.0/8）";
    case AddressRange::MULTICAST:
      return "组播地址（224.0.0.0/4）";
    case AddressRange::RESERVED:
      return "保留地址（240.0.0.0/4）";
    case AddressRange::BROADCAST:
      return "广播地址";
    case AddressRange::NONE:
      break;
  }
  // The words for NONE, also returned for a value outside the enum, so that the sentence built
  // around them stays whole.
  return "可用地址";
}

}  // namespace

std::string ConfigProblemWords(const ConfigProblem& problem) {
  switch (problem.kind) {
    case ConfigProblem::IP_UNUSABLE:
      return "IP " + Ipv4Text(problem.ip) + " 是" + RangeWords(problem.range) + "，设备不能使用";
    case ConfigProblem::MASK_EMPTY:
      return "子网掩码 0.0.0.0 会把所有地址都算作设备自己的网络";
    case ConfigProblem::GATEWAY_UNUSABLE:
      return "网关 " + Ipv4Text(problem.gateway) + " 是" + RangeWords(problem.range);
    case ConfigProblem::GATEWAY_NETWORK:
      return "网关 " + Ipv4Text(problem.gateway) + " 是 " + Subnet(problem) + " 的网络地址";
    case ConfigProblem::GATEWAY_BROADCAST:
      return "网关 " + Ipv4Text(problem.gateway) + " 是 " + Subnet(problem) + " 的广播地址";
    case ConfigProblem::GATEWAY_IS_DEVICE:
      return "网关 " + Ipv4Text(problem.gateway) + " 是设备自己的地址";
    case ConfigProblem::TARGET_UNUSABLE:
      return "目标 IP " + Ipv4Text(problem.target) + " 是" + RangeWords(problem.range) + "（0.0.0.0 表示没有目标）";
    case ConfigProblem::MASK_NOT_CONTIGUOUS:
      return "子网掩码 " + Ipv4Text(problem.mask) + " 不连续（1 必须都在 0 之前）";
    case ConfigProblem::NETWORK_ADDRESS:
      return "IP " + Ipv4Text(problem.ip) + " 是 " + Subnet(problem) + " 的网络地址";
    case ConfigProblem::BROADCAST_ADDRESS:
      return "IP " + Ipv4Text(problem.ip) + " 是 " + Subnet(problem) + " 的广播地址";
    case ConfigProblem::GATEWAY_OUTSIDE:
      return "网关 " + Ipv4Text(problem.gateway) + " 不在设备的子网 " + Subnet(problem) + " 内";
    case ConfigProblem::ADDRESS_TAKEN:
      return "IP " + Ipv4Text(problem.ip) + " 已被 " + MacText(problem.other) + " 使用";
  }
  return std::string();
}

std::string AddressTwiceWords(const Ipv4Address& ip, const MacAddress& other) {
  return "IP " + Ipv4Text(ip) + " 也分配给了 " + MacText(other);
}

std::string PlanProblemWords(const PlanProblem& problem) {
  // Made once for all the messages below. Those about the whole file, such as an empty plan or one
  // with a header only, leave it out.
  const std::string at = OnLine(problem.line);
  switch (problem.kind) {
    case PlanProblem::NOT_CSV:
      switch (problem.csv.kind) {
        case CsvProblem::NO_MEMORY:
          return "内存不足";
        case CsvProblem::MALFORMED:
          return at + "引号未闭合，或闭合的引号后还有文字";
        case CsvProblem::UNCLOSED:
          return at + "带引号的单元格没有闭合";
      }
      // A CSV problem of no kind listed above leaves the outer switch too and ends at the last
      // return, with the line alone.
      break;
    case PlanProblem::EMPTY:
      return "计划是空的：需要一行含 mac 列的标题";
    case PlanProblem::UNKNOWN_COLUMN:
      return at + "未知的列 " + Quoted(problem.name) +
             "（可用的列：mac, password, alias, ip, port, mask, gateway, mode, target-ip, target-port, uri, "
             "new-password, write-files, reboot）";
    case PlanProblem::COLUMN_TWICE:
      return at + "列 " + Quoted(problem.name) + " 出现了两次";
    case PlanProblem::SAME_COLUMN:
      return at + "列 " + Quoted(problem.other_name) + " 和 " + Quoted(problem.name) + " 是同一列，请只保留一个";
    case PlanProblem::NO_MAC_COLUMN:
      return at + "标题行没有 mac 列";
    case PlanProblem::CELL_COUNT:
      return at + "有 " + std::to_string(problem.count) + " 个单元格，标题行有 " + std::to_string(problem.expected) +
             " 个";
    case PlanProblem::NOT_A_MAC:
      return at + Quoted(problem.cell) + " 不是 MAC 地址（如 02:77:00:00:00:01、02-77-00-00-00-01 或 027700000001）";
    case PlanProblem::PASSWORD_NOT_TEXT:
      // The messages about passwords name the column and at most a length, never the cell, so that
      // no password appears in a message box. Keep it so when adding one.
      return at + problem.name +
             (problem.text == SecretTextProblem::NUL_BYTE ? " 含有 NUL 字节，设备只会收到它之前的部分"
                                                          : " 不是 UTF-8 文字");
    case PlanProblem::BAD_FIELD:
      return at + FieldProblemWords(problem.field);
    case PlanProblem::URI_TOO_LONG:
      return at + "URI 占 " + std::to_string(problem.count) + " 字节，最多 " + std::to_string(DEVICE_TEXT_MAX_BYTES) +
             " 字节";
    case PlanProblem::URI_NOT_TEXT:
      return at + "uri" +
             (problem.text == SecretTextProblem::NUL_BYTE ? " 含有 NUL 字节，设备只会收到它之前的部分"
                                                          : " 不是 UTF-8 文字");
    case PlanProblem::NEW_PASSWORD_TOO_LONG:
      return at + "new-password：设备密码最多 " + std::to_string(NEW_PASSWORD_MAX_BYTES) + " 字节";
    case PlanProblem::PASSWORD_TOO_LONG:
      return at + problem.name + "：" + std::to_string(problem.count) + " 字节，设备最多接受 " +
             std::to_string(DEVICE_TEXT_MAX_BYTES) + " 字节";
    case PlanProblem::NOT_YES:
      return at + problem.name + " " + Quoted(problem.cell) + "：请填 yes 或留空";
    case PlanProblem::MAC_TWICE:
      // problem.line is the row that repeats the device, and other_line the row that named it
      // before.
      return at + MacText(problem.mac) + " 已在第 " + std::to_string(problem.other_line) + " 行计划过";
    case PlanProblem::NO_ROWS:
      return "计划只有标题行，没有设备";
    case PlanProblem::ADDRESS_TWICE:
      return at + "IP " + Ipv4Text(problem.ip) + " 在第 " + std::to_string(problem.other_line) + " 行也被分配";
  }
  return at;
}

// Null means the password can be used. Unlike the other functions here that return a const char*,
// this one must be tested before a std::string is made of its result.
const char* NewPasswordWords(NewPasswordCheck check) {
  switch (check) {
    case NewPasswordCheck::MISMATCH:
      return "两次输入的密码不相同！";
    case NewPasswordCheck::TOO_LONG:
      // The 15 is part of the text and does not follow NEW_PASSWORD_MAX_BYTES, which the plan
      // file's message prints.
      return "密码长度不能超过15！";
    case NewPasswordCheck::OK:
      break;
  }
  return nullptr;
}

// The three kinds of success read alike, because the step named beside them already says what
// succeeded. REFUSED and BAD_REPLY both mention the password as a possible cause only, while
// NO_REPLY and NOT_SENT say nothing of it.
const char* OutcomeWords(CommandOutcome outcome) {
  switch (outcome) {
    case CommandOutcome::ACCEPTED:
    case CommandOutcome::CONFIG_RECEIVED:
    case CommandOutcome::PASSWORD_CHANGED:
      return "成功";
    case CommandOutcome::REFUSED:
      return "设备拒绝，可能密码错误";
    case CommandOutcome::BAD_REPLY:
      return "回复无法验证，可能密码错误";
    case CommandOutcome::NO_REPLY:
      return "无应答";
    case CommandOutcome::NOT_SENT:
      return "无法发送";
  }
  return "";
}

const char* StepWords(FleetStep step) {
  switch (step) {
    case FleetStep::NONE: return "";
    case FleetStep::READ: return "读取";
    case FleetStep::CONFIG: return "写入配置";
    case FleetStep::URI: return "写入URI";
    case FleetStep::NEW_PASSWORD: return "设置密码";
    case FleetStep::WRITE_FILES: return "写入文件";
    case FleetStep::REBOOT:
    case FleetStep::REBOOTING: return "重启";
  }
  return "";
}

// done and total matter only while files are written; the other steps ignore them. NONE reads as
// waiting here, where StepWords would give an empty text.
std::string RunningStatus(FleetStep step, int done, int total) {
  switch (step) {
    case FleetStep::NONE: return "等待";
    case FleetStep::READ: return "读取中";
    case FleetStep::REBOOT:
    case FleetStep::REBOOTING: return "重启中";
    case FleetStep::WRITE_FILES: {
      // A total of 0 gives 0% and avoids a division by zero. Multiplying before dividing keeps the
      // fraction until the end, which is then cut off, not rounded: 37 of 120 shows 30%, 119 of
      // 120 shows 99%, and 100% appears only when every block is done.
      const long percent = total > 0 ? static_cast<long>(done) * 100 / total : 0;
      return "写入文件 " + std::to_string(percent) + "%";
    }
    // CONFIG, URI and NEW_PASSWORD have no progress of their own, so the name of the step serves
    // as the status.
    default: return StepWords(step);
  }
}

// The stage decides how WordsOf reads a READY row, so an end that is a mere look must map to
// PREVIEW. A rollout still under way counts as WRITTEN.
BatchStage StageOf(RolloutEnd end) {
  switch (end) {
    case RolloutEnd::READ:
    case RolloutEnd::PREVIEWED: return BatchStage::PREVIEW;
    case RolloutEnd::REFUSED:
    case RolloutEnd::STOPPED: return BatchStage::REFUSED;
    case RolloutEnd::UNDER_WAY:
    case RolloutEnd::WRITTEN: break;
  }
  return BatchStage::WRITTEN;
}

// Brings the many verdicts down to the five ends a row can show. The row supplies the details a
// reason needs, and the timeout serves only the sentences about reboots.
VerdictWords WordsOf(const RowVerdict& verdict, const RolloutRow& row, BatchStage stage, int reboot_timeout_ms) {
  using Kind = RowVerdict::Kind;
  switch (verdict.kind) {
    case Kind::DONE: {
      VerdictWords words = EndOf(VerdictWords::DONE);
      // Passed on unchanged, negative included; EndStatus then leaves the time out.
      words.reboot_seconds = verdict.reboot_seconds;
      return words;
    }
    // In a preview, ready is the good end. In any other stage the row passed the checks but was
    // not written, so it is told as not started.
    case Kind::READY: return EndOf(stage == BatchStage::PREVIEW ? VerdictWords::READY : VerdictWords::NOT_STARTED);
    case Kind::NOT_FOUND: return Failed("未找到：设备不在列表中");
    // Nothing was sent to a device behind a shared MAC.
    case Kind::SHARED_MAC:
    case Kind::NOT_STARTED: return EndOf(VerdictWords::NOT_STARTED);
    case Kind::REFUSED: return Failed(RefusalWords(verdict, row));
    // A wrong password is told like any other failure: its words come from the verdict's failure
    // and outcome, not from this kind.
    case Kind::WRONG_PASSWORD:
    case Kind::FAILED: return Failed(FailureWords(verdict, row, reboot_timeout_ms));
    case Kind::INTERRUPTED: return EndOf(VerdictWords::INTERRUPTED);
    case Kind::HELD: return Failed(HeldWords(row));
  }
  return EndOf(VerdictWords::NOT_STARTED);
}

std::string EndStatus(const VerdictWords& words) {
  switch (words.kind) {
    case VerdictWords::DONE:
      // Zero or more is a measured time: 23.4 gives "完成（重启 23.4 秒）". A negative value gives the
      // plain word.
      return words.reboot_seconds >= 0 ? "完成（重启 " + SecondsWords(words.reboot_seconds) + " 秒）" : "完成";
    case VerdictWords::READY:
      return "就绪";
    case VerdictWords::FAILED:
      return "失败：" + words.reason;
    case VerdictWords::NOT_STARTED:
      return "未开始";
    case VerdictWords::INTERRUPTED:
      return "已中断";
  }
  return std::string();
}

// The end without its reason or reboot time, for places that need one fixed word per kind. Its
// words match those EndStatus begins with, so change both together.
const char* EndWord(VerdictWords::Kind kind) {
  switch (kind) {
    case VerdictWords::DONE: return "完成";
    case VerdictWords::READY: return "就绪";
    case VerdictWords::FAILED: return "失败";
    case VerdictWords::NOT_STARTED: return "未开始";
    case VerdictWords::INTERRUPTED: return "已中断";
  }
  return "";
}

// Describes what the choices ask for before anything is read, so it can name new values only;
// DifferenceWords shows old and new once the device was read. A new port 8080 gives "服务端口 → 8080",
// with the steps after it; a row that asks for nothing gives "无".
std::string PlannedWords(const PlanRow& row) {
  std::vector<std::string> parts;
  for (const FieldChange& change : row.changes) {
    // The change is applied to a blank block so that its value can be formatted by the same
    // function as a device's own. Only the changed field is read from the block; the zeros in the
    // others are never shown.
    ConfigBlock block{};
    ApplyChange(change, block);
    const std::string value = FieldValueWords(block, change.field);
    parts.push_back(std::string(FieldWords(change.field)) + " → " +
                    (change.field == ConfigField::ALIAS ? Quoted(value) : value));
  }
  const std::vector<std::string> steps = StepsWords(PlannedSteps(row));
  if (!steps.empty()) parts.push_back(JoinedWith(steps, "、"));
  return parts.empty() ? "无" : JoinedWith(parts, "；");
}

std::string DifferenceWords(const RolloutRow& row) {
  std::vector<std::string> parts;
  // Compares what the device holds with what it would hold, so a planned value that it already has
  // does not appear as a change.
  for (ConfigField field : DifferingFields(row.before, row.after)) {
    const std::string from = FieldValueWords(row.before, field);
    const std::string to = FieldValueWords(row.after, field);
    const bool quoted = field == ConfigField::ALIAS;
    parts.push_back(std::string(FieldWords(field)) + " " + (quoted ? Quoted(from) : from) + " → " +
                    (quoted ? Quoted(to) : to));
  }
  // Must come before the steps are added: it speaks of the fields alone, and a row may change no
  // field and still write files or reboot.
  if (parts.empty()) parts.emplace_back("无变化");
  // row.plan is followed without a test and must point to the row's plan.
  const std::vector<std::string> steps = StepsWords(PlannedSteps(*row.plan));
  if (!steps.empty()) parts.push_back("然后 " + JoinedWith(steps, "、"));
  for (const ConfigProblem& problem : row.problems) parts.push_back("问题：" + ConfigProblemWords(problem));
  return JoinedWith(parts, "；");
}

std::string AfterReadStatus(const RolloutRow& row) {
  // A row that could not be read is worded as a preview would end it. The timeout of 0 is a
  // filler: it is used only in sentences about a reboot, and a preview sends none.
  return row.was_read() ? "已读取"
                        : EndStatus(WordsOf(VerdictOf(row, RolloutEnd::PREVIEWED, false), row, BatchStage::PREVIEW, 0));
}

std::string PageImageWords(int page_image_result) {
  // Only the size has words of its own; every other result is told as a failure to read
  // index.html.
  return page_image_result == PAGE_IMAGE_TOO_LARGE ? "文件超出闪存大小" : "读取 index.html 失败";
}

// Each kind adds to exactly one count. running and waiting are not touched, as they describe rows
// that have no end yet.
void BatchCounts::Add(VerdictWords::Kind kind) {
  switch (kind) {
    case VerdictWords::DONE: ++done; break;
    case VerdictWords::FAILED: ++failed; break;
    case VerdictWords::INTERRUPTED: ++interrupted; break;
    // A row ready and not written was not started.
    case VerdictWords::READY:
    case VerdictWords::NOT_STARTED: ++not_started; break;
  }
}

std::string SummaryWords(std::size_t devices, const BatchCounts& counts, bool stopped) {
  std::string text = std::to_string(devices) + " 台设备：" + std::to_string(counts.done) + " 完成，" +
                     std::to_string(counts.failed) + " 失败";
  // The order here is the order in the line, and each word brings its own leading space. Done and
  // failed are always shown, these only when not 0: 10 devices with 7 done, 1 failed and 2
  // interrupted, stopped, give "10 台设备：7 完成，1 失败，2 已中断（已停止）".
  const std::pair<std::size_t, const char*> others[] = {{counts.running, " 进行中"},
                                                         {counts.waiting, " 等待"},
                                                         {counts.interrupted, " 已中断"},
                                                         {counts.not_started, " 未开始"}};
  for (const auto& [count, word] : others) {
    if (count > 0) text += "，" + std::to_string(count) + word;
  }
  return text + (stopped ? "（已停止）" : "");
}

std::string PreviewSummaryWords(std::size_t devices, std::size_t ready, std::size_t failed) {
  return "预览 " + std::to_string(devices) + " 台设备：" + std::to_string(ready) + " 就绪，" + std::to_string(failed) +
         " 失败；未写入任何设备";
}

std::string RefusedSummaryWords(std::size_t devices, std::size_t with_problems, bool stopped) {
  // A stop takes precedence over the problems found, whose count is then not shown.
  if (stopped) return std::to_string(devices) + " 台设备：已停止，未写入任何设备";
  return "检查未通过：" + std::to_string(devices) + " 台设备中 " + std::to_string(with_problems) +
         " 台有问题，未写入任何设备";
}

std::string PlanExportSummaryWords(std::size_t exported, std::size_t unread, std::size_t aliases_left_out) {
  std::string text = "已导出 " + std::to_string(exported) + " 台设备的计划";
  if (unread > 0) text += "，" + std::to_string(unread) + " 台读取失败未导出";
  if (aliases_left_out > 0) text += "，" + std::to_string(aliases_left_out) + " 台的别名不是文字，其单元格留空";
  return text;
}

std::string ReadablePlanWords(const std::string& path, unsigned mode) {
  char octal[8];
  // The mask keeps the permission bits and drops the file type that a stat mode carries: 0100644
  // becomes "0644". At most four octal digits remain, which fit the buffer.
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777u);
  return std::string("计划文件含有密码，其他用户可以读取（权限 ") + octal + "）：" + path + "；chmod 600 后只有你能读取";
}

std::string ImportSummaryWords(std::size_t devices, std::size_t not_listed) {
  std::string text = "已导入计划：" + std::to_string(devices) + " 台设备";
  if (not_listed > 0) text += "，其中 " + std::to_string(not_listed) + " 台不在列表中";
  return text;
}

std::string DurationWords(double seconds) {
  // Rounded to whole seconds before it is split, so 59.6 gives "1:00" and not "0:60". A negative
  // time or NaN fails the comparison and gives "0:00".
  const long whole = seconds > 0 ? std::lround(seconds) : 0;
  char text[32];
  if (whole >= 3600) {
    // Hours appear only from 3600 seconds on: 3725 gives "1:02:05", while 65 gives "1:05".
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

std::string ProgressWords(const BatchProgress& progress) {
  const std::string count = std::to_string(progress.done) + "/" + std::to_string(progress.total) + " 台";
  // An ended batch shows no time left. If it was stopped, the count tells how far it came;
  // otherwise the total is enough.
  if (progress.ended) {
    const std::string took = "用时 " + DurationWords(progress.elapsed_s);
    if (progress.stopped) return "已停止：" + count + "，" + took;
    return std::to_string(progress.total) + " 台，" + took;
  }
  std::string text = (progress.reading ? "读取 " : "已处理 ") + count;
  // A negative left_s means there is no estimate yet, and that part is left out. With one, the
  // line reads "已处理 12/40 台，剩余约 1:10，已用 0:30".
  if (progress.left_s >= 0) text += "，剩余约 " + DurationWords(progress.left_s);
  return text + "，已用 " + DurationWords(progress.elapsed_s);
}

std::string DoneWords(const std::vector<FleetStep>& steps) { return JoinedWith(StepsWords(steps), "、"); }

namespace {

std::string LocalTimeWords(std::time_t at) {
  // 0 stands for a row without an end time; it gives an empty cell instead of a date in 1970.
  if (at == 0) return std::string();
  struct tm local {};
  localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

// The byte order mark lets spreadsheet programs recognise UTF-8, without which the Chinese text
// may be garbled; it must stay the very first bytes. No results give the header alone.
std::string ResultsCsv(const std::vector<BatchResult>& results) {
  std::string csv = std::string(UTF8_BYTE_ORDER_MARK) +
                    CsvLine({"mac", "alias", "ip", "result", "done", "message", "seconds", "time"}, "\r\n");
  for (const BatchResult& result : results) {
    // The cells must stay in the order of the header above, since nothing else ties a value to its
    // column.
    csv += CsvLine({result.mac, result.alias, result.ip, result.result, result.done, result.message,
                    SecondsWords(result.seconds), LocalTimeWords(result.ended)},
                   "\r\n");
  }
  return csv;
}
