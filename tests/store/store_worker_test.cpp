// SPDX-License-Identifier: GPL-3.0-or-later
// The store on a thread of its own: calls from many threads run one after another in the order they
// were handed over, what a caller asks about is told on its own thread, a store that cannot be opened
// fails every call without running it, and nothing handed over is lost when the worker goes.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/store_worker.h"
#include "tests/store/store_fixture.h"

namespace {

using namespace storetest;

SeenDevice Seen(int k) { return SeenDevice{Mac(k), "门" + std::to_string(k), "10.0.0." + std::to_string(k), "2.3", "eth0"}; }

// Threads hand over calls at once; the worker runs them one at a time, each thread's in its order,
// and a call waited for has run after every call its thread handed over before it.
TEST(StoreWorker, CallsRunOneAtATimeInTheOrderEachThreadHandedThemOver) {
  TempFolder folder;
  StoreWorker worker(folder / "fleet.db", StoreAccess::WRITE);
  ASSERT_TRUE(worker.WaitOpened().ok());
  constexpr int THREADS = 4;
  constexpr int CALLS = 200;
  std::vector<std::vector<int>> ran(THREADS);  // each thread's calls in the order they ran
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        StoreWorker::Task task = [&, t, i](FleetStore& store) {
          overlapped = overlapped || running++ > 0;
          ran[static_cast<std::size_t>(t)].push_back(i);
          const StoreStatus status = store.RecordRound({Seen(t * CALLS + i)});
          --running;
          return status;
        };
        if (i % 50 == 49) {
          EXPECT_TRUE(worker.Call(task).ok());
          // Written on the worker's thread, read here once it has run: the worker's lock orders them.
          EXPECT_EQ(ran[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(i + 1));
        } else {
          worker.Post(task);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  worker.Flush();
  EXPECT_FALSE(overlapped.load());
  for (const std::vector<int>& order : ran) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(CALLS));
    for (int i = 0; i < CALLS; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
  std::vector<StoredDevice> devices;
  EXPECT_TRUE(worker.Call([&](FleetStore& store) { return store.Inventory(&devices); }).ok());
  EXPECT_EQ(devices.size(), static_cast<std::size_t>(THREADS * CALLS));
  EXPECT_EQ(worker.failures(), 0u);
}

// A reply is told on the thread that takes the replies, once its descriptor is readable, in the order
// the calls ran; a task handed over without one that fails is counted, the first kept.
TEST(StoreWorker, RepliesAreToldOnTheOwnersThreadAndFailuresCounted) {
  TempFolder folder;
  StoreWorker worker(folder / "fleet.db", StoreAccess::WRITE);
  std::vector<std::string> told;
  std::vector<std::thread::id> told_on;
  std::thread other([&] {
    worker.Post([](FleetStore& store) { return store.RecordRound({Seen(1)}); },
                [&](const StoreStatus& status) {
                  told.push_back("round " + Said(status));
                  told_on.push_back(std::this_thread::get_id());
                });
    worker.Post([](FleetStore& store) { return store.CompleteEntry(12345, JournalOutcome{}); },
                [&](const StoreStatus& status) {
                  told.push_back("entry " + Said(status));
                  told_on.push_back(std::this_thread::get_id());
                });
    // No reply: counted.
    worker.Post([](FleetStore& store) { return store.EndRun(777); });
    worker.Post([](FleetStore& store) { return store.CompleteEntry(778, JournalOutcome{}); });
  });
  other.join();
  worker.Flush();
  EXPECT_TRUE(told.empty()) << "nothing is told before the owner takes it";
  pollfd readable{worker.reply_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 0), 1);
  worker.TakeReplies();
  EXPECT_EQ(told, (std::vector<std::string>{"round ok", "entry invalid"}));
  EXPECT_EQ(told_on, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  EXPECT_EQ(poll(&readable, 1, 0), 0);
  EXPECT_EQ(worker.failures(), 2u);
  EXPECT_EQ(worker.first_failure().detail, "no such run");
}

// A file that is no store: the opening's status is every call's, and no call runs.
TEST(StoreWorker, AStoreThatCannotBeOpenedFailsEveryCallWithoutRunningIt) {
  TempFolder folder;
  const std::string path = folder / "fleet.db";
  std::fclose(std::fopen(path.c_str(), "w"));
  ASSERT_TRUE(ExecuteOn(path, "CREATE TABLE other(x)"));
  StoreWorker worker(path, StoreAccess::WRITE);
  EXPECT_EQ(Said(worker.WaitOpened()), "not-a-store");
  bool ran = false;
  EXPECT_EQ(Said(worker.Call([&](FleetStore&) {
              ran = true;
              return StoreStatus();
            })),
            "not-a-store");
  worker.Post([&](FleetStore&) {
    ran = true;
    return StoreStatus();
  });
  worker.Flush();
  EXPECT_FALSE(ran);
  EXPECT_EQ(worker.failures(), 2u) << "the opening and the call handed over";
}

// What was handed over is in the file once the worker has gone, replies not taken or not.
TEST(StoreWorker, NothingHandedOverIsLostWhenTheWorkerGoes) {
  TempFolder folder;
  const std::string path = folder / "fleet.db";
  {
    StoreWorker worker(path, StoreAccess::WRITE);
    for (int k = 0; k < 300; ++k) {
      worker.Post([k](FleetStore& store) { return store.RecordRound({Seen(k)}); },
                  k % 2 == 0 ? StoreWorker::Reply([](const StoreStatus&) { ADD_FAILURE() << "told after the end"; })
                             : StoreWorker::Reply());
    }
  }
  EXPECT_EQ(QueryText(path, "SELECT count(*) FROM devices"), "300");
}

}  // namespace
