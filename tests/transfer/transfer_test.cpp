// The paced file transfer against an emulated device: block order, what lands in the device's flash,
// progress texts, resends, the time-out, and what other commands do meanwhile.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

using testsupport::EmulatorLogEntry;

// The worked example of the flash layout: a 1731-byte page as file 0 and an 8420-byte blob as
// file 1 make 41 blocks: the directory (31), then 32 .. 71.
constexpr int kFirstBlock = 31;
// The two files take 40 blocks here: 32 to 71 inclusive.
constexpr int kLastBlock = 71;
// Both ends count, so this is 71 - 31 + 1 = 41. It is also the number of progress texts a complete
// transfer gives.
constexpr int kBlocks = kLastBlock - kFirstBlock + 1;

// The seed fixes the sequence, so each run sends the same bytes and a failure can be repeated.
// Only the low eight bits of each generated number are kept.
std::vector<std::uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Stands in for the dialog's image builder. Both calls get the same cursor by reference, so the
// second placement starts from whatever the first left in it. The contents are static, so the
// pointers handed to PlaceFile stay valid after the return. A negative result from either
// placement ends the build with -1.
int PlaceTwoFiles(EngineDialog& d, std::uint32_t& cursor) {
  static const std::vector<std::uint8_t> page = RandomBytes(1731, 1);
  static const std::vector<std::uint8_t> blob = RandomBytes(8420, 2);
  if (d.PlaceFile(0, cursor, page.data(), static_cast<std::uint32_t>(page.size()), true) < 0) return -1;
  if (d.PlaceFile(1, cursor, blob.data(), static_cast<std::uint32_t>(blob.size()), true) < 0) return -1;
  return 0;
}

// Keeps the order of the log and every repeat, so comparing the result with a plain list checks
// both the order of the blocks and that none was sent twice.
std::vector<long> BlockParams(const testsupport::EmulatorProcess& emulator) {
  std::vector<long> params;
  for (const auto& e : LogOf(emulator, CMD_WRITE_BLOCK)) params.push_back(e.param);
  return params;
}

// Counts resends too: a block sent three times adds three.
size_t BlockSends(const testsupport::EmulatorProcess& emulator) { return LogOf(emulator, CMD_WRITE_BLOCK).size(); }

// The tests move a clock by hand, from outside the dialog. Start puts the hooks in place and
// begins a transfer; each test then steps the clock or waits on the result text, the emulator's
// log and the progress texts.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::RequireGtk();
    // The fake time is shared by all tests, so it goes back to 1000 before each one. The values
    // stored later are absolute: 1003 means three seconds after the start.
    FakeNow().store(1000);
  }

  // Waits for the device, selects it and starts a transfer of the two files.
  static void Start(EngineDialog& d, bool fake_clock) {
    // Both hooks have to be set before OnWriteFile, which builds the image and begins the
    // transfer. Without the fake clock the dialog keeps its own, and the transfer runs in real
    // time.
    if (fake_clock) d.transfer_clock = &FakeClock;
    d.build_image = &PlaceTwoFiles;
    // Row 0 can be selected only once the device is listed.
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));
    d.SetText(d.password_entry, "pw");
    d.SelectRow(0);
    d.OnWriteFile();
    // The flag is up as soon as OnWriteFile returns, so no wait is needed here.
    ASSERT_EQ(d.write_in_progress.load(), 1);
  }
};

