// SPDX-License-Identifier: GPL-3.0-or-later
// write-files, against the emulator: the image in the flash, block by block, and the progress.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/command_steps.h"
#include "cli/page_source.h"
#include "fleet/page_image.h"
#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

// Flash is looked at in 256-byte blocks here: block 31 holds the directory and file 0 starts at
// block 32. The helpers read a state already taken from the emulator, so a test has to call
// ReadState after the command has ended.
class WriteFiles : public CliTest {
 protected:
  // Start block of file k, from the directory in block 31.
  static int StartBlock(const testsupport::EmulatedDeviceState& state, int file) {
    // An entry takes 4 bytes, so file 1 is described by bytes 4 to 7: its start block in the first
    // 16 bits, a check value in the second.
    const auto directory = state.FlashBlock(31);
    const int start = Le16(directory, static_cast<size_t>(4 * file));
    // The two halves must add up to zero modulo 65536: a start of 32 goes with 65504. A mismatch
    // fails the test, but the start is still returned, so the caller's own comparisons run too.
    EXPECT_EQ((start + Le16(directory, static_cast<size_t>(4 * file + 2))) & 0xFFFF, 0);
    return start;
  }
  // The text may run over several blocks, as a file's blocks follow one another; block 32 begins
  // at byte 8192. Nothing is clamped, so the caller must keep block * 256 + length within the
  // flash.
  static std::string FlashText(const testsupport::EmulatedDeviceState& state, int block, size_t length) {
    return std::string(state.flash.begin() + block * 256, state.flash.begin() + block * 256 + static_cast<long>(length));
  }
};

TEST_F(WriteFiles, TheBuiltInPageAndTheMessageTableLandInTheFlash) {
  StartDevices({});
  const CliRun run = RunCli({"--json", "write-files", Mac(0)});
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = run.Json();
  EXPECT_EQ(document["blocks"], document["total"]);

  const char* source = std::getenv("TORVEXA_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/res/index.html", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened also gives an empty string, and the comparison below would
  // then look at a single zero byte.
  ASSERT_FALSE(page.empty());
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(StartBlock(state, 0), 32);
  EXPECT_EQ(FlashText(state, 32, page.size() + 1), page + std::string(1, '\0'));
  const int catalogue = StartBlock(state, 1);
  // The page and its zero terminator are rounded up to whole blocks. A page of 255 bytes fills one
  // block and puts file 1 at 33; with 256 bytes the terminator needs a second block and file 1
  // moves to 34.
  EXPECT_EQ(catalogue, 32 + static_cast<int>((page.size() + 1 + 255) / 256));
  EXPECT_NE(state.FlashBlock(catalogue), std::vector<std::uint8_t>(256, 0));
  // Each block of the image reached the device, the directory first, then the files in order (a
  // block resent after silence counts once).
  std::vector<long> blocks;
  for (const auto& entry : LogUpToNow()) {
    // Only neighbours are merged: 31, 32, 32, 33 becomes 31, 32, 33. A block written again after a
    // different one stays in the list and breaks the order check below.
    if (entry.outcome == "block-written" && (blocks.empty() || blocks.back() != entry.param)) {
      blocks.push_back(entry.param);
    }
  }
  ASSERT_EQ(static_cast<int>(blocks.size()), document["total"].get<int>());
  EXPECT_EQ(blocks.front(), 31);
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], 31 + static_cast<long>(i));
  // Strictly greater, so file 1 must reach beyond its first block.
  EXPECT_GT(blocks.back(), catalogue);
}

