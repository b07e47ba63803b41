// SPDX-License-Identifier: GPL-3.0-or-later
// The answers a waiting job sees: only those to searches that left at or after the time it gave, at
// the address it waits for; and when the owner's thread should search for it.
#include "fleet/answer_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using Clock = AnswerBoard::Clock;
using std::chrono::milliseconds;

const MacAddress DEVICE = {0x02, 0x77, 0, 0, 0, 0x01};
const MacAddress OTHER = {0x02, 0x77, 0, 0, 0, 0x02};

DeviceAnswer AnswerAt(const std::string& ip, std::uint64_t search, std::int64_t at_us) {
  DeviceAnswer answer;
  answer.ip = ip;
  answer.token = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, static_cast<std::uint8_t>(search)};
  answer.search = search;
  answer.at_us = at_us;
  return answer;
}

// A board whose owner is the test: it sees each wait begin, and plays the searches and answers.
class AnswerBoardTest : public ::testing::Test {
 protected:
  AnswerBoardTest() : board([this] { ++waits_begun; }) {}

  // Starts a wait on a thread of its own and returns once the board has it.
  std::future<AwaitResult> Wait(const MacAddress& mac, const std::string& ip, Clock::time_point not_before,
                                Clock::time_point deadline) {
    const int before = waits_begun.load();
    auto result = std::async(std::launch::async, [=] { return board.Await(mac, ip, not_before, deadline); });
    while (waits_begun.load() == before) std::this_thread::yield();
    return result;
  }

  std::atomic<int> waits_begun{0};
  AnswerBoard board;
  const Clock::time_point later = Clock::now() + std::chrono::hours(1);
};

TEST_F(AnswerBoardTest, OnlyAnAnswerToASearchFromTheGivenTimeOnAndAtTheAddressEndsAWait) {
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(board.NextSearch(), Clock::time_point::max()) << "nobody waits: no search";
  std::future<AwaitResult> waiting = Wait(DEVICE, "10.77.0.40", t0 + milliseconds(1000), later);
  EXPECT_EQ(board.NextSearch(), t0 + milliseconds(1000)) << "not before the time it gave";

  // A search before that time, and answers to it, count for nothing.
  board.Searched(7, t0 + milliseconds(500));
  board.Answered(DEVICE, AnswerAt("10.77.0.40", 7, 1));
  EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);

  board.Searched(9, t0 + milliseconds(1000));
  EXPECT_EQ(board.NextSearch(), t0 + milliseconds(2000)) << "again a second later";
  // Another device, and this one at its old address, do not end it either.
  board.Answered(OTHER, AnswerAt("10.77.0.40", 9, 2));
  board.Answered(DEVICE, AnswerAt("10.77.0.4", 9, 3));
  EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  board.Answered(DEVICE, AnswerAt("10.77.0.40", 10, 4));

  const AwaitResult result = waiting.get();
  EXPECT_EQ(result.end, AwaitEnd::ANSWERED);
  EXPECT_EQ(result.answer.at_us, 4);
  EXPECT_EQ(result.answer.token[5], 10);
  EXPECT_EQ(board.NextSearch(), Clock::time_point::max());
  DeviceAnswer latest;
  ASSERT_TRUE(board.Latest(DEVICE, &latest));
  EXPECT_EQ(latest.ip, "10.77.0.40");
}

TEST_F(AnswerBoardTest, AWaitThatEndsUnansweredSaysWhereTheDeviceAnswersInstead) {
  const Clock::time_point t0 = Clock::now();
  std::future<AwaitResult> waiting = Wait(DEVICE, "10.77.0.40", t0, t0 + milliseconds(300));
  board.Searched(3, t0);
  board.Answered(DEVICE, AnswerAt("10.77.0.4", 3, 1));
  const AwaitResult result = waiting.get();
  EXPECT_EQ(result.end, AwaitEnd::TIMED_OUT);
  EXPECT_TRUE(result.seen);
  EXPECT_EQ(result.answer.ip, "10.77.0.4");

  const AwaitResult silent = board.Await(OTHER, "", t0, Clock::now() + milliseconds(50));
  EXPECT_EQ(silent.end, AwaitEnd::TIMED_OUT);
  EXPECT_FALSE(silent.seen);
}

TEST_F(AnswerBoardTest, WaitsThatBeginTogetherShareASearchButNoneComesSoonerThanTheGap) {
  const Clock::time_point t0 = Clock::now();
  board.Searched(1, t0);
  std::future<AwaitResult> first = Wait(DEVICE, "", t0, later);
  std::future<AwaitResult> second = Wait(OTHER, "", t0 + milliseconds(10), later);
  EXPECT_EQ(board.NextSearch(), t0 + AnswerBoard::SEARCH_GAP);
  board.Searched(2, t0 + AnswerBoard::SEARCH_GAP);
  board.Answered(DEVICE, AnswerAt("10.77.0.2", 2, 1));
  board.Answered(OTHER, AnswerAt("10.77.0.3", 2, 2));
  EXPECT_EQ(first.get().end, AwaitEnd::ANSWERED);
  EXPECT_EQ(second.get().end, AwaitEnd::ANSWERED);
}

TEST_F(AnswerBoardTest, StopEndsEveryWaitAndEveryLaterOneAtOnce) {
  std::future<AwaitResult> waiting = Wait(DEVICE, "", Clock::now(), later);
  board.Stop();
  EXPECT_EQ(waiting.get().end, AwaitEnd::STOPPED);
  EXPECT_TRUE(board.stopped());
  EXPECT_EQ(board.Await(DEVICE, "", Clock::now(), later).end, AwaitEnd::STOPPED);
}

}  // namespace
