// SPDX-License-Identifier: GPL-3.0-or-later
// The batch window's words for the fleet's typed results: every kind of plan problem and guard rail,
// how each way a row can end reads in "状态", the "计划" column before and after a read, the summary
// and the results file. Plain functions, no display.
#include "window/batch_words.h"

#include "config/page_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

// The two differ only in the last byte, so an expected text ends the address in 01 or 02. MAC1 is
// the row's own device in the fixture below, and MAC2 is mostly the other party that a message
// names. The leading 0x02 marks a locally administered address.
const MacAddress MAC1{0x02, 0x77, 0, 0, 0, 0x01};
const MacAddress MAC2{0x02, 0x77, 0, 0, 0, 0x02};

PlanProblem Problem(PlanProblem::Kind kind, int line) {
  PlanProblem problem;
  problem.kind = kind;
  problem.line = line;
  return problem;
}

TEST(BatchWords, EveryPlanProblemInChineseWithItsLine) {
  // The problem is held by value, so a case keeps its own copy and `p` can be altered and pushed
  // again without changing the cases before it.
  struct Case {
    PlanProblem problem;
    const char* words;
  };
  std::vector<Case> cases;
  PlanProblem p = Problem(PlanProblem::NOT_CSV, 4);
  p.csv.kind = CsvProblem::UNCLOSED;
  cases.push_back({p, "第 4 行：带引号的单元格没有闭合"});
  p.csv.kind = CsvProblem::MALFORMED;
  cases.push_back({p, "第 4 行：引号未闭合，或闭合的引号后还有文字"});
  cases.push_back({Problem(PlanProblem::EMPTY, 0), "计划是空的：需要一行含 mac 列的标题"});
  p = Problem(PlanProblem::UNKNOWN_COLUMN, 1);
  // The words list the usable columns in full, so a column added to or taken from that list
  // changes this expected text too.
  p.name = "colour";
  cases.push_back({p, "第 1 行：未知的列 “colour”（可用的列：mac, password, alias, ip, port, mask, gateway, mode, "
                      "target-ip, target-port, uri, new-password, write-files, reboot）"});
  p = Problem(PlanProblem::COLUMN_TWICE, 1);
  p.name = "ip";
  cases.push_back({p, "第 1 行：列 “ip” 出现了两次"});
  p = Problem(PlanProblem::SAME_COLUMN, 1);
  // The name in `other_name` is quoted first and the one in `name` second.
  p.other_name = "new-password";
  p.name = "new_password";
  cases.push_back({p, "第 1 行：列 “new-password” 和 “new_password” 是同一列，请只保留一个"});
  cases.push_back({Problem(PlanProblem::NO_MAC_COLUMN, 1), "第 1 行：标题行没有 mac 列"});
  p = Problem(PlanProblem::CELL_COUNT, 3);
  // `count` is what the row has and `expected` what the header has; swapped, the sentence would
  // still read well but be wrong.
  p.count = 3;
  p.expected = 2;
  cases.push_back({p, "第 3 行：有 3 个单元格，标题行有 2 个"});
  p = Problem(PlanProblem::NOT_A_MAC, 2);
  // The hex escape ends at '[', which is no hex digit, so the cell holds the single byte 0x1B
  // followed by "[2J". The expected words hold a visible backslash, x, 1 and b in its place.
  p.cell = "门\x1b[2J";  // a cell of the user's file, quoted without its escape sequence
  cases.push_back({p, "第 2 行：“门\\x1b[2J” 不是 MAC 地址（如 02:77:00:00:00:01、02-77-00-00-00-01 或 027700000001）"});
  p = Problem(PlanProblem::PASSWORD_NOT_TEXT, 2);
  p.name = "password";
  // One kind serves both password columns: `name` says which column is meant and `text` what is
  // wrong with its value.
  p.text = SecretTextProblem::NUL_BYTE;
  cases.push_back({p, "第 2 行：password 含有 NUL 字节，设备只会收到它之前的部分"});
  p.name = "new-password";
  p.text = SecretTextProblem::NOT_UTF8;
  cases.push_back({p, "第 2 行：new-password 不是 UTF-8 文字"});
  p = Problem(PlanProblem::BAD_FIELD, 5);
  p.field.kind = FieldProblem::NOT_A_PORT;
  p.field.field = ConfigField::TARGET_PORT;
  p.field.value = "99999";
  cases.push_back({p, "第 5 行：目标端口 “99999”：端口是 0 到 65535 的数字"});
  p.field.kind = FieldProblem::NOT_AN_ADDRESS;
  p.field.field = ConfigField::GATEWAY;
  p.field.value = "10.77.0.300";
  p.field.address.octet_too_large = true;
  p.field.address.octet = 4;
  p.field.address.value = 300;
  cases.push_back({p, "第 5 行：网关：“10.77.0.300”：第 4 段（300）大于 255"});
  p.field.kind = FieldProblem::ALIAS_TOO_LONG;
  p.field.field = ConfigField::ALIAS;
  p.field.value = "很长的别名很长的别名很长";
  // Twelve characters of two bytes each in GB18030 make 24. The count is given here and not worked
  // out from the value, so a change to the alias above needs a new number.
  p.field.bytes = 24;
  cases.push_back({p, "第 5 行：别名 “很长的别名很长的别名很长” 在设备编码（GB18030）中占 24 字节，最多 20 字节"});
  p.field.kind = FieldProblem::NOT_A_MODE;
  p.field.field = ConfigField::MODE;
  p.field.value = "udp";
  cases.push_back({p, "第 5 行：工作模式 “udp”：应为 tcp-server、tcp-client、http-server、http-client 或 0 到 255 的数字"});
  p = Problem(PlanProblem::URI_TOO_LONG, 6);
  p.count = 300;
  cases.push_back({p, "第 6 行：URI 占 300 字节，最多 255 字节"});
  p = Problem(PlanProblem::URI_NOT_TEXT, 6);
  p.text = SecretTextProblem::NUL_BYTE;
  cases.push_back({p, "第 6 行：uri 含有 NUL 字节，设备只会收到它之前的部分"});
  cases.push_back({Problem(PlanProblem::NEW_PASSWORD_TOO_LONG, 6), "第 6 行：new-password：设备密码最多 15 字节"});
  p = Problem(PlanProblem::PASSWORD_TOO_LONG, 6);
  p.name = "password";
  // This limit is 255 bytes, while the new password in the case before may have at most 15; the
  // two kinds must not share a number.
  p.count = 300;
  cases.push_back({p, "第 6 行：password：300 字节，设备最多接受 255 字节"});
  p = Problem(PlanProblem::NOT_YES, 7);
  p.name = "reboot";
  p.cell = "maybe";
  cases.push_back({p, "第 7 行：reboot “maybe”：请填 yes 或留空"});
  p = Problem(PlanProblem::MAC_TWICE, 8);
  p.mac = MAC2;
  // The problem's own line is the later row, 8, and `other_line` the earlier one, 3, that already
  // holds the address.
  p.other_line = 3;
  cases.push_back({p, "第 8 行：02:77:00:00:00:02 已在第 3 行计划过"});
  cases.push_back({Problem(PlanProblem::NO_ROWS, 0), "计划只有标题行，没有设备"});
  p = Problem(PlanProblem::ADDRESS_TWICE, 9);
  p.ip = {10, 77, 0, 9};
  p.other_line = 2;
  cases.push_back({p, "第 9 行：IP 10.77.0.9 在第 2 行也被分配"});
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every wrong sentence, with
  // its kind beside it.
  for (const Case& c : cases) {
    EXPECT_EQ(PlanProblemWords(c.problem), c.words) << c.problem.kind;
  }
}

