// Hostile input on the tool's port, sent from the devices' side of the test network: garbage of every
// length, impostor replies with every combination of the reply and error flags, replies that fail to
// open, and aliases that are not text. The receiver takes what the rules let through and nothing else,
// and a real device still shows up and takes commands afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/text_encoding.h"
#include "tests/engine/engine_fixture.h"
#include "tests/faults/hostile_peer.h"
#include "tests/support/netns_guard.h"

namespace engine_test {
namespace {

using faults::Mac;
using faults::Token;

const Mac kFakeMac{0x02, 0x55, 0x00, 0x00, 0x00, 0x0F};
const Token kFakeToken{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const std::uint8_t kFakeIp[4] = {10, 77, 0, 9};
constexpr const char* kPassword = "secret";

// A dialog over the real engine with an impostor device "F" that exists only as the search replies
// this test sends, and whose alias cell serves as the mark that everything sent before it was handled.
class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::RequireGtk();
    ASSERT_TRUE(bed_.Start({"--password", kPassword})) << bed_.error();
    peer_ = std::make_unique<faults::DeviceSidePeer>("tvdev", bed_.network().ToolAddress());
    ASSERT_TRUE(peer_->ok());
  }

  // Runs body in a dialog over the engine; the toolkit must not warn meanwhile.
  void Run(const std::function<void(EngineDialog&)>& body) {
    faults::ToolkitLogTrap trap;
    EngineDialog dialog;
    dialog.Run(body);
    EXPECT_EQ(trap.Messages(), std::vector<std::string>{}) << "the toolkit complained";
  }

  // Sends F's search reply with alias "mk<n>" and waits until the table shows it: the receiver and
  // the GUI thread handle datagrams in arrival order, so everything sent before has been handled.
  void Mark(EngineDialog& d) {
    const std::string alias = "mk" + std::to_string(++mark_);
    ASSERT_TRUE(peer_->Send(faults::SearchReply(kFakeMac, kFakeToken, kFakeIp, alias)));
    ASSERT_TRUE(WaitFor([&] {
      const int row = d.RowOfMac(faults::MacText(kFakeMac));
      return row >= 0 && d.Cell(row, 0) == alias;
    }, 5000)) << alias;
  }

  // Table with the real device and F; F selected and made the target of a command that nobody answers.
  void TargetFake(EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.RowOfMac(DefaultMac(0)) >= 0; }, 5000));
    Mark(d);
    d.SetText(d.password_entry, kPassword);
    d.SelectRow(d.RowOfMac(faults::MacText(kFakeMac)));
    d.OnReboot();
  }

  // After the abuse: the table rebuilds from real search replies and the real device takes a command.
  void RealDeviceStillWorks(EngineDialog& d) {
    d.OnRefresh();
    ASSERT_TRUE(WaitFor([&] { return d.RowOfMac(DefaultMac(0)) >= 0; }, 5000));
    EXPECT_EQ(d.Rows(), 1);
    EXPECT_EQ(d.Cell(0, 0), "读卡器");
    EXPECT_EQ(d.Cell(0, 1), "10.77.0.2");
    d.SelectRow(0);
    d.SetText(d.password_entry, kPassword);
    const int reboots = bed_.emulator().ReadState(0).Counter("reboots");
    d.OnReboot();
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 3000));
    EXPECT_EQ(d.ResultText(), "操作成功");
    EXPECT_EQ(bed_.emulator().ReadState(0).Counter("reboots"), reboots + 1);
  }

  testsupport::DeviceTestBed bed_;
  std::unique_ptr<faults::DeviceSidePeer> peer_;
  int mark_ = 0;
};

// What the result field must show for a reply, by the receiver's rules: nothing for what is not a
// reply or not from the target; for the target a refusal text, a success for a reply that opens, and
// for one that does not open the receive failure (or, for the password acknowledgement, the change).
std::string ExpectedText(std::uint16_t cmd, std::uint16_t param, bool from_target, bool sealed) {
  if ((cmd & REPLY_FLAG) == 0 || !from_target) return "stale";
  if ((cmd & ERROR_FLAG) != 0) return "操作失败，可能密码错误";
  if (sealed) return "操作成功";
  return (cmd == REPLY_WRITE_BLOCK && param == BLOCK_PASSWORD) ? "密码修改成功!" : "接收数据失败!";
}

