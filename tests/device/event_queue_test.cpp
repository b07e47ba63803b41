// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-off between the receiver thread and the owner: order, bounds, merged progress, and a
// wake-up descriptor that never holds more than one pending wake-up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <thread>
#include <vector>

#include "device/event_queue.h"

namespace {

// The tests read param back with PacketParam, which makes it a label telling one queued reply from
// another.
NetPacket Reply(std::uint16_t cmd, std::uint16_t param) {
  NetPacket packet;
  BuildCommand(&packet, cmd, param);
  return packet;
}

QueuedItem SessionItem(std::uint32_t session, EngineEventKind event,
                       CommandOutcome outcome = CommandOutcome::ACCEPTED) {
  // Value-initialised, so the fields not set below are zero rather than leftover stack bytes.
  QueuedItem item{};
  item.kind = QueuedKind::SESSION;
  item.session = session;
  item.event = event;
  // Keeps command and event consistent: a finished command is a reboot, and the other events
  // belong to a file transfer.
  item.command = event == EngineEventKind::COMMAND_DONE ? DeviceCommand::REBOOT : DeviceCommand::WRITE_FILES;
  item.outcome = outcome;
  return item;
}

// A zero timeout makes poll answer at once, and polling does not read the descriptor, so asking
// leaves a pending wake-up in place.
bool Readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 0) == 1;
}

TEST(EventQueue, HandsOverInArrivalOrderWithTheKindDecidedAtThePush) {
  EventQueue queue;
  EXPECT_FALSE(Readable(queue.fd()));
  ASSERT_TRUE(queue.PushSearchReply(Reply(REPLY_SEARCH, 0), 7));
  ASSERT_TRUE(queue.PushSession(SessionItem(3, EngineEventKind::COMMAND_DONE, CommandOutcome::PASSWORD_CHANGED)));
  ASSERT_TRUE(queue.PushSession(SessionItem(3, EngineEventKind::TRANSFER_PROGRESS)));
  ASSERT_TRUE(queue.PushSearchReply(Reply(REPLY_SEARCH, 9), 0));
  EXPECT_TRUE(Readable(queue.fd()));

  std::vector<QueuedItem> items;
  ASSERT_EQ(queue.TakeAll(items), 4u);
  EXPECT_EQ(items[0].kind, QueuedKind::SEARCH_REPLY);
  EXPECT_EQ(items[0].arrival_ifindex, 7u);
  EXPECT_EQ(items[1].kind, QueuedKind::SESSION);
  EXPECT_EQ(items[1].session, 3u);
  EXPECT_EQ(items[1].event, EngineEventKind::COMMAND_DONE);
  EXPECT_EQ(items[1].outcome, CommandOutcome::PASSWORD_CHANGED);
  EXPECT_EQ(items[2].event, EngineEventKind::TRANSFER_PROGRESS);
  EXPECT_EQ(items[3].kind, QueuedKind::SEARCH_REPLY);
  EXPECT_EQ(PacketParam(items[3].packet), 9);
  EXPECT_FALSE(Readable(queue.fd())) << "taking everything re-arms the wake-up";
  EXPECT_EQ(queue.TakeAll(items), 0u);
}

TEST(EventQueue, ManyPushesLeaveOneWakeUpPending) {
  EventQueue queue;
  for (int i = 0; i < 500; ++i) queue.PushSearchReply(Reply(REPLY_SEARCH, 0), 0);
  eventfd_t count = 0;
  // Reading a plain eventfd returns the sum of what was written since the last read and resets it.
  // One write for each push would give 500 here.
  ASSERT_EQ(eventfd_read(queue.fd(), &count), 0);
  EXPECT_EQ(count, 1u);
}

TEST(EventQueue, AFullQueueLosesDatagramsButNeverTheEndOfACommandOrATransfer) {
  EventQueue queue;
  for (size_t i = 0; i < EventQueue::DATAGRAM_SLOTS; ++i) {
    ASSERT_TRUE(queue.PushSearchReply(Reply(REPLY_SEARCH, static_cast<std::uint16_t>(i)), 0));
  }
  EXPECT_FALSE(queue.PushSearchReply(Reply(REPLY_SEARCH, 0), 0));
  // What comes of one datagram each is lost like a datagram.
  EXPECT_FALSE(queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_REPLY, CommandOutcome::REFUSED)));
  // Progress notes in a row merge; the ends always get in.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_PROGRESS)));
  EXPECT_TRUE(queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_FINISHED)));
  EXPECT_TRUE(queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_FAILED)));
  EXPECT_TRUE(queue.PushSession(SessionItem(2, EngineEventKind::COMMAND_DONE)));

  std::vector<QueuedItem> items;
  // The four extra items are the hundred progress notes merged into one, the two transfer ends and
  // the finished command. They lie beyond DATAGRAM_SLOTS, in room that search replies can't take.
  ASSERT_EQ(queue.TakeAll(items), EventQueue::DATAGRAM_SLOTS + 4);
  EXPECT_EQ(items[EventQueue::DATAGRAM_SLOTS].event, EngineEventKind::TRANSFER_PROGRESS);
  EXPECT_EQ(items[EventQueue::DATAGRAM_SLOTS + 1].event, EngineEventKind::TRANSFER_FINISHED);
  EXPECT_EQ(items[EventQueue::DATAGRAM_SLOTS + 2].event, EngineEventKind::TRANSFER_FAILED);
  EXPECT_EQ(items[EventQueue::DATAGRAM_SLOTS + 3].event, EngineEventKind::COMMAND_DONE);
  // Once taken, there is room again.
  EXPECT_TRUE(queue.PushSearchReply(Reply(REPLY_SEARCH, 0), 0));
}

