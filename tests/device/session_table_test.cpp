// SPDX-License-Identifier: GPL-3.0-or-later
// The routes the receiver takes replies through: a reply reaches the session of its device (MAC, then
// token) and no other, a second session for a device that has one is refused, and the routes follow
// sessions as they are re-pointed, closed, and opened and closed by the thousand from several threads
// while a reader routes through them as the receiver does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/session_table.h"

namespace {

MacAddress Mac(unsigned n) {
  return {0x02, 0x77, 0, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}
DeviceToken Token(unsigned n) {
  return {0xA1, 0xB2, 0xC3, 0xD4, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

NetPacket ReplyFrom(const MacAddress& mac, const DeviceToken& token) {
  NetPacket packet;
  BuildCommand(&packet, REPLY_READ_CONFIG, 0);
  SetPacketTarget(&packet, mac.data(), token.data());
  return packet;
}

class SessionTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<CommandSession> Open() {
    SessionLinks links;
    links.send = [](NetPacket&, const PasswordBuffer&, int) -> long { return NET_PACKET_SIZE; };
    return table.Open(SessionDelivery::WAIT, links);
  }
  // The id of the session a reply from mac and token reaches, 0 for none.
  std::uint32_t RoutedTo(const MacAddress& mac, const DeviceToken& token) const {
    const CommandSession* owner = table.CurrentRoutes()->Owner(ReplyFrom(mac, token));
    return owner != nullptr ? owner->id() : 0;
  }

  SessionTable table;
};

TEST_F(SessionTableTest, AReplyReachesTheSessionOfItsMacAndTokenAndNoOther) {
  const auto a = Open();
  const auto b = Open();
  const auto idle = Open();  // no device chosen: routes nothing
  ASSERT_TRUE(a->SetDevice(Mac(1), Token(1)));
  ASSERT_TRUE(b->SetDevice(Mac(2), Token(2)));
  const struct {
    const char* what;
    MacAddress mac;
    DeviceToken token;
    std::uint32_t to;
  } replies[] = {
      {"a's device", Mac(1), Token(1), a->id()},
      {"b's device", Mac(2), Token(2), b->id()},
      {"a's MAC with b's token: another device behind a's MAC", Mac(1), Token(2), 0},
      {"a MAC no session has", Mac(3), Token(1), 0},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.what);
    EXPECT_EQ(RoutedTo(reply.mac, reply.token), reply.to);
  }
  EXPECT_EQ(table.CurrentRoutes()->by_mac.size(), 2u);
  EXPECT_EQ(table.CurrentRoutes()->Find(idle->id()), idle.get());
}

// Two devices behind one MAC (a clone, or an impostor) are told apart only by their tokens: one session
// per MAC, so the second is refused as long as the first holds it.
TEST_F(SessionTableTest, ASecondSessionForAMacThatHasOneIsRefusedUntilTheFirstLetsGo) {
  const auto first = Open();
  const auto second = Open();
  ASSERT_TRUE(first->SetDevice(Mac(1), Token(1)));
  EXPECT_FALSE(second->SetDevice(Mac(1), Token(9))) << "the same MAC, another token";
  EXPECT_FALSE(second->has_device());
  EXPECT_EQ(RoutedTo(Mac(1), Token(1)), first->id());
  EXPECT_EQ(RoutedTo(Mac(1), Token(9)), 0u);

  ASSERT_TRUE(first->ReleaseDevice());
  EXPECT_EQ(RoutedTo(Mac(1), Token(1)), 0u);
  ASSERT_TRUE(second->SetDevice(Mac(1), Token(9)));
  EXPECT_EQ(RoutedTo(Mac(1), Token(9)), second->id());
}

TEST_F(SessionTableTest, RoutesFollowASessionThatIsPointedElsewhereOrClosed) {
  const auto session = Open();
  ASSERT_TRUE(session->SetDevice(Mac(1), Token(1)));
  const std::uint64_t version = table.version();
  ASSERT_TRUE(session->SetDevice(Mac(1), Token(1)));
  EXPECT_EQ(table.version(), version) << "the same device again publishes nothing";
  ASSERT_TRUE(session->SetDevice(Mac(2), Token(2)));
  EXPECT_NE(table.version(), version);
  EXPECT_EQ(RoutedTo(Mac(1), Token(1)), 0u) << "the device it left";
  EXPECT_EQ(RoutedTo(Mac(2), Token(2)), session->id());
  // A new token for the same MAC (the device rebooted) needs no new route.
  ASSERT_TRUE(session->SetDevice(Mac(2), Token(3)));
  EXPECT_EQ(RoutedTo(Mac(2), Token(3)), session->id());
  EXPECT_EQ(RoutedTo(Mac(2), Token(2)), 0u);

  table.Close(session->id());
  EXPECT_EQ(RoutedTo(Mac(2), Token(3)), 0u);
  EXPECT_EQ(table.CurrentRoutes()->Find(session->id()), nullptr);
  EXPECT_TRUE(table.CurrentRoutes()->sessions.empty());
  // Its device is free for the next session.
  EXPECT_TRUE(Open()->SetDevice(Mac(2), Token(3)));
}

TEST_F(SessionTableTest, TransfersStartedAreTakenOnceInTheOrderTheyStarted) {
  table.TransferStarted(4);
  table.TransferStarted(2);
  std::vector<std::uint32_t> ids;
  table.TakeStartedTransfers(&ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{4, 2}));
  table.TakeStartedTransfers(&ids);
  EXPECT_TRUE(ids.empty());
}

// A thousand sessions opened, pointed at devices of their own and closed, from eight threads, while a
// reader routes every device's reply through whatever routes are current, as the receiver does. Every
// session's device reaches it alone while it is open, and nothing is left at the end.
TEST_F(SessionTableTest, AThousandSessionsComeAndGoFromEightThreadsWhileRepliesAreRouted) {
  constexpr unsigned kThreads = 8;
  constexpr unsigned kPerThread = 125;
  constexpr unsigned kDevices = kThreads * kPerThread;
  // The session that chose device n, noted before it chooses: a reply of n may reach that one alone.
  std::vector<std::atomic<std::uint32_t>> chose(kDevices);
  std::atomic<bool> done{false};
  std::atomic<long> misrouted{0};
  std::atomic<long> routed{0};
  std::thread reader([&] {
    std::uint64_t seen = 0;
    std::shared_ptr<const SessionTable::Routes> routes;
    while (!done.load()) {
      if (routes == nullptr || table.version() != seen) {
        seen = table.version();
        routes = table.CurrentRoutes();
      }
      for (unsigned n = 0; n < kDevices; n += 7) {
        const CommandSession* owner = routes->Owner(ReplyFrom(Mac(n), Token(n)));
        if (owner == nullptr) continue;
        ++routed;
        if (owner->id() != chose[n].load()) ++misrouted;
      }
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> refused{0};
  for (unsigned t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::shared_ptr<CommandSession>> mine;
      for (unsigned i = 0; i < kPerThread; ++i) {
        const unsigned n = t * kPerThread + i;
        mine.push_back(Open());
        chose[n].store(mine.back()->id());
        if (!mine.back()->SetDevice(Mac(n), Token(n))) ++refused;
        // Half of them go again at once; the rest stay open until the thread ends.
        if (i % 2 == 0) {
          table.Close(mine.back()->id());
          mine.pop_back();
        }
      }
      for (const auto& session : mine) table.Close(session->id());
    });
  }
  for (std::thread& worker : workers) worker.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(refused.load(), 0) << "every session had a device of its own";
  EXPECT_EQ(misrouted.load(), 0) << "of " << routed.load() << " replies routed";
  const auto routes = table.CurrentRoutes();
  EXPECT_TRUE(routes->sessions.empty());
  EXPECT_TRUE(routes->by_id.empty());
  EXPECT_TRUE(routes->by_mac.empty());
  // The table works on as before.
  const auto after = Open();
  ASSERT_TRUE(after->SetDevice(Mac(5), Token(5)));
  EXPECT_EQ(RoutedTo(Mac(5), Token(5)), after->id());
}

}  // namespace