TEST_F(HostileInputTest, EveryFlagCombinationFromTargetAndImpostorsGivesTheRuledOutcome) {
  Run([&](EngineDialog& d) {
    TargetFake(d);

    std::vector<std::uint16_t> cmds;
    for (std::uint16_t low : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x11, 0x3F}) {
      for (std::uint16_t flags : {0x00, 0x40, 0x80, 0xC0}) {
        const std::uint16_t cmd = static_cast<std::uint16_t>(flags | low);
        if (cmd != REPLY_SEARCH) cmds.push_back(cmd);
      }
    }
    // The codes are compared as whole 16-bit numbers: a high byte makes 0x84 an ordinary reply.
    for (std::uint16_t cmd : {0x0184, 0x0185, 0x01C3, 0x8000}) cmds.push_back(cmd);

    struct Sender {
      const char* name;
      Mac mac;
      Token token;
      bool target;
    };
    const Sender senders[] = {
        {"target", kFakeMac, kFakeToken, true},
        {"target's MAC, other token", kFakeMac, Token{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}, false},
        {"other MAC, target's token", Mac{0x02, 0x55, 0, 0, 0, 0x10}, kFakeToken, false},
    };
    for (std::uint16_t cmd : cmds) {
      std::vector<std::uint16_t> params{0};
      if ((cmd & 0xFF) == REPLY_WRITE_BLOCK) params.push_back(BLOCK_PASSWORD);
      for (std::uint16_t param : params) {
        for (const Sender& sender : senders) {
          for (bool sealed : {true, false}) {
            SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << cmd << " param 0x" << param << " from "
                                            << sender.name << (sealed ? ", sealed" : ", bad tag"));
            d.SetText(d.result_entry, "stale");
            const size_t configs = d.config_replies.size();
            ASSERT_TRUE(peer_->Send(faults::Reply(cmd, param, sender.mac, sender.token, sealed, kPassword)));
            Mark(d);
            if (HasFatalFailure()) return;  // the tool stopped handling datagrams
            EXPECT_EQ(d.ResultText(), ExpectedText(cmd, param, sender.target, sealed));
            const bool form_reply = cmd == REPLY_READ_CONFIG && sender.target && sealed;
            EXPECT_EQ(d.config_replies.size(), configs + (form_reply ? 1 : 0));
          }
        }
      }
    }
    EXPECT_EQ(d.Rows(), 2) << "only search replies add rows";
    RealDeviceStillWorks(d);
  });
}

// Before the first command there is no target: a reply whose MAC and token are all zero (what the
// engine holds until then) is nobody's answer.
TEST_F(HostileInputTest, RepliesBeforeAnyCommandShowNothing) {
  Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 5000));
    const Mac zero_mac{};
    const Token zero_token{};
    for (std::uint16_t cmd : {0xC1, 0xC3, 0x83}) {
      SCOPED_TRACE(cmd);
      d.SetText(d.result_entry, "stale");
      // Sealed under the empty password: the password buffer is still empty before the first command.
      ASSERT_TRUE(peer_->Send(faults::Reply(cmd, 0, zero_mac, zero_token, true, "")));
      Mark(d);
      if (HasFatalFailure()) return;
      EXPECT_EQ(d.ResultText(), "stale");
    }
  });
}

