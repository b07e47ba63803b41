// The single device commands against emulated devices: what reaches the device, and what the
// result field shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/text_encoding.h"
#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

using testsupport::EmulatorLogEntry;

constexpr const char* kToken0 = "a1b2c3d4e5f0";  // the emulator's default token of device 0

// Fixture for tests that drive the dialog's handlers from inside `dialog.Run` and compare three
// views of the result: the text in the result field, the emulator's log of what arrived, and the
// emulated device's own state.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::RequireGtk(); }

  // Waits for the table, types the password and selects row `row`.
  static void Prepare(EngineDialog& d, int rows, const char* password, int row = 0) {
    // Waiting for the exact row count comes first, since selecting a row needs the device to be
    // listed already. A `row` of -1 leaves nothing selected.
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == rows; }, 4000)) << d.Rows();
    d.SetText(d.password_entry, password);
    d.SelectRow(row);
  }
};

// Copies the characters without a terminator, so the result compares equal to the password bytes
// the emulator reports.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Runs the five commands in turn through one dialog against device 0, with device 1 present as a
// bystander that must stay untouched.
TEST_F(CommandsTest, EachCommandReachesTheDeviceSealedAndShowsItsOutcome) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "secret"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 2, "secret");
    BoxAnswerer boxes(GTK_RESPONSE_OK);

    // The configuration the form would write; keeps the device's address so the table stays put.
    std::vector<std::uint8_t> block(NET_PAYLOAD_SIZE);
    // Stepping by 7 modulo 256 repeats only after 256 bytes, so a shifted or cut payload would not
    // compare equal. Byte 0 is 3, byte 36 is 255 and byte 37 wraps to 6.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string alias = ToGb18030("新别名");
    // The three characters take two bytes each in GB18030, and the extra byte copies the
    // terminator. The alias thus fills bytes 0 to 6 and ends well before the address at offset 22.
    std::memcpy(block.data(), alias.c_str(), alias.size() + 1);
    const std::uint8_t ip[4] = {10, 77, 0, 2};
    std::memcpy(block.data() + 22, ip, 4);

    // `cmd` and `param` identify the log entry that `run` must produce, `outcome` is the exact
    // text of the result field, and `check` inspects device 0 once that text has appeared.
    struct Case {
      const char* name;
      std::function<void()> run;
      long cmd;
      long param;
      const char* outcome;
      std::function<void(const testsupport::EmulatedDeviceState&)> check;
    };
    // The order matters because device and dialog are shared by all cases. Setting the password
    // comes last: after it the device no longer accepts "secret", which the dialog still holds.
    const Case cases[] = {
        {"read configuration", [&] { d.OnReadConfig(); }, CMD_READ_CONFIG, PARAM_READ_CONFIG, "操作成功",
         [&](const testsupport::EmulatedDeviceState& s) {
           ASSERT_EQ(d.config_replies.size(), 1u);
           EXPECT_EQ(d.config_replies[0], s.config);
         }},
        {"write configuration",
         [&] {
           d.config_block = block;
           d.OnWriteConfig();
         },
         CMD_WRITE_CONFIG, 0, "操作成功",
         [&](const testsupport::EmulatedDeviceState& s) { EXPECT_EQ(s.config, block); }},
        {"reboot", [&] { d.OnReboot(); }, CMD_CONTROL, PARAM_REBOOT, "操作成功",
         [](const testsupport::EmulatedDeviceState& s) { EXPECT_EQ(s.Counter("reboots"), 1); }},
        {"erase firmware", [&] { d.OnEraseFirmware(); }, CMD_CONTROL, PARAM_ERASE_FIRMWARE, "操作成功",
         [&](const testsupport::EmulatedDeviceState& s) {
           EXPECT_EQ(s.Counter("erases"), 1);
           // The box texts accumulate over the cases, so a count of one also shows that the
           // commands before this one asked nothing.
           ASSERT_EQ(boxes.texts.size(), 1u);
           EXPECT_EQ(boxes.texts[0], "擦除固件后设备将不可用！是否确定擦除？");
           EXPECT_EQ(boxes.titles[0], "擦除固件");
         }},
        // The acknowledgement is sealed under the new password, which the tool does not hold.
        {"set password",
         [&] {
           d.SetText(d.new_password_entry, "密码pw");
           d.SetText(d.confirm_entry, "密码pw");
           d.OnSetPassword();
         },
         CMD_WRITE_BLOCK, BLOCK_PASSWORD, "密码修改成功!",
         [](const testsupport::EmulatedDeviceState& s) { EXPECT_EQ(s.password, Bytes(ToGb18030("密码pw"))); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Seeding the field makes the clearing visible; an already empty field would pass the check
      // below without it.
      d.SetText(d.result_entry, "stale");
      // Log entries are numbered from 1, so the count so far separates old from new: with 3
      // entries logged, those of this case have `seq` 4 and up.
      const size_t before = bed.emulator().Log().size();
      c.run();
      EXPECT_EQ(d.ResultText(), "") << "the result field is cleared when the command leaves";
      ASSERT_TRUE(WaitForLog(bed.emulator(), [&](const EmulatorLogEntry& e) {
        return e.seq > static_cast<long>(before) && e.cmd == c.cmd && e.param == c.param;
      }));
      // Waits for any text instead of the expected one, so a wrong outcome fails in the comparison
      // below and is shown there.
      ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
      EXPECT_EQ(d.ResultText(), c.outcome);
      // Searches may be logged at any moment and are skipped. Every other new entry has to be
      // addressed to device 0 and verify under its password, which also catches a stray extra
      // command.
      for (const EmulatorLogEntry& e : bed.emulator().Log()) {
        if (e.seq <= static_cast<long>(before) || e.cmd == CMD_SEARCH) continue;
        EXPECT_EQ(e.mac, DefaultMac(0));
        EXPECT_EQ(e.token, kToken0);
        EXPECT_EQ(e.device, 0);
        EXPECT_EQ(e.verified, 1);
        EXPECT_EQ(e.length, static_cast<long>(NET_PACKET_SIZE));
      }
      c.check(bed.emulator().ReadState(0));
    }
    EXPECT_EQ(boxes.texts.size(), 1u) << "only the erase asks";
    // The other device was never addressed.
    const testsupport::EmulatedDeviceState other = bed.emulator().ReadState(1);
    EXPECT_EQ(other.Counter("reboots"), 0);
    EXPECT_EQ(other.password, Bytes("secret"));
  });
}

