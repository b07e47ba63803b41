// SPDX-License-Identifier: GPL-3.0-or-later
// reboot, against the emulator: the command ends once the device answers a search again.
#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

class Reboot : public CliTest {
 protected:
  // The emulator's lines about device k going down and coming back, in log order.
  std::vector<std::string> DownAndUp(long device) {
    std::vector<std::string> events;
    for (const auto& entry : emulator().Log()) {
      if (!entry.event.empty() && entry.device == device) events.push_back(entry.event);
    }
    return events;
  }
};

TEST_F(Reboot, WaitsUntilTheDeviceAnswersAgainAndSaysHowLongItWasGone) {
  StartDevices({"--devices", "2", "--reboot-ms", "700"});
  const CliRun run = RunCli({"--json", "reboot", Mac(0)});
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = run.Json();
  EXPECT_EQ(document["result"], "ok");
  EXPECT_EQ(document["ip"], "10.77.0.2");
  // It answered nothing for 700 ms: it cannot have been seen back any sooner.
  EXPECT_GE(document["gone_seconds"].get<double>(), 0.7) << run.out;
  // It came back before the command ended.
  EXPECT_EQ(DownAndUp(0), (std::vector<std::string>{"down", "up"}));
  EXPECT_EQ(emulator().ReadState(0).Counter("reboots"), 1);
  EXPECT_EQ(emulator().ReadState(1).Counter("reboots"), 0);

  const CliRun text = RunCli({"reboot", Mac(1)});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.err.find(Mac(1) + ": rebooted; answering again after "), std::string::npos) << text.err;
  EXPECT_NE(text.err.find(" s at 10.77.0.3\n"), std::string::npos) << text.err;
  EXPECT_EQ(DownAndUp(1), (std::vector<std::string>{"down", "up"}));
}

TEST_F(Reboot, ADeviceThatDoesNotComeBackInTimeIsNoReply) {
  // Down far longer than the command waits.
  StartDevices({"--reboot-ms", "600000"});
  const CliRun run = RunCli({"--json", "reboot", Mac(0), "--reboot-timeout", "1.5"});
  EXPECT_EQ(run.status, 3) << run.err;
  const json document = run.Json();
  EXPECT_EQ(document["result"], "no-reply");
  EXPECT_FALSE(document.contains("gone_seconds")) << run.out;
  EXPECT_EQ(document["message"], "reboot: the device did not answer a search again within 1.5 s");
  EXPECT_EQ(DownAndUp(0), (std::vector<std::string>{"down"}));
}

}  // namespace
}  // namespace clitest
