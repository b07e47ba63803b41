// SPDX-License-Identifier: GPL-3.0-or-later
// The command line works while the window's engine runs on the same machine: both listen on the
// same port, and the devices' broadcast replies reach both.
#include <gtest/gtest.h>

#include "device/device_engine.h"
#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

// Waits until device `mac` answers a search that `engine` sent after `searches`.
bool AnswersAfter(DeviceEngine& engine, const std::string& mac, std::uint64_t searches) {
  for (;;) {
    EngineEvent event;
    // Only a deadlock guard: the emulator answers within milliseconds.
    if (!engine.WaitEvent(event, 20000)) return false;
    if (event.kind != EngineEventKind::DEVICE_CHANGED) continue;
    const DeviceRecord& record = engine.device(event.device);
    if (DeviceMacText(record) == mac && record.last_answer_search > searches) return true;
  }
}

class Alongside : public CliTest {};

TEST_F(Alongside, AnotherEngineOnTheSamePortDisturbsNeither) {
  StartDevices({"--devices", "2"});
  DeviceEngine window("TORVEXA_ID_READER", 256);
  ASSERT_TRUE(window.Start());
  std::uint64_t before = window.searches_sent();
  ASSERT_GE(window.Search(), 0);
  ASSERT_TRUE(AnswersAfter(window, Mac(1), before));

  const CliRun shown = RunCli({"--json", "show", Mac(1)});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.Json()["port"], 80);
  const CliRun set = RunCli({"set", Mac(1), "port=8080"});
  ASSERT_EQ(set.status, 0) << set.err;

  // The other engine still hears its own answers, and commands its device as before.
  before = window.searches_sent();
  ASSERT_GE(window.Search(), 0);
  ASSERT_TRUE(AnswersAfter(window, Mac(1), before));
  const auto session = window.OpenSession(SessionDelivery::DISPATCH);
  session->SetPassword(PASSWORD);
  ASSERT_TRUE(session->SetDevice(window.device(0)));
  ASSERT_TRUE(session->Send(DeviceRequest::Reboot()));
  bool accepted = false;
  for (EngineEvent event; !accepted && window.WaitEvent(event, 20000);) {
    accepted = event.kind == EngineEventKind::COMMAND_DONE && event.outcome == CommandOutcome::ACCEPTED;
  }
  EXPECT_TRUE(accepted);
  window.Stop();
  EXPECT_EQ(emulator().ReadState(1).config[34], 0x90);  // 8080
}

}  // namespace
}  // namespace clitest
