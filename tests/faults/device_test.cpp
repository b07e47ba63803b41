// Devices that lose, delay, repeat or refuse their replies, a wrong password, and a device that vanishes
// in the middle of a file transfer: the result field shows what actually came back, and the tool keeps
// working afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/support/netns_guard.h"

namespace engine_test {
namespace {

using testsupport::EmulatorLogEntry;

class DeviceFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::RequireGtk();
    FakeNow().store(1000);
  }

  static void Prepare(EngineDialog& d, int rows, const char* password, int row = 0) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == rows; }, 8000)) << d.Rows();
    d.SetText(d.password_entry, password);
    d.SelectRow(row);
  }

  // The emulator with every device's password "secret" and the options of one case.
  static bool StartWith(testsupport::DeviceTestBed& bed, const std::vector<std::string>& options) {
    std::vector<std::string> args{"--password", "secret"};
    args.insert(args.end(), options.begin(), options.end());
    return bed.Start(args);
  }

  // The emulator's log entry of the first command with code cmd after sequence number `after`.
  static bool WaitForCommand(const testsupport::EmulatorProcess& emulator, long after, long cmd,
                             EmulatorLogEntry* found) {
    return WaitForLog(emulator, [&](const EmulatorLogEntry& e) {
      if (e.seq <= after || e.cmd != cmd) return false;
      *found = e;
      return true;
    });
  }
};

// Each attempt is judged by what the device did with it, as its log tells: a reply that left shows
// "操作成功" (however late, however often), a request or reply that was dropped leaves the field empty.
TEST_F(DeviceFaultsTest, UnreliableDeviceShowsTheOutcomeOfWhatCameBack) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool some_lost;  // the draws of this seed lose some of the attempts
  };
  const Case cases[] = {
      {"replies dropped after acting", {"--reply-loss", "0.5", "--seed", "3"}, true},
      {"requests dropped unhandled", {"--loss", "0.4", "--seed", "5"}, true},
      {"replies 700 ms late", {"--delay", "700"}, false},
      {"every reply twice", {"--duplicate", "1"}, false},
  };
  constexpr int kAttempts = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DeviceTestBed bed;
    ASSERT_TRUE(StartWith(bed, c.args)) << bed.error();
    EngineDialog dialog;
    dialog.Run([&](EngineDialog& d) {
      Prepare(d, 1, "secret");
      int shown = 0;
      int lost = 0;
      int acted = 0;
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        const long before = static_cast<long>(bed.emulator().Log().size());
        d.OnReboot();
        EmulatorLogEntry entry;
        ASSERT_TRUE(WaitForCommand(bed.emulator(), before, CMD_CONTROL, &entry));
        if (entry.outcome == "reboot") ++acted;
        if (entry.replies > 0) {
          ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000)) << entry.line;
          EXPECT_EQ(d.ResultText(), "操作成功");
          ++shown;
        } else {
          EXPECT_EQ(entry.replies, 0) << entry.line;
          Drain(300);
          EXPECT_EQ(d.ResultText(), "") << "nothing came back: " << entry.line;
          ++lost;
        }
        if (c.args[0] == std::string("--duplicate")) {
          EXPECT_EQ(entry.replies, 2) << entry.line;
        }
      }
      EXPECT_EQ(shown + lost, kAttempts);
      if (c.some_lost) {
        EXPECT_GT(lost, 0) << "the seed should lose some";
        EXPECT_GT(shown, 0) << "the seed should let some through";
      }
      // The device acted exactly on the requests it did not drop, once each, duplicates or not.
      EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), acted);
      EXPECT_EQ(d.Rows(), 1) << "repeated search replies merge into one row";
    });
  }
}

TEST_F(DeviceFaultsTest, DuplicatedConfigurationReplyFillsTheSameBlockTwiceAndNothingElse) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret", "--duplicate", "1", "--devices", "2"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Prepare(d, 2, "secret", 1);
    d.OnReadConfig();
    ASSERT_TRUE(WaitFor([&] { return d.config_replies.size() == 2; }, 3000)) << d.config_replies.size();
    Drain(300);
    ASSERT_EQ(d.config_replies.size(), 2u);
    EXPECT_EQ(d.config_replies[0], d.config_replies[1]);
    EXPECT_EQ(d.config_replies[0], bed.emulator().ReadState(1).config);
    EXPECT_EQ(d.ResultText(), "操作成功");
    EXPECT_EQ(LogOf(bed.emulator(), CMD_READ_CONFIG).size(), 1u);

    // A duplicated password acknowledgement: two failures to open, one reported change.
    d.SetText(d.new_password_entry, "neu");
    d.SetText(d.confirm_entry, "neu");
    d.OnSetPassword();
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), "密码修改成功!");
    EXPECT_EQ(bed.emulator().ReadState(1).password, std::vector<std::uint8_t>({'n', 'e', 'u'}));
    EXPECT_EQ(bed.emulator().ReadState(0).password,
              std::vector<std::uint8_t>({'s', 'e', 'c', 'r', 'e', 't'}));
  });
}

