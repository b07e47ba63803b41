// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/emulator/flash_page.h"

#include <chrono>
#include <memory>

#include "device/block_image.h"
#include "net/seal.h"

namespace emulator_testing {

// Lays the page out in an in-memory flash image and sends it block by block, asking the shared
// state table for the next block each time. A block stops being pending only after its echo opened
// under the tool's password and matched the image. The first failure ends the run and leaves the
// remaining blocks unsent.
int WritePage(testsupport::ToolEndpoint& tool, const uint8_t mac[6], const uint8_t token[6],
              const std::string& page, std::string* error) {
  auto image = std::make_unique<BlockImage>();  // 352 KiB: not on the stack
  BlockStates states;
  ClearImage(*image, states);
  uint32_t cursor = FIRST_FILE_OFFSET;
  if (PlaceFile(*image, states, 0, cursor, page.data(), static_cast<uint32_t>(page.size()), true) < 0) {
    *error = "the page does not fit into the flash";
    return -1;
  }
  int written = 0;
  for (int block = LowestPendingBlock(states); block >= 0; block = LowestPendingBlock(states)) {
    const std::string name = "block " + std::to_string(block);
    if (tool.SendCommand(CMD_WRITE_BLOCK, static_cast<uint16_t>(block), image->Block(block), mac, token) !=
        static_cast<ssize_t>(NET_PACKET_SIZE)) {
      *error = name + " could not be sent";
      return -1;
    }
    NetPacket ack;
    // A generous guard: the emulator answers at once on the test network.
    if (!tool.Receive(&ack, std::chrono::seconds(10), [block](const NetPacket& p) {
          // The error flag is masked off so that a refusal also ends the wait instead of running
          // into the timeout. Comparing the block number passes over an answer to another block.
          return (PacketCmd(p) & ~ERROR_FLAG) == REPLY_WRITE_BLOCK && PacketParam(p) == block;
        })) {
      *error = name + " was not acknowledged";
      return -1;
    }
    if ((PacketCmd(ack) & ERROR_FLAG) != 0 || OpenPacket(&ack, &tool.password) != 0 ||
        !BlockMatches(*image, static_cast<uint32_t>(block), ack.data)) {
      *error = name + " was refused or echoed wrong";
      return -1;
    }
    // Without this mark the loop would pick the same block again.
    SetBlockState(states, block, BLOCK_DONE);
    ++written;
  }
  return written;
}

}  // namespace emulator_testing