// `config_block` is never assigned here, so the payload is what the dialog sends when no form has
// supplied one.
TEST_F(CommandsTest, WriteConfigurationWithoutAFormSendsAnAllZeroPayload) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 1, "secret");
    d.OnWriteConfig();
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "操作成功"; }, 3000)) << d.ResultText();
    EXPECT_EQ(bed.emulator().ReadState(0).config, std::vector<std::uint8_t>(NET_PAYLOAD_SIZE, 0));
  });
}

// The refusal can be shown although the passwords differ, because the receiver takes a refusal
// from the target without opening it. The reboot counter then proves that the device did not act.
TEST_F(CommandsTest, WrongPasswordIsRefusedByTheDevice) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 1, "not-it");
    d.OnReboot();
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), "操作失败，可能密码错误");
    EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 0);
  });
}

TEST_F(CommandsTest, ReplyThatNoLongerOpensShowsReceiveFailureAndLeavesTheFormAlone) {
  // The 600 ms delay leaves time to replace the password while the reply is still on its way.
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret", "--delay", "600"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 1, "secret");
    d.OnReadConfig();
    // Before the reply comes back another operation loads a different password.
    d.SetText(d.password_entry, "changed");
    // Deselecting has to precede the second call, which would otherwise send another read. The log
    // count at the end confirms that only one left.
    d.SelectRow(-1);
    d.OnReadConfig();  // no selection: silent, but the password is reloaded
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), "接收数据失败!");
    EXPECT_EQ(d.bad_reply_calls, 1);
    // A payload that could not be opened must not reach the form as a configuration.
    EXPECT_TRUE(d.config_replies.empty());
    EXPECT_EQ(LogOf(bed.emulator(), CMD_READ_CONFIG).size(), 1u);
  });
}

