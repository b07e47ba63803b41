// write-files, against the emulator: the image in the flash, block by block, and the progress.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

class WriteFiles : public CliTest {
 protected:
  // Start block of file k, from the directory in block 31.
  static int StartBlock(const testsupport::EmulatedDeviceState& state, int file) {
    const auto directory = state.FlashBlock(31);
    const int start = Le16(directory, static_cast<size_t>(4 * file));
    EXPECT_EQ((start + Le16(directory, static_cast<size_t>(4 * file + 2))) & 0xFFFF, 0);
    return start;
  }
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
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(page.empty());
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(StartBlock(state, 0), 32);
  EXPECT_EQ(FlashText(state, 32, page.size() + 1), page + std::string(1, '\0'));
  const int catalogue = StartBlock(state, 1);
  EXPECT_EQ(catalogue, 32 + static_cast<int>((page.size() + 1 + 255) / 256));
  EXPECT_NE(state.FlashBlock(catalogue), std::vector<std::uint8_t>(256, 0));
  // Each block of the image reached the device, the directory first, then the files in order (a
  // block resent after silence counts once).
  std::vector<long> blocks;
  for (const auto& entry : LogUpToNow()) {
    if (entry.outcome == "block-written" && (blocks.empty() || blocks.back() != entry.param)) {
      blocks.push_back(entry.param);
    }
  }
  ASSERT_EQ(static_cast<int>(blocks.size()), document["total"].get<int>());
  EXPECT_EQ(blocks.front(), 31);
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], 31 + static_cast<long>(i));
  EXPECT_GT(blocks.back(), catalogue);
}

TEST_F(WriteFiles, APageFileIsWrittenInsteadOfTheBuiltInOne) {
  StartDevices({});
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
  EXPECT_NE(session.screen.find("[##############################] 100%"), std::string::npos) << session.screen;
  EXPECT_NE(session.screen.find(" blocks/s  0:00 left"), std::string::npos) << session.screen;
  // Drawn in place: the line starts over rather than scrolling.
  EXPECT_NE(session.screen.find("\r["), std::string::npos) << session.screen;

  const CliRun piped = RunCli({"write-files", Mac(0)});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find('%'), std::string::npos) << piped.err;
}

TEST_F(WriteFiles, ADeviceThatStopsAnsweringEndsWithThree) {
  StartDevices({"--set", "0:mute=5"});
  const CliRun run = RunCli({"write-files", Mac(0)});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("stopped answering after 0 of"), std::string::npos) << run.err;
}

TEST_F(WriteFiles, APageThatCannotBeReadOrDoesNotFitIsRefusedBeforeSending) {
  StartDevices({});
  ExpectRefusedBeforeSending({
      {{"write-files", Mac(0), "--page", WriteFile("big.html", std::string(400000, 'x'))}, ""},
      {{"write-files", Mac(0), "--page", Path("none.html")}, ""},
  });
}

}  // namespace
}  // namespace clitest
