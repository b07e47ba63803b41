// SPDX-License-Identifier: GPL-3.0-or-later
// uri, against the emulator.
#include <gtest/gtest.h>

#include "base/text_encoding.h"
#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

// Writes a URI through the program and reads the device's memory back to see which bytes arrived.
class Uri : public CliTest {};

TEST_F(Uri, LandsInTheDeviceInItsEncoding) {
  StartDevices({});
  ASSERT_EQ(RunCli({"uri", Mac(0), "http://10.77.0.2/接口"}).status, 0);
  const auto state = emulator().ReadState(0);
  const std::string uri = ToGb18030("http://10.77.0.2/接口");
  EXPECT_EQ(std::string(state.uri.begin(), state.uri.begin() + static_cast<long>(uri.size())), uri);
  EXPECT_EQ(state.uri[uri.size()], 0);
}

TEST_F(Uri, ATooLongOneIsRefusedBeforeSending) {
  StartDevices({});
  // The device's URI field is 256 bytes, so 256 characters would leave no room for the zero that
  // ends the text.
  ExpectRefusedBeforeSending({{{"uri", Mac(0), std::string(256, 'u')}, ""}});
}

}  // namespace
}  // namespace clitest