TEST(EventQueue, WhenEveryReservedSlotIsTakenTheOldestDatagramMakesRoomForAnEnd) {
  EventQueue queue;
  for (size_t i = 0; i < EventQueue::DATAGRAM_SLOTS; ++i) {
    ASSERT_TRUE(queue.PushSearchReply(Reply(REPLY_SEARCH, static_cast<std::uint16_t>(i)), 0));
  }
  // One end more than there are reserved slots. The first SESSION_SLOTS fill the reserve and the
  // last pushes out a datagram, so the total below stays at the sum of both bounds.
  for (std::uint32_t s = 1; s <= EventQueue::SESSION_SLOTS + 1; ++s) {
    ASSERT_TRUE(queue.PushSession(SessionItem(s, EngineEventKind::COMMAND_DONE)));
  }
  std::vector<QueuedItem> items;
  ASSERT_EQ(queue.TakeAll(items), EventQueue::DATAGRAM_SLOTS + EventQueue::SESSION_SLOTS);
  // Params were numbered from 0, so finding 1 at the front means that reply 0, the oldest, was the
  // one dropped.
  EXPECT_EQ(PacketParam(items[0].packet), 1) << "the first search reply made room";
  EXPECT_EQ(items.back().session, EventQueue::SESSION_SLOTS + 1);
}

TEST(EventQueue, ProgressMergesOnlyWithTheSameSessionsNoteRightBeforeIt) {
  EventQueue queue;
  queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_PROGRESS));
  queue.PushSearchReply(Reply(REPLY_SEARCH, 0), 0);
  queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_PROGRESS));
  queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_PROGRESS));
  queue.PushSession(SessionItem(2, EngineEventKind::TRANSFER_PROGRESS));
  queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_PROGRESS));
  std::vector<QueuedItem> items;
  // Six pushes leave five items: only the third and fourth merge. The first is cut off by the
  // search reply, the last by session 2's note; merging across either would move progress past
  // something that arrived in between.
  ASSERT_EQ(queue.TakeAll(items), 5u);
  EXPECT_EQ(items[0].session, 1u);
  EXPECT_EQ(items[1].kind, QueuedKind::SEARCH_REPLY);
  EXPECT_EQ(items[2].session, 1u);
  EXPECT_EQ(items[3].session, 2u);
  EXPECT_EQ(items[4].session, 1u);
}

TEST(EventQueue, AnOwnerWokenByTheDescriptorGetsEverythingAProducerPushed) {
  EventQueue queue;
  // Below 65536, so the 16-bit param numbers each item without wrapping.
  constexpr int kItems = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      // Spins while the owner is behind: nothing may be lost for this test.
      while (!queue.PushSearchReply(Reply(REPLY_SEARCH, static_cast<std::uint16_t>(i)), 0)) {
        std::this_thread::yield();
      }
    }
    // Pushed after the last reply, so in arrival order the owner meets it only when all replies
    // are behind it. That is what lets it end the loop.
    queue.PushSession(SessionItem(1, EngineEventKind::TRANSFER_FINISHED));
  });
  std::vector<QueuedItem> items;
  int next = 0;
  bool finished = false;
  while (!finished) {
    // The owner sleeps on the descriptor while the producer pushes, so a push landing between a
    // take and the next wait must still wake it. The limit of a minute turns a lost wake-up into a
    // failure instead of a hang.
    ASSERT_TRUE(queue.Wait(60000)) << "a push did not wake the owner";
    // The vector is reused without clearing, so the loop relies on TakeAll leaving only newly
    // taken items in it; leftovers would be compared with next a second time.
    queue.TakeAll(items);
    for (const QueuedItem& item : items) {
      if (item.kind == QueuedKind::SESSION) {
        finished = true;
        // Goes on through the batch rather than leaving it, so a reply queued behind the end would
        // still be checked.
        continue;
      }
      ASSERT_EQ(PacketParam(item.packet), static_cast<std::uint16_t>(next));
      ++next;
    }
  }
  // The producer holds the queue by reference, so it must have ended before the queue goes out of
  // scope.
  producer.join();
  EXPECT_EQ(next, kItems);
}

}  // namespace