TEST(BatchWords, EachGuardRailNamesWhatItObjectsTo) {
  ConfigProblem problem;
  problem.ip = {10, 77, 0, 255};
  problem.network = {10, 77, 0, 0};
  problem.prefix = 24;
  problem.mask = {255, 0, 255, 0};
  problem.gateway = {10, 78, 0, 1};
  problem.other = MAC2;
  const struct {
    ConfigProblem::Kind kind;
    const char* words;
  } cases[] = {
      {ConfigProblem::MASK_NOT_CONTIGUOUS, "子网掩码 255.0.255.0 不连续（1 必须都在 0 之前）"},
      {ConfigProblem::NETWORK_ADDRESS, "IP 10.77.0.255 是 10.77.0.0/24 的网络地址"},
      {ConfigProblem::BROADCAST_ADDRESS, "IP 10.77.0.255 是 10.77.0.0/24 的广播地址"},
      {ConfigProblem::GATEWAY_OUTSIDE, "网关 10.78.0.1 不在设备的子网 10.77.0.0/24 内"},
      {ConfigProblem::ADDRESS_TAKEN, "IP 10.77.0.255 已被 02:77:00:00:00:02 使用"},
      {ConfigProblem::MASK_EMPTY, "子网掩码 0.0.0.0 会把所有地址都算作设备自己的网络"},
      {ConfigProblem::GATEWAY_NETWORK, "网关 10.78.0.1 是 10.77.0.0/24 的网络地址"},
      {ConfigProblem::GATEWAY_BROADCAST, "网关 10.78.0.1 是 10.77.0.0/24 的广播地址"},
      {ConfigProblem::GATEWAY_IS_DEVICE, "网关 10.78.0.1 是设备自己的地址"},
  };
  for (const auto& c : cases) {
    problem.kind = c.kind;
    EXPECT_EQ(ConfigProblemWords(problem), c.words);
  }
  // Needed by the last of the range cases. The other addresses stay as set above.
  problem.target = {255, 255, 255, 255};
  const struct {
    ConfigProblem::Kind kind;
    AddressRange range;
    const char* words;
  } ranges[] = {
      {ConfigProblem::IP_UNUSABLE, AddressRange::LOOPBACK, "IP 10.77.0.255 是环回地址（127.0.0.0/8），设备不能使用"},
      {ConfigProblem::GATEWAY_UNUSABLE, AddressRange::MULTICAST, "网关 10.78.0.1 是组播地址（224.0.0.0/4）"},
      {ConfigProblem::GATEWAY_UNUSABLE, AddressRange::RESERVED, "网关 10.78.0.1 是保留地址（240.0.0.0/4）"},
      {ConfigProblem::IP_UNUSABLE, AddressRange::THIS_NETWORK, "IP 10.77.0.255 是“本网络”地址（0.0.0.0/8），设备不能使用"},
      {ConfigProblem::TARGET_UNUSABLE, AddressRange::BROADCAST, "目标 IP 255.255.255.255 是广播地址（0.0.0.0 表示没有目标）"},
  };
  for (const auto& r : ranges) {
    problem.kind = r.kind;
    problem.range = r.range;
    EXPECT_EQ(ConfigProblemWords(problem), r.words);
  }
  // The other device is named by its MAC, where the plan's own problem for a doubled address names
  // a line.
  EXPECT_EQ(AddressTwiceWords({10, 77, 0, 9}, MAC1), "IP 10.77.0.9 也分配给了 02:77:00:00:00:01");
}

