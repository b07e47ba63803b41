// SPDX-License-Identifier: GPL-3.0-or-later
// reboot, against the emulator: the command ends once the device answers a search again.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "net/packet.h"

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

// On a terminal the wait shows; Ctrl-C during it ends the command, saying the reboot was sent and
// taken.
TEST_F(Reboot, ATerminalSeesTheWaitAndCtrlCSaysTheRebootWasSent) {
  StartDevices({"--reboot-ms", "600000"});
  const TerminalSession session =
      RunOnTerminal({"reboot", Mac(0)}, {{"Device password: ", std::string(PASSWORD) + "\n"},
                                         {Mac(0) + "  rebooting", "\x03"}});
  EXPECT_EQ(session.status, 130) << session.screen;
  EXPECT_NE(session.screen.find("after the reboot was sent and acknowledged: the device had not answered again yet"),
            std::string::npos)
      << session.screen;
  EXPECT_EQ(DownAndUp(0), (std::vector<std::string>{"down"}));
}

// Whenever Ctrl-C comes, the message says whether the device was told to reboot.
TEST_F(Reboot, CtrlCSaysWhetherTheRebootWasSent) {
  StartDevices({"--devices", "3", "--reboot-ms", "600000", "--set", "1:mute=3"});
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::function<bool(const testsupport::EmulatorLogEntry&)> then;  // the moment to press Ctrl-C
    const char* message;
    int reboots;
  } cases[] = {
      {"during the search", {"reboot", "02:77:00:00:0f:ff"},
       [](const testsupport::EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH; },
       "torvexa-cli: interrupted during the search: nothing was sent\n", 0},
      // Device 1 acts on the reboot but does not answer it.
      {"before the acknowledgement", {"--timeout", "1", "reboot", Mac(1)},
       [](const testsupport::EmulatorLogEntry& e) { return e.cmd == 3 && e.device == 1; },
       "torvexa-cli: interrupted: the reboot was sent but not acknowledged; the device may be restarting\n", 1},
      {"while waiting for it to come back", {"reboot", Mac(2)},
       [](const testsupport::EmulatorLogEntry& e) { return !e.event.empty() && e.event == "down" && e.device == 2; },
       " s after the reboot was sent and acknowledged: the device had not answered again yet\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long before = LogUpToNow().empty() ? -1 : LogUpToNow().back().seq;
    CliProcess reboot(c.args);
    ASSERT_TRUE(emulator().WaitForLog([&](const testsupport::EmulatorLogEntry& e) { return e.seq > before && c.then(e); },
                                      std::chrono::seconds(60)));
    reboot.Signal(SIGINT);
    const CliRun run = reboot.Wait();
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(emulator().ReadState(0).Counter("reboots"), 0);
  EXPECT_EQ(emulator().ReadState(1).Counter("reboots"), 1);
  EXPECT_EQ(emulator().ReadState(2).Counter("reboots"), 1);
}

}  // namespace
}  // namespace clitest