TEST_F(TransferTest, DirectoryThenFilesInOrderAndTheFlashEqualsTheImage) {
  testsupport::DeviceTestBed bed;
  // Echoes a little late, so that each progress message is shown before the next block is done.
  ASSERT_TRUE(bed.Start({"--password", "pw", "--delay", "60"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Start(d, false);
    // With 41 blocks and an echo delay of 60 ms the transfer needs about 2.5 s at least, well
    // within the limit.
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入完成"; }, 20000)) << d.ResultText();
    EXPECT_EQ(d.write_in_progress.load(), 0);

    std::vector<long> expected{kFirstBlock};
    for (long b = 32; b <= kLastBlock; ++b) expected.push_back(b);
    EXPECT_EQ(BlockParams(bed.emulator()), expected);
    // The right order is not enough: the device must also have accepted the password, been
    // addressed by its own MAC and written the block.
    for (const auto& e : LogOf(bed.emulator(), CMD_WRITE_BLOCK)) {
      EXPECT_EQ(e.verified, 1);
      EXPECT_EQ(e.mac, DefaultMac(0));
      EXPECT_EQ(e.outcome, "block-written");
    }

    const testsupport::EmulatedDeviceState state = bed.emulator().ReadState(0);
    // Compares the flash block by block with the image the dialog built, so a block written to the
    // wrong place shows up under its number.
    for (int b = kFirstBlock; b <= kLastBlock; ++b) {
      const std::vector<std::uint8_t> ours(d.image.Block(b), d.image.Block(b) + BLOCK_SIZE);
      EXPECT_EQ(state.FlashBlock(b), ours) << "block " << b;
      EXPECT_EQ(BlockStateAt(d.block_state, b), BLOCK_DONE) << b;
    }
    // The loop above would not notice a directory that is wrong in the image and in the flash
    // alike. These literal bytes check its start independently.
    const std::vector<std::uint8_t> directory = state.FlashBlock(kFirstBlock);
    EXPECT_EQ(std::vector<std::uint8_t>(directory.begin(), directory.begin() + 8),
              (std::vector<std::uint8_t>{0x20, 0x00, 0xE0, 0xFF, 0x27, 0x00, 0xD9, 0xFF}));

    // One progress text per acknowledgement, rising to completion.
    ASSERT_EQ(d.progress_texts.size(), static_cast<size_t>(kBlocks));
    // One block of 41 is 2.4 %, shown as 2.
    EXPECT_EQ(d.progress_texts.front(), "已写入  2%");
    // Index 39 holds the 40th text: 40 of 41 is 97.6 %, which is rounded to 98 and not cut to 97.
    // The last block gives the completion text in place of a percentage.
    EXPECT_EQ(d.progress_texts[kBlocks - 2], "已写入 98%");
    EXPECT_EQ(d.progress_texts.back(), "写入完成");
  });
}

// Steps the fake clock over both limits, counted from the start at 1000: nothing at 2 s, resends
// from 3 s, still running at 6 s, failure at 7 s.
TEST_F(TransferTest, SilentDeviceGetsTheBlockAgainFromTheThirdSecondAndTheTransferFailsAtTheSeventh) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:mute=5"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Start(d, true);
    ASSERT_TRUE(WaitFor([&] { return BlockSends(bed.emulator()) == 1; }, 3000));
    FakeNow().store(1002);
    // Real time has to pass here, because a wrong resend would need a moment to reach the
    // emulator's log.
    Drain(400);
    EXPECT_EQ(BlockSends(bed.emulator()), 1u) << "no resend within 2 s";

    FakeNow().store(1003);
    // The fake clock stays at 1003 while the count goes from one to three, so it decides only
    // whether resends are due, not how fast they follow each other.
    ASSERT_TRUE(WaitFor([&] { return BlockSends(bed.emulator()) >= 3; }, 3000));
    // Six seconds is the last whole second in which the transfer must still be alive. No
    // acknowledgement has come, so the directory block is the only one sent so far.
    FakeNow().store(1006);
    Drain(200);
    EXPECT_EQ(d.write_in_progress.load(), 1);
    for (long param : BlockParams(bed.emulator())) EXPECT_EQ(param, kFirstBlock);
    EXPECT_TRUE(d.progress_texts.empty());

    FakeNow().store(1007);
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入失败"; }, 3000)) << d.ResultText();
    EXPECT_EQ(d.write_in_progress.load(), 0);
    // The failure is the only text: without an acknowledgement no percentage is ever shown.
    EXPECT_EQ(d.progress_texts, std::vector<std::string>{"写入失败"});
    EXPECT_EQ(BlockStateAt(d.block_state, kFirstBlock), BLOCK_PENDING);
    // The count is taken after the failure, since the number of resends before it varies from run
    // to run.
    const size_t sent = BlockSends(bed.emulator());
    FakeNow().store(1100);
    Drain(400);
    EXPECT_EQ(BlockSends(bed.emulator()), sent) << "nothing is sent after the failure";

    // A new write starts again from the directory.
    d.OnWriteFile();
    // The clock now reads 1100. The new transfer must count from there: if it still counted from
    // 1000, it would resend or fail at once. With the clock standing still, the count stops at one
    // more.
    ASSERT_TRUE(WaitFor([&] { return BlockSends(bed.emulator()) == sent + 1; }, 3000));
    EXPECT_EQ(BlockParams(bed.emulator()).back(), kFirstBlock);
    EXPECT_EQ(d.build_calls, 2);
    // The failure text of the first attempt is gone as soon as the new write begins.
    EXPECT_EQ(d.ResultText(), "");
  });
}

// The same time-out without the fake clock, to show that the dialog's own clock also counts in
// seconds.
TEST_F(TransferTest, SilentDeviceEndsTheTransferAfterSevenSecondsOfTheRealClock) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:mute=5"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Start(d, false);
    const gint64 start = g_get_monotonic_time();
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入失败"; }, 12000)) << d.ResultText();
    const double seconds = (g_get_monotonic_time() - start) / 1e6;
    std::printf("silent device: transfer failed after %.2f s, %zu block sends\n", seconds,
                BlockSends(bed.emulator()));
    // Whole seconds: the first send is stamped anywhere inside its second.
    EXPECT_GT(seconds, 6.0);
    // A first send 0.9 s into its second is seven whole seconds old after only 6.1 s, while one at
    // the very start of a second needs the full 7 s. The rest up to 8.5 leaves room for polling.
    EXPECT_LT(seconds, 8.5);
  });
}