TEST(BatchWords, RunningStatusNamesTheStepAndTheShareOfBlocks) {
  const struct {
    FleetStep step;
    // The block counts matter to WRITE_FILES alone in these cases; the other steps pass zeros.
    // WRITE_FILES with 0 of 0 must read 0%, so a total of zero must not be divided by.
    int done, total;
    const char* words;
  } cases[] = {
      {FleetStep::NONE, 0, 0, "等待"},
      {FleetStep::READ, 0, 0, "读取中"},
      {FleetStep::CONFIG, 0, 0, "写入配置"},
      {FleetStep::URI, 0, 0, "写入URI"},
      {FleetStep::NEW_PASSWORD, 0, 0, "设置密码"},
      {FleetStep::WRITE_FILES, 0, 0, "写入文件 0%"},
      {FleetStep::WRITE_FILES, 504, 1363, "写入文件 36%"},  // 36.98: rounded down
      {FleetStep::WRITE_FILES, 41, 41, "写入文件 100%"},
      {FleetStep::REBOOT, 0, 0, "重启中"},
      {FleetStep::REBOOTING, 0, 0, "重启中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunningStatus(c.step, c.done, c.total), c.words) << c.words;
  }
}

// A row as a rollout leaves it: found, read (without problems), with write-files and reboot planned.
struct RowFixture {
  PlanRow plan;
  RolloutRow row;
  RowFixture() {
    plan.line = 2;
    plan.mac = MAC1;
    plan.write_files = true;
    plan.reboot = true;
    // Points into this same object. A copied fixture would have a row still pointing at the plan
    // of the original, so each test builds its own and uses it in place.
    row.plan = &plan;
    // Any place in the table will do; a case below sets -1 for a device that is not there.
    row.index = 0;
    row.read_began = true;
    row.read = CommandOutcome::CONFIG_RECEIVED;
    // With `began` set and no failed step, an untouched fixture reads 完成 at WRITTEN, 就绪 at PREVIEW
    // and 未开始 at REFUSED. The cases below rely on all three.
    row.began = true;
  }
};

// The end of a batch that a stage tells.
RolloutEnd EndAt(BatchStage stage) {
  // Any stage other than PREVIEW and REFUSED counts as WRITTEN, so a stage added later would fall
  // there without notice.
  return stage == BatchStage::PREVIEW ? RolloutEnd::PREVIEWED
         : stage == BatchStage::REFUSED ? RolloutEnd::REFUSED
                                        : RolloutEnd::WRITTEN;
}

TEST(BatchWords, EveryWayARowEndsReadsInItsStatus) {
  struct Case {
    const char* name;
    BatchStage stage;
    // Changes a fresh fixture, so a case states only how it differs from a good row and the order
    // of the cases does not matter.
    std::function<void(RolloutRow&)> make;
    const char* status;
    const char* word;
  };
  const std::vector<Case> cases = {
      {"done with a reboot", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.done = {FleetStep::WRITE_FILES, FleetStep::REBOOT};
         s.reboot.command = CommandOutcome::ACCEPTED;
         s.reboot.back = AwaitEnd::ANSWERED;
         // Shown with one decimal, so 3.04 reads 3.0. The next case has a reboot planned too but
         // no result for it, and its status gives no seconds.
         s.reboot.gone_seconds = 3.04;
       },
       "完成（重启 3.0 秒）", "完成"},
      {"done without a reboot", BatchStage::WRITTEN, [](RolloutRow&) {}, "完成", "完成"},
      {"not in the table", BatchStage::WRITTEN, [](RolloutRow& s) { s.index = -1; }, "失败：未找到：设备不在列表中",
       "失败"},
      {"stopped before its read", BatchStage::WRITTEN, [](RolloutRow& s) { s.read_began = false; }, "未开始", "未开始"},
      {"wrong password on the read", BatchStage::PREVIEW, [](RolloutRow& s) { s.read = CommandOutcome::REFUSED; },
       "失败：读取：设备拒绝，可能密码错误", "失败"},
      {"read, nothing wrong", BatchStage::PREVIEW, [](RolloutRow&) {}, "就绪", "就绪"},
      {"a guard rail", BatchStage::REFUSED,
       [](RolloutRow& s) {
         ConfigProblem problem;
         problem.kind = ConfigProblem::ADDRESS_TAKEN;
         problem.ip = {10, 77, 0, 3};
         problem.other = MAC2;
         // The same problem twice: the status spells out the first and mentions the second only as
         // 还有其他问题.
         s.problems = {problem, problem};
       },
       "失败：IP 10.77.0.3 已被 02:77:00:00:00:02 使用（还有其他问题）", "失败"},
      {"held back by another row's guard rail", BatchStage::REFUSED, [](RolloutRow&) {}, "未开始", "未开始"},
      {"never began", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         // A row that never began is 未开始 even though `interrupted` is set as well, so `began` has
         // to be looked at first.
         s.began = false;
         s.interrupted = true;
       },
       "未开始", "未开始"},
      {"stopped between steps", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         // `failed` names a step here although nothing went wrong in it; `interrupted` turns the
         // status into 已中断 instead of 失败.
         s.failed = FleetStep::REBOOT;
         s.interrupted = true;
       },
       "已中断", "已中断"},
      {"write cut short", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::WRITE_FILES;
         // A stop can be recorded in three places: on the row, in the file write as here, or as
         // the end of the reboot wait in the next case. All three must read 已中断.
         s.files.interrupted = true;
       },
       "已中断", "已中断"},
      {"reboot wait cut short", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::REBOOT;
         s.reboot.command = CommandOutcome::ACCEPTED;
         s.reboot.back = AwaitEnd::STOPPED;
       },
       "已中断", "已中断"},
      {"blocks refused", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::WRITE_FILES;
         s.files.refused = true;
       },
       "失败：写入文件：设备拒绝，可能密码错误", "失败"},
      {"device went quiet during the files", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::WRITE_FILES;
         // Neither refused nor interrupted, so a count short of the total is taken as the device
         // falling silent: 12 of 41 blocks.
         s.files.done = 12;
         s.files.total = 41;
       },
       "失败：写入文件：设备在 12/41 块后停止应答", "失败"},
      {"read-back differs", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::CONFIG;
         s.after.service_port[0] = 0x90;  // 8080, little-endian
         // 0x1F90 is 31 * 256 + 144 = 8080; the read-back below has 0x91 as its low byte and gives
         // 8081.
         s.after.service_port[1] = 0x1F;
         s.config.write = CommandOutcome::ACCEPTED;
         // Both the write and the read-back succeeded, so what is left to report is the
         // difference. `differing` names the field, and its two values come from `after` and
         // `readback`.
         s.config.read_back = CommandOutcome::CONFIG_RECEIVED;
         s.config.readback.service_port[0] = 0x91;
         s.config.readback.service_port[1] = 0x1F;
         s.config.differing = {ConfigField::PORT};
       },
       "失败：回读不符：服务端口 写入 8080，读出 8081", "失败"},
      {"configuration not acknowledged", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::CONFIG;
         s.config.write = CommandOutcome::NO_REPLY;
       },
       "失败：写入配置：无应答", "失败"},
      {"address still held", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::CONFIG;
         s.held = RolloutRow::Held::ADDRESS_STILL_HELD;
         s.holder = MAC2;
         // The address quoted is the one the row was to get, taken from `after`. The third octet
         // is left at its initial zero, which gives 10.77.0.7.
         s.after.device_ip[0] = 10;
         s.after.device_ip[1] = 77;
         s.after.device_ip[3] = 7;
       },
       "失败：IP 10.77.0.7 仍被 02:77:00:00:00:02 使用，未见它移到新地址", "失败"},
      {"URI refused", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::URI;
         s.uri = CommandOutcome::BAD_REPLY;
       },
       "失败：写入URI：回复无法验证，可能密码错误", "失败"},
      {"new password not taken", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::NEW_PASSWORD;
         s.password.write = CommandOutcome::PASSWORD_CHANGED;
         // The change was confirmed, but the read that should prove the new password was refused.
         // The words must tell both, or the user could not know which password the device now
         // holds.
         s.password.proof = CommandOutcome::REFUSED;
       },
       "失败：设备确认了新密码，但不接受用新密码读取", "失败"},
      {"reboot not back", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::REBOOT;
         s.reboot.command = CommandOutcome::ACCEPTED;
         s.reboot.back = AwaitEnd::TIMED_OUT;
         // The device was seen but did not count as back, so the words add the address it answered
         // at. The 60 seconds are the 60000 ms handed to WordsOf below.
         s.reboot.seen = true;
         s.reboot.ip = "10.77.0.2";
       },
       "失败：重启后 60 秒内未再应答（它在 10.77.0.2 应答）", "失败"},
      // Sent without an acknowledgement: it may have rebooted, and what its device did since is said.
      {"reboot not acknowledged, back", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::REBOOT;
         s.reboot.command = CommandOutcome::NO_REPLY;
         s.reboot.back = AwaitEnd::ANSWERED;
         s.reboot.gone_seconds = 3.14;
       },
       "失败：重启：无应答；设备仍可能已重启：3.1 秒后再次应答", "失败"},
      {"reboot refused, not back", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::REBOOT;
         s.reboot.command = CommandOutcome::REFUSED;
         s.reboot.back = AwaitEnd::TIMED_OUT;
       },
       "失败：重启：设备拒绝，可能密码错误；设备仍可能已重启，60 秒内未再应答", "失败"},
      {"reboots stopped", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::REBOOT;
         // `held` explains a reboot that was never sent. This case and the next have the same
         // failed step and differ in their reason alone.
         s.held = RolloutRow::Held::REBOOTS_STOPPED;
       },
       "失败：之前重启的设备未恢复应答，未发送重启", "失败"},
      {"every reboot slot held", BatchStage::WRITTEN,
       [](RolloutRow& s) {
         s.failed = FleetStep::REBOOT;
         s.held = RolloutRow::Held::ALL_DOWN;
       },
       "失败：同时重启的设备都未恢复应答，未发送重启", "失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowFixture fixture;
    c.make(fixture.row);
    // The verdict is made first and then put into words. The long status and the short word both
    // come from that one result, so they cannot disagree about how the row ended.
    const VerdictWords words =
        WordsOf(VerdictOf(fixture.row, EndAt(c.stage), false), fixture.row, c.stage, 60000);
    EXPECT_EQ(EndStatus(words), c.status);
    // Compares the characters; EXPECT_EQ on two C strings would compare their pointers.
    EXPECT_STREQ(EndWord(words.kind), c.word);
  }
  // Between the reads and the checks.
  RowFixture read;
  EXPECT_EQ(AfterReadStatus(read.row), "已读取");
  read.row.read = CommandOutcome::NO_REPLY;
  EXPECT_EQ(AfterReadStatus(read.row), "失败：读取：无应答");
}