TEST_F(HostileInputTest, GarbageOfEveryLengthChangesNothing) {
  Run([&](EngineDialog& d) {
    TargetFake(d);
    Mark(d);
    d.SetText(d.result_entry, "stale");

    std::mt19937 random(11);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 2048; ++n) lengths.push_back(n);
    for (size_t n : {2049, 4096, 9000, 65507}) lengths.push_back(n);
    const size_t configs = d.config_replies.size();
    int sent = 0;
    for (size_t length : lengths) {
      std::vector<std::uint8_t> bytes(length);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      // Never a search reply and never from F: neither may change anything.
      if (length >= 24 && LoadLe16(bytes.data() + 22) == REPLY_SEARCH) bytes[22] ^= 1;
      if (length >= 22 && std::memcmp(bytes.data() + 16, kFakeMac.data(), 6) == 0) bytes[16] ^= 1;
      ASSERT_TRUE(peer_->Send(bytes.data(), bytes.size())) << length;
      // Marks in between keep the tool's receive buffer from overflowing.
      if (++sent % 64 == 0) Mark(d);
      if (HasFatalFailure()) return;
    }
    Mark(d);
    EXPECT_EQ(d.Rows(), 2);
    EXPECT_EQ(d.config_replies.size(), configs);
    EXPECT_EQ(d.ResultText(), "stale") << "datagrams from no target changed the result field ("
                                      << d.bad_reply_calls << " bad-reply messages)";
    RealDeviceStillWorks(d);
  });
}

// Aliases that are not valid in the device encoding are shown as valid text (no toolkit warning while
// the table draws them); the rest of the row is intact.
TEST_F(HostileInputTest, AliasesThatAreNotTextKeepTheTableValid) {
  Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 5000));
    const std::string aliases[] = {
        std::string("\xFF\xFE", 2),
        std::string("\x80", 1),
        std::string("\x81\x20" "abc", 5),                         // lead byte, then no valid trail byte
        std::string("abc\x81", 4),                                // cut-off character at the end
        std::string(22, '\xFF'),                                  // whole field, no terminator
        std::string("\xC3\xA9t\xC3\xA9", 5),                      // UTF-8 that is not GB18030 text as such
        ToGb18030("读卡器-中") ,                                 // valid, for comparison
    };
    GtkWidget* tree = d.device_list.m_tree;
    int draws = 0;
    g_signal_connect_swapped(tree, "draw", G_CALLBACK(+[](int* count) { ++*count; }), &draws);
    for (size_t i = 0; i < std::size(aliases); ++i) {
      const Mac mac{0x02, 0x56, 0, 0, 0, static_cast<std::uint8_t>(i)};
      const std::uint8_t ip[4] = {10, 77, 0, static_cast<std::uint8_t>(100 + i)};
      ASSERT_TRUE(peer_->Send(faults::SearchReply(mac, kFakeToken, ip, aliases[i], 2, 7)));
      ASSERT_TRUE(WaitFor([&] { return d.RowOfMac(faults::MacText(mac)) >= 0; }, 5000)) << i;
    }
    // Let the table lay out and draw every row.
    const int before = draws;
    gtk_widget_queue_draw(tree);
    ASSERT_TRUE(WaitFor([&] { return draws > before; }, 5000));
    Drain(200);
    for (size_t i = 0; i < std::size(aliases); ++i) {
      SCOPED_TRACE(i);
      const Mac mac{0x02, 0x56, 0, 0, 0, static_cast<std::uint8_t>(i)};
      const int row = d.RowOfMac(faults::MacText(mac));
      ASSERT_GE(row, 0);
      const std::string alias = d.Cell(row, 0);
      EXPECT_TRUE(g_utf8_validate(alias.c_str(), -1, nullptr)) << "alias cell is not UTF-8";
      EXPECT_EQ(d.Cell(row, 1), "10.77.0." + std::to_string(100 + i));
      EXPECT_EQ(d.Cell(row, 3), "3.7");
    }
    EXPECT_EQ(d.Cell(d.RowOfMac(faults::MacText(Mac{0x02, 0x56, 0, 0, 0, 6})), 0), "读卡器-中");
    EXPECT_EQ(d.Rows(), static_cast<int>(std::size(aliases)) + 1);
    RealDeviceStillWorks(d);
  });
}

}  // namespace
}  // namespace engine_test
