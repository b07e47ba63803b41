// SPDX-License-Identifier: GPL-3.0-or-later
// The emulator program's own answers before it plays any device: its version, and the firmware
// version's option that once had that option's name.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"

namespace {

TEST(EmulatorProgram, VersionIsTheProgramsAndTheFirmwaresHasAnOptionOfItsOwn) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* output;  // a pattern of the whole output
  } cases[] = {
      {{"--version"}, 0, "torvexa-device-emulator [0-9]+\\.[0-9]+\\.[0-9]+\n"},
      {{"-n", "3", "--firmware-version", "1.3", "--version"}, 0, "torvexa-device-emulator [0-9]+\\.[0-9]+\\.[0-9]+\n"},
      // The old form: a firmware version after --version is refused with the way to give it.
      {{"--version", "2.3"}, 2,
       "torvexa-device-emulator: unexpected argument 2\\.3 \\(--version takes no value; the devices' firmware version "
       "is --firmware-version A\\.B\\)\n\\(see --help\\)\n"},
      {{"--firmware-version", "2"}, 2, "torvexa-device-emulator: bad --firmware-version: 2\n\\(see --help\\)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv{testsupport::EmulatorProcess::ExecutablePath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(testsupport::RunProgram(argv, &output), c.status) << output;
    EXPECT_TRUE(std::regex_match(output, std::regex(c.output))) << output;
  }
}

}  // namespace