TEST(BatchWords, ThePlanColumnBeforeAndAfterTheRead) {
  RowFixture row;
  std::string error;
  for (const auto& [field, value] : std::vector<std::pair<ConfigField, std::string>>{
           {ConfigField::PORT, "8080"}, {ConfigField::MODE, "http-client"}, {ConfigField::ALIAS, "门\u202e"}}) {
    FieldChange change;
    // ASSERT ends the test here if a value does not parse, before a half-filled change can reach
    // the plan.
    ASSERT_TRUE(ParseFieldValue(field, value, &change, nullptr));
    // PlannedWords keeps this order of port, mode, alias. DifferenceWords further down puts the
    // alias first, so its order does not come from the plan.
    row.plan.changes.push_back(change);
  }
  row.plan.has_uri = true;
  // Before the read only the values set are known; a bidi control of the plan's cell is written out.
  EXPECT_EQ(PlannedWords(row.plan), "服务端口 → 8080；工作模式 → HTTP 客户端；别名 → “门\\u202e”；写入URI、写入文件、重启");
  // No changes and no steps still give a word, so the column is not left blank.
  PlanRow nothing;
  EXPECT_EQ(PlannedWords(nothing), "无");

  row.row.before.service_port[0] = 80;
  row.row.before.work_mode = 1;  // already a TCP client
  row.row.after = row.row.before;
  // Changes `after` alone. `before` stays as it was read, which lets the words show both sides,
  // such as 80 → 8080.
  for (const FieldChange& change : row.plan.changes) ApplyChange(change, row.row.after);
  EXPECT_EQ(DifferenceWords(row.row),
            "别名 “” → “门\\u202e”；服务端口 80 → 8080；工作模式 TCP 客户端 → HTTP 客户端；然后 写入URI、写入文件、重启");
  ConfigProblem problem;
  problem.kind = ConfigProblem::GATEWAY_OUTSIDE;
  problem.gateway = {10, 78, 0, 1};
  problem.network = {10, 77, 0, 0};
  problem.prefix = 24;
  row.row.problems = {problem};
  // The plan still holds its three changes, yet the words say 无变化: the difference is taken between
  // the two configurations, not from the plan.
  row.row.after = row.row.before;
  row.plan.has_uri = row.plan.write_files = row.plan.reboot = false;
  EXPECT_EQ(DifferenceWords(row.row), "无变化；问题：网关 10.78.0.1 不在设备的子网 10.77.0.0/24 内");
}

