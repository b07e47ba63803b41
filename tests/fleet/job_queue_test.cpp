// SPDX-License-Identifier: GPL-3.0-or-later
// The order jobs are handed out in: the plan's, except that a job waits while another job of its
// device runs; and nothing once stopped.
#include "fleet/job_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

const MacAddress A = {0x02, 0x77, 0, 0, 0, 0x0A};
const MacAddress B = {0x02, 0x77, 0, 0, 0, 0x0B};
const MacAddress C = {0x02, 0x77, 0, 0, 0, 0x0C};

// The next job, or -1 when none will come.
long NextOf(JobQueue& queue) {
  std::size_t job = 0;
  return queue.Next(&job) ? static_cast<long>(job) : -1;
}

TEST(JobQueue, HandsOutInOrderButNeverTwoJobsOfOneDeviceAtOnce) {
  JobQueue queue({A, B, A, C, A});
  EXPECT_EQ(NextOf(queue), 0);
  EXPECT_EQ(NextOf(queue), 1);
  // Job 2 waits for job 0, which has its device: job 3 goes first.
  EXPECT_EQ(NextOf(queue), 3);
  std::future<long> waiting = std::async(std::launch::async, [&] { return NextOf(queue); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.Done(1);  // another device: job 2 still waits
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.Done(0);
  EXPECT_EQ(waiting.get(), 2) << "the earlier job of A before the later one";
  queue.Done(2);
  EXPECT_EQ(NextOf(queue), 4);
  EXPECT_EQ(NextOf(queue), -1);
  for (std::size_t job = 0; job < 5; ++job) EXPECT_TRUE(queue.Started(job)) << job;
}

TEST(JobQueue, OnceStoppedHandsOutNothingAndReleasesTheWaiting) {
  JobQueue queue({A, A, B});
  EXPECT_EQ(NextOf(queue), 0);
  EXPECT_EQ(NextOf(queue), 2);
  std::future<long> waiting = std::async(std::launch::async, [&] { return NextOf(queue); });
  queue.Stop();
  EXPECT_EQ(waiting.get(), -1);
  queue.Done(0);
  EXPECT_EQ(NextOf(queue), -1);
  EXPECT_FALSE(queue.Started(1));
}

}  // namespace
