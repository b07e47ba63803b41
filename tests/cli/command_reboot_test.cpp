// reboot, against the emulator.
#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

class Reboot : public CliTest {};

TEST_F(Reboot, ReachesTheDevice) {
  StartDevices({"--devices", "2"});
  const CliRun run = RunCli({"reboot", Mac(0)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(Mac(0) + ": rebooting"), std::string::npos) << run.err;
  EXPECT_EQ(emulator().ReadState(0).Counter("reboots"), 1);
  EXPECT_EQ(emulator().ReadState(1).Counter("reboots"), 0);
}

}  // namespace
}  // namespace clitest