TEST_F(TransferTest, CorruptedEchoIsNotAcceptedAndTheBlockIsSentAgain) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:bad-echo=1"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Start(d, true);
    // Waits until the emulator has replied, so that the quiet period below really covers the
    // arrival of the wrong echo.
    ASSERT_TRUE(WaitForLog(bed.emulator(), [](const EmulatorLogEntry& e) {
      return e.cmd == CMD_WRITE_BLOCK && e.replies == 1;
    }));
    Drain(400);
    EXPECT_EQ(BlockSends(bed.emulator()), 1u) << "a wrong echo is not an acknowledgement";
    EXPECT_TRUE(d.progress_texts.empty());
    EXPECT_EQ(BlockStateAt(d.block_state, kFirstBlock), BLOCK_PENDING);

    FakeNow().store(1003);
    ASSERT_TRUE(WaitFor([&] { return BlockSends(bed.emulator()) >= 2; }, 3000));
    // Several resends may already be logged by now, so the pace is measured from this count and
    // not from one.
    const size_t before = BlockSends(bed.emulator());
    Drain(500);
    const std::vector<long> params = BlockParams(bed.emulator());
    std::printf("corrupted echoes: %zu sends of block 31 in 0.5 s of resending\n", params.size() - before);
    for (long param : params) EXPECT_EQ(param, kFirstBlock);
    // Each wrong echo ends a receive early; resends still keep their pace of one per 50 ms.
    EXPECT_LE(params.size() - before, 500u / 50u + 2u);
    EXPECT_TRUE(d.progress_texts.empty());

    // Wrong echoes must not restart the time-out either: it still ends seven seconds after the
    // first send.
    FakeNow().store(1007);
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入失败"; }, 3000)) << d.ResultText();
  });
}

// If each copy of an echo moved the transfer on, blocks would be sent twice or skipped.
TEST_F(TransferTest, DuplicatedAcknowledgementsDoNotMultiplyTheTraffic) {
  testsupport::DeviceTestBed bed;
  // Every reply leaves twice, the second copy right behind the first.
  ASSERT_TRUE(bed.Start({"--password", "pw", "--duplicate", "1"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Start(d, false);
    // Waits on the flag and not on the completion text, because the second copy of the last echo
    // may replace that text before it is seen.
    ASSERT_TRUE(WaitFor([&] { return d.write_in_progress.load() == 0; }, 20000));
    // Gives the copy of the last echo time to arrive before the texts are checked.
    Drain(300);
    std::vector<long> expected{kFirstBlock};
    for (long b = 32; b <= kLastBlock; ++b) expected.push_back(b);
    EXPECT_EQ(BlockParams(bed.emulator()), expected) << "each block exactly once";
    ASSERT_EQ(d.progress_texts.size(), static_cast<size_t>(kBlocks));
    EXPECT_EQ(d.progress_texts.back(), "写入完成");
    // The copy of the last echo comes after the end, and is handled like any reply of the target.
    EXPECT_EQ(d.ResultText(), "操作成功");
  });
}

TEST_F(TransferTest, LateEchoesOfResentBlockDoNotSendTheNextBlockAgain) {
  testsupport::DeviceTestBed bed;
  // Every echo comes 1.2 s late, so a block resent meanwhile is echoed several times.
  ASSERT_TRUE(bed.Start({"--password", "pw", "--delay", "1200"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    // The hooks are set by hand, because Start would install the two large files.
    d.transfer_clock = &FakeClock;
    d.build_image = [](EngineDialog& e, std::uint32_t& cursor) {
      // Three blocks of content and the directory make four blocks in all.
      static const std::vector<std::uint8_t> small = RandomBytes(600, 3);  // blocks 32..34
      return e.PlaceFile(0, cursor, small.data(), static_cast<std::uint32_t>(small.size()), true) < 0 ? -1 : 0;
    };
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));
    d.SetText(d.password_entry, "pw");
    d.SelectRow(0);
    d.OnWriteFile();
    ASSERT_TRUE(WaitFor([&] { return BlockSends(bed.emulator()) == 1; }, 3000));
    FakeNow().store(1003);  // resends of block 31 until its first echo arrives
    ASSERT_TRUE(WaitFor([&] { return BlockSends(bed.emulator()) >= 3; }, 3000));
    // The clock stays at 1003, so blocks 32 to 34 are zero seconds old while they wait and no
    // resend is due for them. A second send of one of them could only come from a late echo of
    // another block. Four echoes of 1.2 s each take at least 4.8 s.
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入完成"; }, 15000)) << d.ResultText();
    Drain(1500);  // the last late echoes arrive

    std::map<long, int> sends;
    for (long param : BlockParams(bed.emulator())) ++sends[param];
    std::printf("block 31 was sent %d times before its first echo came back\n", sends[kFirstBlock]);
    EXPECT_GE(sends[kFirstBlock], 3);
    for (long block = 32; block <= 34; ++block) EXPECT_EQ(sends[block], 1) << "block " << block;
    // Looking up a missing block above adds an entry with a count of zero, so the size proves only
    // that no other block was sent; the counts prove that these four were.
    EXPECT_EQ(sends.size(), 4u);
    EXPECT_EQ(d.progress_texts.size(), 4u) << "one progress text per block";
    EXPECT_EQ(d.progress_texts.back(), "写入完成");
  });
}

