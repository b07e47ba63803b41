// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a web page into an emulated device's flash the way the tool does, through the tool's side
// of the test network: the tool's own block placement, one block at a time, each echo awaited.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/tool_endpoint.h"

namespace emulator_testing {

// Places page as file 0 with its terminator (directory in block 31, the file from block 32),
// sends the lowest pending block and waits for its verified echo before the next. Returns the
// number of blocks written, or -1 with *error when a block is refused or not echoed.
int WritePage(testsupport::ToolEndpoint& tool, const uint8_t mac[6], const uint8_t token[6],
              const std::string& page, std::string* error);

}  // namespace emulator_testing