// The counts a summary gives, each row for what it is: a stop's rows that never began are 未开始 and
// those cut short 已中断, not failures; waiting rows are not in progress.
BatchCounts Counts(std::size_t waiting, std::size_t running, std::size_t done, std::size_t failed,
                   std::size_t not_started, std::size_t interrupted) {
  // All six parameters have the same type, so swapped arguments would compile; keep to the order
  // waiting, running, done, failed, not started, interrupted.
  BatchCounts counts;
  counts.waiting = waiting;
  counts.running = running;
  counts.done = done;
  counts.failed = failed;
  counts.not_started = not_started;
  counts.interrupted = interrupted;
  return counts;
}

TEST(BatchWords, TheSummaryLinesAndTheResultsFile) {
  const struct {
    // Done and failed are shown even at zero, while the other counts appear only when they are
    // not. The total is passed separately, so the counts of a case should add up to it: 96 + 8 +
    // 16 = 120.
    std::string words;
    const char* expected;
  } lines[] = {
      {SummaryWords(16, Counts(0, 0, 15, 1, 0, 0)), "16 台设备：15 完成，1 失败"},
      {SummaryWords(120, Counts(96, 8, 16, 0, 0, 0)), "120 台设备：16 完成，0 失败，8 进行中，96 等待"},
      {SummaryWords(50, Counts(0, 0, 0, 2, 40, 8), true), "50 台设备：0 完成，2 失败，8 已中断，40 未开始（已停止）"},
      {SummaryWords(2, Counts(0, 2, 0, 0, 0, 0)), "2 台设备：0 完成，0 失败，2 进行中"},
      {PreviewSummaryWords(4, 3, 1), "预览 4 台设备：3 就绪，1 失败；未写入任何设备"},
      {RefusedSummaryWords(4, 2, false), "检查未通过：4 台设备中 2 台有问题，未写入任何设备"},
      {RefusedSummaryWords(4, 0, true), "4 台设备：已停止，未写入任何设备"},
      {PlanExportSummaryWords(3, 0, 0), "已导出 3 台设备的计划"},
      {PlanExportSummaryWords(2, 1, 1), "已导出 2 台设备的计划，1 台读取失败未导出，1 台的别名不是文字，其单元格留空"},
      {ImportSummaryWords(3, 0), "已导入计划：3 台设备"},
      {ImportSummaryWords(3, 1), "已导入计划：3 台设备，其中 1 台不在列表中"},
      {PageImageWords(PAGE_IMAGE_TOO_LARGE), "文件超出闪存大小"},
      {PageImageWords(PAGE_IMAGE_NO_PAGE), "读取 index.html 失败"},
  };
  for (const auto& line : lines) EXPECT_EQ(line.words, line.expected);
  // Each end counted as what it is; a row ready and not written was not started.
  BatchCounts counts;
  // Two DONE, one FAILED and one INTERRUPTED, with NOT_STARTED and READY together making 2 未开始:
  // six in all, the total passed below.
  for (VerdictWords::Kind kind : {VerdictWords::DONE, VerdictWords::FAILED, VerdictWords::INTERRUPTED,
                                  VerdictWords::NOT_STARTED, VerdictWords::READY, VerdictWords::DONE}) {
    counts.Add(kind);
  }
  EXPECT_EQ(SummaryWords(6, counts), "6 台设备：2 完成，1 失败，1 已中断，2 未开始");
  EXPECT_EQ(DoneWords({FleetStep::CONFIG, FleetStep::WRITE_FILES, FleetStep::REBOOT}), "写入配置、写入文件、重启");

  // The machine's local time, here UTC.
  const char* zone = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards `zone` serves
  // only to tell whether TZ was set at all.
  const std::string saved_zone = zone != nullptr ? zone : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ, so that 1748772004 reads as 10:00:04 wherever the test
  // runs.
  tzset();
  std::vector<BatchResult> results(2);
  results[0] = {"02:77:00:00:00:01", "读卡器-1", "10.77.0.20", "完成", "写入配置、重启", "", 3.04, 1748772004};
  // A reason and an alias quote a device's text: a spreadsheet must not run them.
  results[1] = {"02:77:00:00:00:02", "@门", "10.77.0.3", "失败", "", "=HYPERLINK(\"x\"),\"1\"", 0.25, 1748772005};
  // The second row shows the escaping. "@门" only gets an apostrophe in front; the message gets one
  // too, and as it holds commas and quotes it is also wrapped in quotes with the inner ones
  // doubled. 0.25 is an exact tie and prints as 0.2.
  EXPECT_EQ(ResultsCsv(results),
            "\xEF\xBB\xBF"
            "mac,alias,ip,result,done,message,seconds,time\r\n"
            "02:77:00:00:00:01,读卡器-1,10.77.0.20,完成,写入配置、重启,,3.0,2025-06-01 10:00:04\r\n"
            "02:77:00:00:00:02,'@门,10.77.0.3,失败,,\"'=HYPERLINK(\"\"x\"\"),\"\"1\"\"\",0.2,2025-06-01 10:00:05\r\n");
  // An unset TZ and an empty one are different states, so unset is restored as unset. The checks
  // above are EXPECTs, which do not return early, so a mismatch still gets here.
  if (zone != nullptr) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(BatchWords, TheProgressLineDuringAndAfterABatch) {
  // The total is fixed at 120. A negative `left` means there is no estimate, and the line then
  // leaves out the 剩余 part.
  const auto progress = [](bool reading, bool ended, bool stopped, std::size_t done, double elapsed, double left) {
    BatchProgress p;
    p.reading = reading;
    p.ended = ended;
    p.stopped = stopped;
    p.done = done;
    p.total = 120;
    p.elapsed_s = elapsed;
    p.left_s = left;
    return ProgressWords(p);
  };
  EXPECT_EQ(progress(true, false, false, 12, 3.2, -1), "读取 12/120 台，已用 0:03");
  // 83 seconds left read as 1:23 and 45 elapsed as 0:45.
  EXPECT_EQ(progress(false, false, false, 16, 45, 83), "已处理 16/120 台，剩余约 1:23，已用 0:45");
  EXPECT_EQ(progress(false, false, false, 0, 5, -1), "已处理 0/120 台，已用 0:05");
  EXPECT_EQ(progress(false, true, false, 120, 123, -1), "120 台，用时 2:03");
  // A stopped batch shows how far it got, 56 of 120, where a finished one gives just the total.
  EXPECT_EQ(progress(false, true, true, 56, 40, -1), "已停止：56/120 台，用时 0:40");
  EXPECT_EQ(DurationWords(3723.4), "1:02:03");
  // Rounded to whole seconds before being split into minutes: 59.6 becomes 60 and so 1:00, not
  // 0:59 or 0:60. In the line above, 3723 is one hour, two minutes and three seconds.
  EXPECT_EQ(DurationWords(59.6), "1:00");
}

}  // namespace