TEST_F(CommandsTest, LateReplyFromAnEarlierTargetIsIgnored) {
  testsupport::DeviceTestBed bed;
  // Device 1 acts on control commands but never answers them; every reply is 800 ms late.
  ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "secret", "--delay", "800", "--set", "1:mute=3"}))
      << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 2, "secret", 0);
    d.OnReboot();
    d.SelectRow(1);
    d.OnReboot();
    // Makes sure device 0 did answer; without this, an empty result field could simply mean that
    // no reply was ever sent.
    ASSERT_TRUE(WaitForLog(bed.emulator(), [](const EmulatorLogEntry& e) {
      return e.cmd == CMD_CONTROL && e.device == 0 && e.replies == 1;
    }));
    // Outlasts the 800 ms delay by a full second, so the late reply has arrived and been dropped
    // by the time the field is checked.
    Drain(1800);
    EXPECT_EQ(d.ResultText(), "");
    EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 1);
    // Device 1 did receive and carry out its command, so the empty field comes from its silence
    // and not from a lost request.
    EXPECT_EQ(bed.emulator().ReadState(1).Counter("reboots"), 1);
  });
}

TEST_F(CommandsTest, DeclinedEraseSendsNothing) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 1, "secret");
    BoxAnswerer boxes(GTK_RESPONSE_CANCEL);
    d.SetText(d.result_entry, "stale");
    d.OnEraseFirmware();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "擦除固件后设备将不可用！是否确定擦除？");
    // Nothing sent can only be shown by letting time pass: a command that leaked out would be in
    // the log by now.
    Drain(1200);
    EXPECT_TRUE(LogOf(bed.emulator(), CMD_CONTROL).empty());
    // The field is cleared even when the question is declined, so the old text does not look like
    // this command's outcome.
    EXPECT_EQ(d.ResultText(), "");
    EXPECT_EQ(bed.emulator().ReadState(0).Counter("erases"), 0);
  });
}

TEST_F(CommandsTest, PreconditionsStopACommandBeforeAnythingIsSent) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 1, "secret", -1);
    BoxAnswerer boxes;

    d.SetText(d.result_entry, "stale");
    d.OnReadConfig();  // no selection: no message, but the field is cleared
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(d.ResultText(), "");

    // Unlike reading, a reboot without a selection tells the user so. The count of one below
    // includes the silent read above.
    d.OnReboot();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "请先选中需要保存设置的设备！");

    d.SelectRow(0);
    const char* mismatch = "两次输入的密码不相同！";
    const char* too_long = "密码长度不能超过15！";
    struct Case {
      const char* password;
      const char* confirmation;
      const char* message;
    };
    // The entries are compared before the length is checked. The third pair is 16 characters long
    // and differs in the last one, yet reports the mismatch; only the equal 16-character pair
    // reaches the length limit of 15.
    const Case cases[] = {
        {"abcdef", "abcdeg", mismatch},
        {"1234567890123456", "1234567890123456", too_long},
        {"1234567890123456", "123456789012345x", mismatch},
        {"abc", "", mismatch},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.password);
      // Emptied for each case, so the count below covers this attempt alone.
      boxes.texts.clear();
      d.SetText(d.result_entry, "stale");
      d.SetText(d.new_password_entry, c.password);
      d.SetText(d.confirm_entry, c.confirmation);
      d.OnSetPassword();
      ASSERT_EQ(boxes.texts.size(), 1u);
      EXPECT_EQ(boxes.texts[0], c.message);
      EXPECT_EQ(d.ResultText(), "") << "cleared before the check";
    }
    Drain(800);
    // Searches are the only traffic allowed, which covers every attempt above in one pass.
    for (const EmulatorLogEntry& e : bed.emulator().Log()) EXPECT_EQ(e.cmd, CMD_SEARCH) << e.line;
    EXPECT_EQ(bed.emulator().ReadState(0).password, Bytes("secret"));
  });
}

TEST_F(CommandsTest, EmptyNewPasswordIsSentAsAnAllZeroBlock) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 1, "secret");
    // Neither password entry was filled in: two empty entries match and are within the length
    // limit, so the command is sent.
    d.OnSetPassword();
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), "密码修改成功!");
    EXPECT_TRUE(bed.emulator().ReadState(0).password.empty());
    // The new (empty) password now opens the device's replies.
    d.SetText(d.password_entry, "");
    d.OnReboot();
    // Waits for this exact text so that the message left by the password change cannot satisfy it.
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "操作成功"; }, 3000)) << d.ResultText();
  });
}

}  // namespace
}  // namespace engine_test
