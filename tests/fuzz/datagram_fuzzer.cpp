// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target over everything a received datagram reaches before a person sees it:
// classification, opening, the device-table merge and the configuration-block decoding.
// Input: one control byte (bit 1: open with an empty password instead of the test password), then
// the datagram as it came off the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/config_block.h"
#include "device/device_record.h"
#include "net/packet.h"
#include "net/seal.h"

namespace {

constexpr size_t RECV_BUFFER_BYTES = 2048;

// Kept across inputs, as the dialog keeps its table across datagrams; the window's size.
constexpr int TABLE_CAPACITY = 256;
DeviceTable& Devices() {
  static DeviceTable* table = new DeviceTable(TABLE_CAPACITY);
  return *table;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

PasswordBuffer& TestPassword() {
  static PasswordBuffer* buffer = [] {
    auto* b = new PasswordBuffer();
    static const char text[] = "fuzz-password";
    b->Store(text, sizeof text - 1);
    return b;
  }();
  return *buffer;
}

PasswordBuffer& EmptyPassword() {
  static PasswordBuffer* buffer = new PasswordBuffer();
  return *buffer;
}

void MergeIntoTable(NetPacket& reply) {
  DeviceTable& devices = Devices();
  const int before = devices.size();
  DeviceMerge merge = devices.Merge(reply);
  Check(devices.size() >= before && devices.size() <= TABLE_CAPACITY);
  Check(merge.index >= -1 && merge.index < devices.size());
  if (merge.index >= 0) {
    const DeviceRecord& record = devices[merge.index];
    Check(std::memcmp(record.mac.data(), reply.dev_mac, record.mac.size()) == 0);
    Check(devices.Find(record.mac) == merge.index);
    Check(record.ip.size() <= 15);
    Check(DeviceMacText(record).size() == 17);
  }
  // A full table only refuses; start again so the append path stays reachable.
  if (devices.size() == TABLE_CAPACITY) devices.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  ++data;
  --size;

  // The receiver reads at most 2048 bytes into a reused 2048-byte buffer.
  static uint8_t buffer[RECV_BUFFER_BYTES];
  const size_t length = size < RECV_BUFFER_BYTES ? size : RECV_BUFFER_BYTES;
  std::memset(buffer, 0xA5, sizeof buffer);  // stale content of an earlier datagram
  std::memcpy(buffer, data, length);

  const DatagramKind kind = ClassifyDatagram(buffer, length);
  if (length < NET_PACKET_SIZE) Check(kind == DatagramKind::IGNORED);
  if (kind == DatagramKind::IGNORED) return 0;

  NetPacket& packet = *reinterpret_cast<NetPacket*>(buffer);
  const uint16_t cmd = PacketCmd(packet);
  Check((cmd & REPLY_FLAG) != 0);

  switch (kind) {
    case DatagramKind::SEARCH_REPLY:
      Check(cmd == REPLY_SEARCH);
      MergeIntoTable(packet);
      break;
    case DatagramKind::SEALED_REPLY: {
      Check((cmd & ERROR_FLAG) == 0);
      const PasswordBuffer& key = (control & 2) ? EmptyPassword() : TestPassword();
      if (OpenPacket(&packet, &key) == 0 && cmd == REPLY_READ_CONFIG) {
        ConfigBlock block;
        std::memcpy(&block, packet.data, sizeof block);
        ConfigFormValues form;
        DecodeConfigBlock(block, form);
        Check(form.alias.size() <= 4 * CONFIG_ALIAS_BYTES);
        Check(form.work_mode >= 0 && form.work_mode <= 255);
      }
      break;
    }
    case DatagramKind::REFUSAL:
      Check((cmd & ERROR_FLAG) != 0);
      break;
    case DatagramKind::IGNORED:
      break;
  }
  return 0;
}
