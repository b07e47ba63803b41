// The hand-off between the receiver thread and the owner: order, bounds, merged progress, and a
// wake-up descriptor that never holds more than one pending wake-up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <thread>
#include <vector>

#include "device/event_queue.h"

namespace {

NetPacket Reply(std::uint16_t cmd, std::uint16_t param) {
  NetPacket packet;
  BuildCommand(&packet, cmd, param);
  return packet;
}

bool Readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 0) == 1;
}

TEST(EventQueue, HandsOverInArrivalOrderWithTheKindDecidedAtThePush) {
  EventQueue queue;
  EXPECT_FALSE(Readable(queue.fd()));
  ASSERT_TRUE(queue.PushDatagram(QueuedKind::SEARCH_REPLY, Reply(REPLY_SEARCH, 0), 7));
  ASSERT_TRUE(queue.PushBadReply(REPLY_WRITE_BLOCK, BLOCK_PASSWORD));
  queue.PushTransfer(QueuedKind::TRANSFER_PROGRESS);
  ASSERT_TRUE(queue.PushDatagram(QueuedKind::REFUSAL, Reply(0xC3, 0), 0));
  EXPECT_TRUE(Readable(queue.fd()));

  std::vector<QueuedItem> items;
  ASSERT_EQ(queue.TakeAll(items), 4u);
  EXPECT_EQ(items[0].kind, QueuedKind::SEARCH_REPLY);
  EXPECT_EQ(items[0].arrival_ifindex, 7u);
  EXPECT_EQ(items[1].kind, QueuedKind::BAD_REPLY);
  EXPECT_EQ(items[1].cmd, REPLY_WRITE_BLOCK);
  EXPECT_EQ(items[1].param, BLOCK_PASSWORD);
  EXPECT_EQ(items[2].kind, QueuedKind::TRANSFER_PROGRESS);
  EXPECT_EQ(items[3].kind, QueuedKind::REFUSAL);
  EXPECT_EQ(PacketCmd(items[3].packet), 0xC3);
  EXPECT_FALSE(Readable(queue.fd())) << "taking everything re-arms the wake-up";
  EXPECT_EQ(queue.TakeAll(items), 0u);
}

TEST(EventQueue, ManyPushesLeaveOneWakeUpPending) {
  EventQueue queue;
  for (int i = 0; i < 500; ++i) queue.PushDatagram(QueuedKind::SEARCH_REPLY, Reply(REPLY_SEARCH, 0), 0);
  eventfd_t count = 0;
  ASSERT_EQ(eventfd_read(queue.fd(), &count), 0);
  EXPECT_EQ(count, 1u);
}

TEST(EventQueue, AFullQueueLosesDatagramsButNeverTheEndOfATransfer) {
  EventQueue queue;
  for (size_t i = 0; i < EventQueue::DATAGRAM_SLOTS; ++i) {
    ASSERT_TRUE(queue.PushDatagram(QueuedKind::SEARCH_REPLY, Reply(REPLY_SEARCH, static_cast<std::uint16_t>(i)), 0));
  }
  EXPECT_FALSE(queue.PushDatagram(QueuedKind::REPLY, Reply(0x82, 0), 0));
  EXPECT_FALSE(queue.PushBadReply(0x82, 0));
  // Progress notes in a row merge; the end always gets in.
  for (int i = 0; i < 100; ++i) queue.PushTransfer(QueuedKind::TRANSFER_PROGRESS);
  queue.PushTransfer(QueuedKind::TRANSFER_FINISHED);
  queue.PushTransfer(QueuedKind::TRANSFER_FAILED);

  std::vector<QueuedItem> items;
  ASSERT_EQ(queue.TakeAll(items), EventQueue::DATAGRAM_SLOTS + 3);
  EXPECT_EQ(items[EventQueue::DATAGRAM_SLOTS].kind, QueuedKind::TRANSFER_PROGRESS);
  EXPECT_EQ(items[EventQueue::DATAGRAM_SLOTS + 1].kind, QueuedKind::TRANSFER_FINISHED);
  EXPECT_EQ(items[EventQueue::DATAGRAM_SLOTS + 2].kind, QueuedKind::TRANSFER_FAILED);
  // Once taken, there is room again.
  EXPECT_TRUE(queue.PushDatagram(QueuedKind::REPLY, Reply(0x82, 0), 0));
}

TEST(EventQueue, ProgressAfterAnotherItemIsKeptApart) {
  EventQueue queue;
  queue.PushTransfer(QueuedKind::TRANSFER_PROGRESS);
  queue.PushDatagram(QueuedKind::REFUSAL, Reply(0xC5, 40), 0);
  queue.PushTransfer(QueuedKind::TRANSFER_PROGRESS);
  queue.PushTransfer(QueuedKind::TRANSFER_PROGRESS);
  std::vector<QueuedItem> items;
  ASSERT_EQ(queue.TakeAll(items), 3u);
  EXPECT_EQ(items[0].kind, QueuedKind::TRANSFER_PROGRESS);
  EXPECT_EQ(items[1].kind, QueuedKind::REFUSAL);
  EXPECT_EQ(items[2].kind, QueuedKind::TRANSFER_PROGRESS);
}

TEST(EventQueue, AnOwnerWokenByTheDescriptorGetsEverythingAProducerPushed) {
  EventQueue queue;
  constexpr int kItems = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      // Spins while the owner is behind: nothing may be lost for this test.
      while (!queue.PushDatagram(QueuedKind::SEARCH_REPLY, Reply(REPLY_SEARCH, static_cast<std::uint16_t>(i)), 0)) {
        std::this_thread::yield();
      }
    }
    queue.PushTransfer(QueuedKind::TRANSFER_FINISHED);
  });
  std::vector<QueuedItem> items;
  int next = 0;
  bool finished = false;
  while (!finished) {
    ASSERT_TRUE(queue.Wait(60000)) << "a push did not wake the owner";
    queue.TakeAll(items);
    for (const QueuedItem& item : items) {
      if (item.kind == QueuedKind::TRANSFER_FINISHED) {
        finished = true;
        continue;
      }
      ASSERT_EQ(item.param, static_cast<std::uint16_t>(next));
      ++next;
    }
  }
  producer.join();
  EXPECT_EQ(next, kItems);
}

}  // namespace