TEST_F(WriteFiles, APageFileIsWrittenInsteadOfTheBuiltInOne) {
  StartDevices({});
  // The two Chinese characters take three bytes each in UTF-8, and size() counts bytes: 38 here,
  // 39 with the terminator. That fits one block, hence file 1 at block 33 below.
  const std::string page = "<html><body>lobby 大厅</body></html>";
  const CliRun run = RunCli({"write-files", Mac(0), "--page", WriteFile("page.html", page)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("wrote"), std::string::npos) << run.err;
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(FlashText(state, 32, page.size() + 1), page + std::string(1, '\0'));
  EXPECT_EQ(StartBlock(state, 1), 33);
}

TEST_F(WriteFiles, ATerminalSeesTheProgressAndAPipeDoesNot) {
  StartDevices({});
  const TerminalSession session =
      RunOnTerminal({"write-files", Mac(0)}, {{"Device password: ", std::string(PASSWORD) + "\n"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  // The full bar is 30 marks wide; finding it shows that the last drawing reached the end rather
  // than stopping short.
  EXPECT_NE(session.screen.find("[##############################] 100%"), std::string::npos) << session.screen;
  EXPECT_NE(session.screen.find(" blocks/s  0:00 left"), std::string::npos) << session.screen;
  // Drawn in place: the line starts over rather than scrolling.
  EXPECT_NE(session.screen.find("\r["), std::string::npos) << session.screen;

  const CliRun piped = RunCli({"write-files", Mac(0)});
  EXPECT_EQ(piped.status, 0) << piped.err;
  // The bar carries a percentage, so the absence of any percent sign shows that none of it went to
  // the pipe.
  EXPECT_EQ(piped.err.find('%'), std::string::npos) << piped.err;
}

TEST_F(WriteFiles, ADeviceThatStopsAnsweringEndsWithThree) {
  StartDevices({"--set", "0:mute=5"});
  const CliRun run = RunCli({"write-files", Mac(0)});
  EXPECT_EQ(run.status, 3) << run.err;
  // The count in the message is 0, so the device fell silent before any block was counted as
  // written.
  EXPECT_NE(run.err.find("stopped answering after 0 of"), std::string::npos) << run.err;
}

TEST_F(WriteFiles, APageThatCannotBeReadOrDoesNotFitIsRefusedBeforeSending) {
  StartDevices({});
  // 400000 bytes exceed even the whole flash of 352 KiB, which is 360448 bytes. The second path is
  // only named, never created.
  ExpectRefusedBeforeSending({
      {{"write-files", Mac(0), "--page", WriteFile("big.html", std::string(400000, 'x'))}, ""},
      {{"write-files", Mac(0), "--page", Path("none.html")}, ""},
  });
}

// An empty page would leave a blank web page on the device: refused unless --force, for write-files
// and for a plan's rows alike.
TEST_F(WriteFiles, AnEmptyPageIsRefusedUnlessForced) {
  StartDevices({});
  const std::string empty = WriteFile("empty.html", "");
  const std::string plan = WriteFile("plan.csv", "mac,write-files\n" + Mac(0) + ",yes\n");
  // Both commands must give the same words, path included, so the text is built once and used for
  // the two cases.
  const std::string refusal = "the page " + empty + " is empty: the devices' web page would be blank; give --force";
  ExpectRefusedBeforeSending({
      {{"write-files", Mac(0), "--page", empty}, refusal},
      {{"apply", plan, "--page", empty}, refusal},
  });
  const CliRun forced = RunCli({"write-files", Mac(0), "--page", empty, "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // The page is its terminator alone.
  EXPECT_EQ(emulator().ReadState(0).FlashBlock(32), std::vector<std::uint8_t>(256, 0));
  // An unwritten flash reads as zeros as well, so the zero block above proves nothing by itself;
  // the log shows that blocks really were sent.
  EXPECT_GT(CountOutcome("block-written"), 0);
}

// Every file a user names is read no further than its limit, and the message names the limit:
// /dev/zero ends nothing but the reading.
TEST_F(WriteFiles, DevZeroAsAPagePlanOrFieldsDocumentIsRefusedAtItsLimitBeforeSending) {
  StartDevices({});
  ExpectRefusedBeforeSending({
      {{"write-files", Mac(0), "--page", "/dev/zero"}, "is larger than the device's whole flash (352 KiB): at most "},
      {{"apply", "/dev/zero"}, "/dev/zero is larger than 16 MiB: not read"},
      {{"set", Mac(0), "--from", "/dev/zero"}, "/dev/zero is larger than 1 MiB: not read"},
      {{"--password-file", "/dev/zero", "show", Mac(0)}, "longer than a password may be (255 bytes)"},
  });
}

// The message for a page too large says how much fits, and exactly that much does.
TEST_F(WriteFiles, APageTooLargeSaysHowManyBytesFit) {
  StartDevices({});
  // The limit comes from the program's own calculation, so the test follows a change in the
  // image's other contents. One byte over it must be refused and the exact size written.
  const std::uint32_t fits = LongestPageThatFits();
  ASSERT_GT(fits, 300000u);
  const CliRun refused = RunCli({"write-files", Mac(0), "--page", WriteFile("big.html", std::string(fits + 1, 'x'))});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("at most " + std::to_string(fits) + " bytes of page fit"), std::string::npos) << refused.err;
  // This has to stand before the second run, which does write blocks.
  EXPECT_EQ(CountOutcome("block-written"), 0);
  const CliRun written = RunCli({"write-files", Mac(0), "--page", WriteFile("full.html", std::string(fits, 'x'))});
  EXPECT_EQ(written.status, 0) << written.err;
}

// The image the program writes for `page`, built by its own steps.
FlashImage ExpectedImage(const std::string& page) {
  // The image is built without a device, with both output streams captured so that an error text
  // can be shown. If PlacePage fails, the expectation records it and an empty image is returned
  // instead of dereferencing a null pointer.
  GlobalOptions global;
  std::ostringstream out;
  std::ostringstream err;
  ProcessTerminal terminal;
  const CommandContext context{global, out, err, terminal, nullptr, false, false};
  std::shared_ptr<const FlashImage> image;
  EXPECT_EQ(PlacePage(context, page, &image), EXIT_DONE) << err.str();
  return image != nullptr ? *image : FlashImage();
}

// Three devices written at once, named by MAC and by address, each holding the whole image byte for
// byte; the device not named keeps an empty flash.
TEST_F(WriteFiles, SeveralDevicesAtOnceEachHoldTheImageByteForByte) {
  StartDevices({"--devices", "4", "--spread", "2"});
  // The page is 60030 bytes, or 235 blocks with its terminator, so the comparison below covers a
  // file of many blocks.
  const std::string page = "<html><body>" + std::string(60000, 'x') + " 门</body></html>";
  const CliRun run = RunCli({"--json", "write-files", Mac(2), Mac(0), "10.77.0.5", "--jobs", "3", "--page",
                             WriteFile("page.html", page)});
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = run.Json();
  ASSERT_EQ(document["devices"].size(), 3u) << run.out;
  // In the order named.
  EXPECT_EQ(document["devices"][0]["mac"], Mac(2));
  EXPECT_EQ(document["devices"][1]["mac"], Mac(0));
  EXPECT_EQ(document["devices"][2]["mac"], Mac(3));
  for (const json& device : document["devices"]) {
    EXPECT_EQ(device["result"], "ok") << device;
    EXPECT_EQ(device["blocks"], device["total"]) << device;
  }
  // The duration differs from run to run, so it is copied from the document itself; the other
  // fields must match exactly and no further field may appear.
  EXPECT_EQ(document["summary"], (json{{"devices", 3}, {"ok", 3}, {"seconds", document["summary"]["seconds"]},
                                       {"status", 0}}));

  const FlashImage image = ExpectedImage(page);
  for (int device : {0, 2, 3}) {
    const auto state = emulator().ReadState(device);
    // The size is asserted first because memcmp below reads every block up to BLOCK_COUNT.
    ASSERT_EQ(state.flash.size(), static_cast<size_t>(BLOCK_COUNT) * BLOCK_SIZE);
    int differing = 0;
    for (int block = 0; block < BLOCK_COUNT; ++block) {
      // The comparison yields 0 or 1, so this counts differing blocks and gives one failure per
      // device instead of one per block.
      differing += std::memcmp(state.flash.data() + block * BLOCK_SIZE, image.Block(block), BLOCK_SIZE) != 0;
    }
    EXPECT_EQ(differing, 0) << "device " << device;
  }
  const auto untouched = emulator().ReadState(1);
  EXPECT_EQ(untouched.flash, std::vector<std::uint8_t>(untouched.flash.size(), 0));
}

TEST_F(WriteFiles, OfSeveralDevicesAMissingOneFailsAloneAndAnAmbiguousNameStopsAll) {
  StartDevices({"--devices", "3", "--set", "2:ip=10.77.0.2"});
  for (const auto& [names, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{Mac(1), "10.77.0.2"}, "2 devices report 10.77.0.2"},
           {{Mac(1), "10.77.0.3"}, Mac(1) + " is named twice"},
           {{Mac(1), "reader-1"}, ""}}) {
    std::vector<std::string> args{"write-files"};
    args.insert(args.end(), names.begin(), names.end());
    const CliRun refused = RunCli(args);
    EXPECT_EQ(refused.status, 2) << names[1] << ": " << refused.err;
    EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
  }
  // Mac(1) was a valid name in all three commands, yet it received nothing: names are settled
  // before the first block goes out.
  EXPECT_EQ(CountOutcome("block-written"), 0);

  const CliRun run = RunCli({"write-files", Mac(1), "02:77:00:00:00:99"});
  // One device that does not reply sets the status for the whole run, although the other was
  // written.
  EXPECT_EQ(run.status, 3) << run.err;
  std::istringstream lines(run.out);
  std::vector<std::string> table;
  for (std::string line; std::getline(lines, line);) table.push_back(line);
  // A heading, a row for each of the two devices and the total. The rows are indexed below, so a
  // wrong count must end the test here.
  ASSERT_EQ(table.size(), 4u) << run.out;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  EXPECT_EQ(table[1].rfind(Mac(1) + "  10.77.0.3  ok ", 0), 0u) << run.out;
  EXPECT_EQ(table[2].rfind("02:77:00:00:00:99", 0), 0u) << run.out;
  EXPECT_NE(table[2].find("no-reply  0/0"), std::string::npos) << run.out;
  EXPECT_NE(table[2].find("did not answer the search"), std::string::npos) << run.out;
  EXPECT_EQ(table[3].rfind("2 devices: 1 ok, 1 failed (1 no-reply) in ", 0), 0u) << run.out;
  EXPECT_NE(emulator().ReadState(1).FlashBlock(31), std::vector<std::uint8_t>(256, 0));
}

TEST_F(WriteFiles, OfSeveralDevicesATerminalSeesALineForEachAndATotal) {
  // A block answered 2 ms late at the soonest: the writes take seconds, time for many drawings.
  StartDevices({"--devices", "2", "--delay", "2"});
  // With its terminator the page takes 1172 blocks on each device.
  const std::string page = WriteFile("page.html", std::string(300000, 'p'));
  const TerminalSession session = RunOnTerminal({"write-files", Mac(0), Mac(1), "--page", page},
                                                {{"Device password: ", std::string(PASSWORD) + "\n"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  for (int device : {0, 1}) {
    EXPECT_NE(session.screen.find("  " + Mac(device) + "  write-files   ["), std::string::npos) << session.screen;
  }
  EXPECT_NE(session.screen.find(" of 2 done, "), std::string::npos) << session.screen;
  EXPECT_NE(session.screen.find(" blocks/s, about "), std::string::npos) << session.screen;
  // Three lines drawn in place, over and over, then taken away before the table.
  EXPECT_NE(session.screen.find("\r\x1b[2A\r\x1b[J  " + Mac(0)), std::string::npos) << session.screen;
  // In the sequence above, ESC[2A raises the cursor from the third progress line to the first and
  // ESC[J clears from there down, so the table begins where the progress stood.
  EXPECT_NE(session.screen.find("2 devices: 2 ok"), std::string::npos) << session.screen;

  const CliRun piped = RunCli({"write-files", Mac(0), Mac(1)});
  EXPECT_EQ(piped.status, 0) << piped.err;
  // With several devices the error stream stays wholly empty on success, unlike the single-device
  // run, which reports there what it wrote.
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace clitest