// A device that refuses (by its own rule or because the password is wrong) shows the refusal text, does
// nothing, and the configuration form never sees a refused read.
TEST_F(DeviceFaultsTest, RefusalsShowTheRefusalTextAndChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* password;
    long cmd;
    std::function<void(EngineDialog&)> run;
    const char* device_outcome = "refused";  // what the device logs
  };
  const Case cases[] = {
      {"reboot refused", {"--set", "0:refuse=3"}, "secret", CMD_CONTROL, [](EngineDialog& d) { d.OnReboot(); }},
      {"read refused", {"--set", "0:refuse=2"}, "secret", CMD_READ_CONFIG, [](EngineDialog& d) { d.OnReadConfig(); }},
      {"password change refused",
       {"--set", "0:refuse=5"},
       "secret",
       CMD_WRITE_BLOCK,
       [](EngineDialog& d) {
         d.SetText(d.new_password_entry, "other");
         d.SetText(d.confirm_entry, "other");
         d.OnSetPassword();
       }},
      {"wrong password", {}, "wrong", CMD_CONTROL, [](EngineDialog& d) { d.OnReboot(); }, "bad-tag"},
      {"wrong password, read", {}, "wrong", CMD_READ_CONFIG, [](EngineDialog& d) { d.OnReadConfig(); },
       "bad-tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DeviceTestBed bed;
    ASSERT_TRUE(StartWith(bed, c.args)) << bed.error();
    EngineDialog dialog;
    dialog.Run([&](EngineDialog& d) {
      Prepare(d, 1, c.password);
      const long before = static_cast<long>(bed.emulator().Log().size());
      c.run(d);
      EmulatorLogEntry entry;
      ASSERT_TRUE(WaitForCommand(bed.emulator(), before, c.cmd, &entry));
      EXPECT_EQ(entry.outcome, c.device_outcome) << entry.line;
      ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
      EXPECT_EQ(d.ResultText(), "操作失败，可能密码错误");
      EXPECT_TRUE(d.config_replies.empty());
      const testsupport::EmulatedDeviceState state = bed.emulator().ReadState(0);
      EXPECT_EQ(state.Counter("reboots"), 0);
      EXPECT_EQ(state.password, std::vector<std::uint8_t>({'s', 'e', 'c', 'r', 'e', 't'}));

      // The same device still answers what it does not refuse, under the right password.
      d.SetText(d.password_entry, "secret");
      d.OnWriteConfig();
      ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
      EXPECT_EQ(d.ResultText(), "操作成功");
    });
  }
}

int PlaceOneFile(EngineDialog& d, std::uint32_t& cursor) {
  static const std::vector<std::uint8_t> page(6000, 0x5A);
  return d.PlaceFile(0, cursor, page.data(), static_cast<std::uint32_t>(page.size()), true);
}

TEST_F(DeviceFaultsTest, DeviceThatVanishesMidTransferFailsTheWriteAndTheToolKeepsWorking) {
  testsupport::DeviceTestBed bed;
  // Slow echoes, so the device can be stopped while blocks are still pending.
  ASSERT_TRUE(bed.Start({"--password", "pw", "--delay", "80"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    d.transfer_clock = &FakeClock;
    d.build_image = &PlaceOneFile;
    Prepare(d, 1, "pw");
    d.OnWriteFile();
    ASSERT_EQ(d.write_in_progress.load(), 1);
    ASSERT_TRUE(WaitFor([&] { return d.progress_texts.size() >= 3; }, 5000)) << d.progress_texts.size();
    ASSERT_EQ(bed.emulator().Stop(), 0);
    ASSERT_EQ(d.write_in_progress.load(), 1) << "the device went before the last block";
    const size_t acknowledged = d.progress_texts.size();

    // Resends find nobody; seven silent seconds end the transfer.
    FakeNow().store(1004);
    Drain(300);
    EXPECT_EQ(d.write_in_progress.load(), 1);
    FakeNow().store(1007);
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入失败"; }, 3000)) << d.ResultText();
    EXPECT_EQ(d.write_in_progress.load(), 0);
    EXPECT_EQ(d.progress_texts.size(), acknowledged + 1);
    EXPECT_EQ(d.progress_texts.back(), "写入失败");

    // Another device turns up on the same network and takes commands.
    testsupport::EmulatorProcess other;
    ASSERT_TRUE(other.Start({"--password", "other", "--mac", "02:77:00:00:00:21", "--token", "0a0b0c0d0e0f"}))
        << other.error();
    ASSERT_TRUE(WaitFor([&] { return d.RowOfMac("02:77:00:00:00:21") >= 0; }, 5000));
    EXPECT_EQ(d.Rows(), 2) << "the vanished device keeps its row";
    d.SelectRow(d.RowOfMac("02:77:00:00:00:21"));
    d.SetText(d.password_entry, "other");
    d.OnReboot();
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), "操作成功");
    EXPECT_EQ(other.ReadState(0).Counter("reboots"), 1);
  });
}

}  // namespace
}  // namespace engine_test
