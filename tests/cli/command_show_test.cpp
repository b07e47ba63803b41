// SPDX-License-Identifier: GPL-3.0-or-later
// show, against the emulator.
#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

// Reads one device's settings back through the program, first as JSON compared as a whole object,
// then as text.
class Show : public CliTest {};

TEST_F(Show, ReadsTheBlockWhateverTheDeviceIsCalled) {
  StartDevices({"--devices", "3", "--mac", "02:77:AB:CD:00:01"});
  const json expected = {{"alias", "读卡器-1"},   {"ip", "10.77.0.3"}, {"port", 80},
                         {"mask", "255.255.255.0"}, {"gateway", "10.77.0.1"}, {"mode", "tcp-server"},
                         {"target_ip", "0.0.0.0"},  {"target_port", 0}};
  // Four spellings of one device: colons, dashes, bare hex in mixed case, and its address. It is
  // the second of three, so a lookup that settled for the first would fail.
  for (const char* name : {"02:77:AB:CD:00:02", "02-77-ab-cd-00-02", "0277aBcD0002", "10.77.0.3"}) {
    const CliRun run = RunCli({"--json", "show", name});
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(run.Json(), expected) << name;
  }
  const CliRun text = RunCli({"show", "02:77:AB:CD:00:02"});
  EXPECT_NE(text.out.find("target-port  0"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace clitest
