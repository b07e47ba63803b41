// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine does per received datagram, measured without sockets or a window: merging a search
// reply into a full device table (a linear search over 256 MACs), and the block-acknowledgement check
// of a transfer (compare with the image, find the next pending block). Figures are per datagram; the
// ratio line relates them to the 50 ms receive wait that bounds one pass of the receiver loop.
#include <benchmark/benchmark.h>

#include <cstring>

#include "device/block_image.h"
#include "device/device_record.h"
#include "net/packet.h"

namespace {

// Time of one iteration divided by the 50 ms that one receiver pass may wait.
benchmark::Counter SharePerPass() {
  return benchmark::Counter(0.050, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

NetPacket SearchReply(int k) {
  NetPacket reply;
  std::memset(&reply, 0, sizeof reply);
  const std::uint8_t mac[6] = {0x02, 0x77, 0x00, 0x00, static_cast<std::uint8_t>(k >> 8),
                               static_cast<std::uint8_t>(k)};
  std::memcpy(reply.dev_mac, mac, 6);
  SetPacketCmd(&reply, REPLY_SEARCH);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&reply);
  bytes[44] = 10;
  bytes[45] = 77;
  bytes[46] = 0;
  bytes[47] = static_cast<std::uint8_t>(k);
  std::memcpy(bytes + 48, "reader", 6);
  bytes[70] = 1;
  bytes[71] = 3;
  return reply;
}

// An unchanged device answering its search, in a full table: the case of every second. The window's
// 256 rows, and the 4096 devices of a tool without rows.
void BM_MergeKnownDeviceFullTable(benchmark::State& state) {
  const int capacity = static_cast<int>(state.range(0));
  DeviceTable devices(capacity);
  for (int k = 0; k < capacity; ++k) {
    NetPacket reply = SearchReply(k);
    devices.Merge(reply);
  }
  const NetPacket reply = SearchReply(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    NetPacket copy = reply;
    benchmark::DoNotOptimize(devices.Merge(copy));
  }
  state.counters["share_of_50ms_pass"] = SharePerPass();
}
BENCHMARK(BM_MergeKnownDeviceFullTable)->Args({256, 0})->Args({256, 255})->Args({4096, 0})->Args({4096, 4095});

// The receiver's check of one acknowledgement during a transfer of the whole file area, and the
// search for the next block to send.
void BM_AcknowledgementCheck(benchmark::State& state) {
  static BlockImage image;
  static BlockStates states;
  ClearImage(image, states);
  static std::uint8_t page[IMAGE_SIZE];
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  PlaceFile(image, states, 0, cursor, page, IMAGE_SIZE - FIRST_FILE_OFFSET - 2, true);
  // Everything below the acknowledged block is done: the search for the next one is the longest.
  const int block = static_cast<int>(state.range(0));
  for (int b = 0; b < block; ++b) {
    if (BlockStateAt(states, b) == BLOCK_PENDING) SetBlockState(states, b, BLOCK_DONE);
  }
  std::uint8_t echo[BLOCK_SIZE];
  std::memcpy(echo, image.Block(block), BLOCK_SIZE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(BlockMatches(image, static_cast<std::uint32_t>(block), echo));
    benchmark::DoNotOptimize(LowestPendingBlock(states));
  }
  state.counters["share_of_50ms_pass"] = SharePerPass();
}
BENCHMARK(BM_AcknowledgementCheck)->Arg(DIRECTORY_BLOCK)->Arg(BLOCK_COUNT - 1);

}  // namespace

BENCHMARK_MAIN();
