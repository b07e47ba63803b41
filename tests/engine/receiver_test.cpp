// What the receiver thread and OnPacketsQueued do with each kind of datagram, fed from a socket of
// the test inside its private namespace: lengths, flags, sealing, and whose reply it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/seal.h"
#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

const std::uint8_t kTargetMac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
const std::uint8_t kTargetToken[6] = {9, 8, 7, 6, 5, 4};

// One case of the table: the datagram to send and the state expected afterwards. In cmd, a reply
// carries 0x80 on top of the request code and a refusal 0xC0, so a search 0x04 is answered by 0x84
// or refused by 0xC4.
struct Datagram {
  const char* name;
  std::uint16_t cmd;
  std::uint16_t param;
  std::uint8_t mac_last;  // last MAC byte; 0x50 with kTargetToken is the target
  bool other_token;
  const char* seal_with;  // null: sent as built
  size_t length;
  // A running total, not the change made by this case, because rows stay in the table from one
  // case to the next.
  int rows;             // table rows afterwards
  const char* result;   // result field afterwards
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::RequireGtk();
    // Must come before socket(), since a socket stays in the network namespace it was created in.
    ASSERT_TRUE(testsupport::InPrivateNetworkNamespace());
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override { close(sender_); }

  void Send(const Datagram& d) {
    // Never smaller than a whole packet, so the field writes and the sealing stay in bounds even
    // when only 287 bytes are sent. A length of 300 adds 12 zero bytes behind the packet.
    std::vector<std::uint8_t> bytes(std::max(d.length, NET_PACKET_SIZE), 0);
    NetPacket* packet = reinterpret_cast<NetPacket*>(bytes.data());
    std::memcpy(packet->dev_mac, kTargetMac, 6);
    packet->dev_mac[5] = d.mac_last;
    std::memcpy(packet->dev_token, kTargetToken, 6);
    // Flipping one byte (9 becomes 0xF6) is enough to make the token differ while the MAC still
    // matches.
    if (d.other_token) packet->dev_token[0] ^= 0xFF;
    SetPacketCmd(packet, d.cmd);
    SetPacketParam(packet, d.param);
    std::memcpy(bytes.data() + 48, "dev", 3);  // alias of a search reply
    // Bytes 44 to 47 hold the address of a search reply: mac_last 0x02 gives 10.0.0.2.
    bytes[44] = 10;
    bytes[47] = d.mac_last;
    // Sealing follows the last field write, so the packet is sealed with its final contents.
    if (d.seal_with != nullptr) {
      PasswordBuffer key;
      key.Store(d.seal_with, std::strlen(d.seal_with));
      SealPacket(packet, &key);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(HOST_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender_, bytes.data(), d.length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.length));
  }

  // No searches, and kTargetMac/kTargetToken as the device of the last command.
  static void QuietWithTarget(EngineDialog& d) {
    d.KillTimer(TIMER_SEARCH);
    std::memcpy(d.target_mac, kTargetMac, 6);
    std::memcpy(d.target_token, kTargetToken, 6);
    d.has_target = true;
  }

  // Stays -1 if SetUp fails early; TearDown still runs then, and close(-1) merely returns an
  // error.
  int sender_ = -1;
};

// The order of the cases matters, as the row counts build on each other. Command 0x85 appears with
// two meanings, told apart by param: with 0x10 a reply sealed under a password the dialog does not
// hold still reports success, whereas 0x83 sealed with "other" reports a receive failure.
TEST_F(ReceiverTest, EachKindOfDatagramEndsWhereItBelongs) {
  // The dialog's password is empty (nothing loaded it yet): replies sealed with "" open.
  const Datagram datagrams[] = {
      {"search reply", 0x84, 0, 0x01, false, nullptr, 288, 1, ""},
      {"longer search reply: first 288 bytes", 0x84, 0, 0x02, false, nullptr, 300, 2, ""},
      {"287 bytes", 0x84, 0, 0x03, false, nullptr, 287, 2, ""},
      {"request, not a reply", 0x04, 0, 0x04, false, nullptr, 288, 2, ""},
      {"refused search is no search reply", 0xC4, 0, 0x05, false, nullptr, 288, 2, ""},
      {"refusal from another device", 0xC3, 0, 0x51, false, nullptr, 288, 2, ""},
      {"refusal from the target", 0xC3, 0, 0x50, false, nullptr, 288, 2, "操作失败，可能密码错误"},
      {"opened reply from the target", 0x83, 0, 0x50, false, "", 288, 2, "操作成功"},
      {"target's MAC with another token", 0x81, 0, 0x50, true, "", 288, 2, ""},
      {"reply that does not open", 0x83, 0, 0x50, false, "other", 288, 2, "接收数据失败!"},
      {"another device's reply that does not open", 0x83, 0, 0x51, false, "other", 288, 2, ""},
      {"another device's password acknowledgement", 0x85, 0x10, 0x51, false, "new", 288, 2, ""},
      {"password acknowledgement under the new password", 0x85, 0x10, 0x50, false, "new", 288, 2,
       "密码修改成功!"},
      {"block acknowledgement outside a transfer", 0x85, 40, 0x50, false, "", 288, 2, "操作成功"},
  };
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    QuietWithTarget(d);
    for (const Datagram& datagram : datagrams) {
      SCOPED_TRACE(datagram.name);
      // Cleared so that the text of the previous case can neither end the wait nor pass the check.
      d.SetText(d.result_entry, "");
      Send(datagram);
      const bool visible = std::string(datagram.result).size() > 0;
      if (visible) {
        ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
      } else {
        // This may hold at once, before the datagram has arrived: after "287 bytes" the table
        // already has its 2 rows and the queue is empty. The drain that follows gives a wrong
        // reaction time to show.
        WaitFor([&] { return d.Rows() == datagram.rows && d.QueuedBuffers() == 0; }, 3000);
        Drain(300);
      }
      EXPECT_EQ(d.ResultText(), datagram.result);
      EXPECT_EQ(d.Rows(), datagram.rows);
    }
    EXPECT_EQ(d.Cell(0, 2), "02:10:20:30:40:01");
    EXPECT_EQ(d.Cell(1, 1), "10.0.0.2");
    EXPECT_TRUE(d.config_replies.empty());
  });
}

TEST_F(ReceiverTest, OnlyAnOpenedConfigurationReplyOfTheTargetReachesTheForm) {
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    QuietWithTarget(d);
    const Datagram refused{"refused read", 0xC2, 0x11, 0x50, false, nullptr, 288, 0, "操作失败，可能密码错误"};
    const Datagram other{"another device's configuration", 0x82, 0x11, 0x51, false, "", 288, 0, ""};
    const Datagram target{"the target's configuration", 0x82, 0x11, 0x50, false, "", 288, 0, "操作成功"};
    Send(refused);
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), refused.result);
    Send(other);
    // Nothing visible is expected from this datagram, so there is no condition to wait for, only
    // time to let pass.
    Drain(400);
    EXPECT_TRUE(d.config_replies.empty());
    // Otherwise the refusal text would satisfy the next wait before the target's reply is handled.
    d.SetText(d.result_entry, "");
    Send(target);
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), target.result);
    // Counts over all three datagrams: neither the refusal nor the other device's reply added an
    // entry.
    ASSERT_EQ(d.config_replies.size(), 1u);
  });
}

}  // namespace
}  // namespace engine_test