TEST_F(TransferTest, OtherCommandsAreRefusedWhileATransferRuns) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:mute=5"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Start(d, true);  // the clock stands still: the transfer waits for ever
    ASSERT_TRUE(WaitFor([&] { return BlockSends(bed.emulator()) == 1; }, 3000));
    // Has to be there before the commands run, since each of them opens a box. It answers with OK
    // and collects the texts in order.
    BoxAnswerer boxes(GTK_RESPONSE_OK);
    // A marker: a refused command must leave the result field as it is.
    d.SetText(d.result_entry, "keep");
    // Both fields match, so a mismatch cannot be what stops OnSetPassword.
    d.SetText(d.new_password_entry, "x");
    d.SetText(d.confirm_entry, "x");
    d.OnReadConfig();
    d.OnWriteConfig();
    d.OnReboot();
    d.OnEraseFirmware();
    d.OnSetPassword();
    d.OnWriteFile();
    // Five commands share one refusal; the second OnWriteFile has its own, and must not build
    // another image.
    const std::vector<std::string> expected{
        "正在写入文件，请稍后！", "正在写入文件，请稍后！", "正在写入文件，请稍后！",
        "正在写入文件，请稍后！", "正在写入文件，请稍后！", "已经处于写入文件当中，请稍后！"};
    EXPECT_EQ(boxes.texts, expected);
    EXPECT_EQ(d.ResultText(), "keep");
    EXPECT_EQ(d.build_calls, 1);

    // The table can still be emptied; the transfer keeps its target.
    d.OnRefresh();
    EXPECT_EQ(d.Rows(), 0);
    Drain(1200);
    // Searches are allowed during a transfer. Any other command in the log would mean that a
    // refused one had been sent after all.
    for (const EmulatorLogEntry& e : bed.emulator().Log()) {
      EXPECT_TRUE(e.cmd == CMD_SEARCH || (e.cmd == CMD_WRITE_BLOCK && e.param == kFirstBlock)) << e.line;
    }
    EXPECT_EQ(d.write_in_progress.load(), 1);
    FakeNow().store(1003);
    // The resend goes out although the table is empty and no row is selected.
    ASSERT_TRUE(WaitFor([&] { return BlockSends(bed.emulator()) >= 2; }, 3000));
    FakeNow().store(1010);
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入失败"; }, 3000)) << d.ResultText();
  });
}

TEST_F(TransferTest, RefusedBlockShowsTheRefusalThenTimesOut) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:refuse=5"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    Start(d, true);
    // The refusal is shown but does not end the transfer. Only the time-out at 1007 does, and its
    // text replaces the refusal.
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), "操作失败，可能密码错误");
    EXPECT_EQ(d.write_in_progress.load(), 1);
    FakeNow().store(1007);
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入失败"; }, 3000)) << d.ResultText();
  });
}

TEST_F(TransferTest, NothingPlacedOrACancelledImageSendsNothing) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));
    d.SetText(d.password_entry, "pw");
    d.SelectRow(0);

    // A negative result means the image was cancelled, and the flag is already down when
    // OnWriteFile returns.
    d.build_image = [](EngineDialog&, std::uint32_t&) { return -1; };
    d.OnWriteFile();
    EXPECT_EQ(d.write_in_progress.load(), 0);

    d.build_image = [](EngineDialog&, std::uint32_t&) { return 0; };  // places nothing
    d.OnWriteFile();
    // An empty image is not a cancelled one: the flag may be up for a moment, so the test waits
    // for it to fall. No failure or completion text may appear.
    ASSERT_TRUE(WaitFor([&] { return d.write_in_progress.load() == 0; }, 2000));
    Drain(500);
    EXPECT_EQ(BlockSends(bed.emulator()), 0u);
    EXPECT_TRUE(d.progress_texts.empty());
    EXPECT_EQ(d.ResultText(), "");
    // Both builders were called, so the two cases stopped after the build and not before it.
    EXPECT_EQ(d.build_calls, 2);
  });
}

}  // namespace
}  // namespace engine_test
