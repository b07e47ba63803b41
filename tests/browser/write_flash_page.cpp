// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a page file into the flash of emulated device K (default 0) from the tool's side of the
// private test network, placed as the tool places it and sent block by block with each echo
// awaited. For scripted tests; the device password, if any, comes from TORVEXA_DEVICE_PASSWORD.
//
//   write_flash_page FILE [K]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_network.h"
#include "tests/support/tool_endpoint.h"
#include "tests/tools/emulator/flash_page.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: write_flash_page FILE [DEVICE]\n", stderr);
    return 2;
  }
  // It broadcasts: only inside the namespace of tests/harness/in-netns.
  if (!testsupport::InPrivateNetworkNamespace()) {
    std::fputs("write_flash_page: refusing to run outside a private network namespace\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "write_flash_page: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int device = argc == 3 ? std::atoi(argv[2]) : 0;

  // The emulator's default identities: device k adds k to device 0's, which for fewer than 16
  // devices changes only the last byte.
  uint8_t mac[6] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
  uint8_t token[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0};
  mac[5] = static_cast<uint8_t>(mac[5] + device);
  token[5] = static_cast<uint8_t>(token[5] + device);

  testsupport::ToolEndpoint tool;
  if (tool.Enumerate() < 1) {
    std::fputs("write_flash_page: no interface to send from\n", stderr);
    return 1;
  }
  const char* password = std::getenv("TORVEXA_DEVICE_PASSWORD");
  tool.SetPassword(password != nullptr ? password : "");
  std::string error;
  const int blocks = emulator_testing::WritePage(tool, mac, token, page, &error);
  if (blocks < 0) {
    std::fprintf(stderr, "write_flash_page: %s\n", error.c_str());
    return 1;
  }
  std::printf("%d blocks written to device %d\n", blocks, device);
  return 0;
}
