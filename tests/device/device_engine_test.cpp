// SPDX-License-Identifier: GPL-3.0-or-later
// Start, stop and the ways out of the engine: the receiver thread, the sockets, the hand-off and what
// waits for the owner; a restart; the search that a started engine sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_harness.h"

namespace {

using testsupport::DefaultMac;
using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;
using testsupport::EmulatorProcess;
using testsupport::EngineHarness;
using testsupport::kPatienceMs;
using testsupport::LatestSeq;
using testsupport::LogOf;
using testsupport::WaitUntil;

// Whether a socket without SO_REUSEADDR may bind the tool's port on the any address: only when no
// socket of the engine holds the port on any address.
bool PortFree() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(HOST_PORT);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

void ExpectStopped(DeviceEngine& engine) {
  EXPECT_FALSE(engine.receiver_started());
  EXPECT_EQ(engine.worker_state(), WORKER_STOPPED);
  const auto set = engine.Interfaces();
  EXPECT_TRUE(set->items.empty());
  for (int i = 0; i < MAX_INTERFACES; ++i) EXPECT_EQ(set->fds[i], -1) << i;
  EXPECT_EQ(set->any_fd, -1);
  EXPECT_EQ(engine.QueuedItems(), 0u);
  EXPECT_TRUE(PortFree()) << "a socket of the engine is still open";
}

bool Bound(const std::function<bool()>& condition) {
  return WaitUntil(condition, std::chrono::milliseconds(kPatienceMs));
}

TEST(LifecycleTest, StopJoinsTheReceiverClosesEverySocketAndCanBeRepeated) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EngineHarness h;
  ASSERT_TRUE(PortFree());
  ASSERT_TRUE(h.engine.Start());
  EXPECT_TRUE(h.engine.receiver_started());
  EXPECT_EQ(h.engine.worker_state(), WORKER_RUNNING);
  {
    // Held only here: a set keeps its sockets open while anyone holds it.
    const auto set = h.engine.Interfaces();
    ASSERT_EQ(set->items.size(), 1u);
    EXPECT_EQ(set->items[0].name, bed.network().options().tool_interface);
    EXPECT_EQ(set->items[0].address, bed.network().ToolAddress());
    EXPECT_NE(set->fds[0], -1);
    EXPECT_NE(set->any_fd, -1);
  }
  EXPECT_FALSE(PortFree());
  ASSERT_TRUE(h.WaitForDevices(1, kPatienceMs));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    h.engine.Stop();
    ExpectStopped(h.engine);
  }
  // Nothing leaves a stopped engine, though it still knows the device.
  ASSERT_EQ(h.engine.device_count(), 1);
  EXPECT_EQ(h.engine.Search(), -1);
  EXPECT_FALSE(h.Send(0, DeviceRequest::Reboot()));

  // Started again, it finds the device anew.
  const size_t events = h.events.size();
  ASSERT_TRUE(h.engine.Start());
  EXPECT_EQ(h.engine.device_count(), 0);
  EXPECT_EQ(h.engine.worker_state(), WORKER_RUNNING);
  ASSERT_TRUE(h.WaitForDevices(1, kPatienceMs));
  ASSERT_GT(h.events.size(), events);
  EXPECT_TRUE(h.events[events].added);
  EXPECT_EQ(h.event_devices[events].mac, DefaultMac(0));
}

TEST(LifecycleTest, DestroyingARunningEngineJoinsItsReceiverAndClosesItsSockets) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  auto h = std::make_unique<EngineHarness>();
  ASSERT_TRUE(h->engine.Start());
  ASSERT_TRUE(h->WaitForDevices(1, kPatienceMs));
  // Replies wait in the hand-off while the engine goes.
  h->engine.Search();
  ASSERT_TRUE(Bound([&] { return h->engine.QueuedItems() > 0; }));
  EXPECT_FALSE(PortFree());
  h.reset();
  EXPECT_TRUE(PortFree());
}

// Replies that wait in the hand-off, and events that the owner took out of it but has not asked for
// yet, belong to the run that is stopped: none of them may reach the owner afterwards, where a record
// index it names may already mean another device.
TEST(LifecycleTest, WhatWaitsForTheOwnerIsDroppedAtStop) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3"})) << bed.error();
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  // The owner does not dispatch: the three replies pile up in the hand-off.
  h.engine.Search();
  ASSERT_TRUE(Bound([&] { return h.engine.QueuedItems() == 3; })) << h.engine.QueuedItems();
  // WaitEvent takes all three and gives one; two wait in the engine for the next call.
  EngineEvent event;
  ASSERT_TRUE(h.engine.WaitEvent(event, kPatienceMs));
  EXPECT_EQ(event.kind, EngineEventKind::DEVICE_CHANGED);
  h.engine.Search();
  ASSERT_TRUE(Bound([&] { return h.engine.QueuedItems() == 3; })) << h.engine.QueuedItems();

  h.engine.Stop();
  EXPECT_EQ(h.engine.QueuedItems(), 0u);
  EXPECT_FALSE(h.engine.WaitEvent(event, 0)) << "an event of the stopped run";
  EXPECT_EQ(h.engine.Dispatch(h.Recorder()), 0u);

  // After a restart the first event is the first answer of the new run.
  ASSERT_TRUE(h.engine.Start());
  h.engine.Search();
  ASSERT_TRUE(h.engine.WaitEvent(event, kPatienceMs));
  EXPECT_EQ(event.kind, EngineEventKind::DEVICE_CHANGED);
  EXPECT_TRUE(event.added);
  EXPECT_EQ(event.device, 0);
}

// Each subscriber hears every event, however it was taken (Dispatch by the owner, or WaitEvent), until
// its subscription ends: by going, or from inside its own listener while events are delivered.
TEST(LifecycleTest, EverySubscriberHearsEachDeliveredEventUntilItsSubscriptionEnds) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3"})) << bed.error();
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  std::vector<int> heard(4, 0);  // per subscriber: answers heard
  EngineSubscription steady = h.engine.Subscribe([&](EngineEvent& e) { heard[0] += e.kind == EngineEventKind::DEVICE_CHANGED; });
  EngineSubscription once;
  once = h.engine.Subscribe([&](EngineEvent& e) {
    heard[1] += e.kind == EngineEventKind::DEVICE_CHANGED;
    once.End();
  });
  auto gone = std::make_unique<EngineSubscription>(
      h.engine.Subscribe([&](EngineEvent& e) { heard[2] += e.kind == EngineEventKind::DEVICE_CHANGED; }));
  gone.reset();
  EngineSubscription moved;
  {
    EngineSubscription first = h.engine.Subscribe([&](EngineEvent& e) { heard[3] += e.kind == EngineEventKind::DEVICE_CHANGED; });
    moved = std::move(first);
  }
  // The replies to one search, taken by the owner's listener.
  h.engine.Search();
  ASSERT_TRUE(Bound([&] { return h.engine.QueuedItems() == 3; })) << h.engine.QueuedItems();
  EXPECT_EQ(h.engine.Dispatch(h.Recorder()), 3u);
  EXPECT_EQ(h.Count(EngineEventKind::DEVICE_CHANGED), 3u);
  EXPECT_EQ(heard, (std::vector<int>{3, 1, 0, 3}));
  // The next three, taken by WaitEvent: subscribers hear them as they are taken in.
  h.engine.Search();
  ASSERT_TRUE(Bound([&] { return h.engine.QueuedItems() == 3; })) << h.engine.QueuedItems();
  EngineEvent event;
  ASSERT_TRUE(h.engine.WaitEvent(event, kPatienceMs));
  EXPECT_EQ(heard, (std::vector<int>{6, 1, 0, 6}));
  steady.End();
  moved = EngineSubscription();
  h.engine.Search();
  ASSERT_TRUE(Bound([&] { return h.engine.QueuedItems() == 3; })) << h.engine.QueuedItems();
  EXPECT_EQ(h.engine.Dispatch(), 3u);
  EXPECT_EQ(heard, (std::vector<int>{6, 1, 0, 6}));
}

// Datagrams read, or dropped by the kernel for a full receive buffer, by the sockets of this network
// namespace so far.
long DatagramsTaken() { return testsupport::UdpCounter("InDatagrams") + testsupport::UdpCounter("RcvbufErrors"); }

// Replies the emulator has sent to searches so far.
long SearchRepliesSent(const EmulatorProcess& emulator) {
  long sent = 0;
  for (const EmulatorLogEntry& e : LogOf(emulator, CMD_SEARCH)) sent += e.replies;
  return sent;
}

TEST(LifecycleTest, FullHandOffLosesFurtherRepliesAndTheEngineGoesOnOnceDrained) {
  DeviceTestBed bed;
  // Answers spread over 200 ms as separate devices send them: in one burst the socket's buffer would
  // overflow and the same last devices would be lost on every round.
  ASSERT_TRUE(bed.Start({"--devices", "250", "--spread", "200"})) << bed.error();
  EngineHarness h;
  const long taken_before = DatagramsTaken();
  ASSERT_GE(taken_before, 0);
  ASSERT_TRUE(h.engine.Start());
  // The owner does not dispatch: each search adds up to 250 replies to the hand-off.
  const std::int64_t deadline = testsupport::NowMs() + kPatienceMs;
  while (h.engine.QueuedItems() < EventQueue::DATAGRAM_SLOTS && testsupport::NowMs() < deadline) {
    h.engine.Search();
    WaitUntil([&] { return h.engine.QueuedItems() >= EventQueue::DATAGRAM_SLOTS; }, std::chrono::milliseconds(300));
  }
  ASSERT_EQ(h.engine.QueuedItems(), EventQueue::DATAGRAM_SLOTS);

  // 250 more replies: once every reply has been read or dropped, the hand-off holds what it held.
  const long last = LatestSeq(bed.emulator());
  h.engine.Search();
  EmulatorLogEntry search;
  ASSERT_TRUE(bed.emulator().WaitForLog([&](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH && e.seq > last; },
                                        std::chrono::milliseconds(kPatienceMs), &search));
  EXPECT_EQ(search.replies, 250);
  const long sent = SearchRepliesSent(bed.emulator());
  ASSERT_TRUE(Bound([&] { return DatagramsTaken() - taken_before >= sent; }))
      << DatagramsTaken() - taken_before << " of " << sent;
  EXPECT_EQ(h.engine.QueuedItems(), EventQueue::DATAGRAM_SLOTS);

  EXPECT_EQ(h.engine.Dispatch(h.Recorder()), EventQueue::DATAGRAM_SLOTS);
  EXPECT_EQ(h.Count(EngineEventKind::DEVICE_CHANGED), EventQueue::DATAGRAM_SLOTS);
  EXPECT_EQ(h.engine.QueuedItems(), 0u);
  // The receiver went on through the overflow: every device is found.
  ASSERT_TRUE(h.WaitForDevices(250, kPatienceMs)) << h.engine.device_count();
}

TEST(LifecycleTest, WithoutAUsableInterfaceTheSearchLeavesThroughTheAnyAddressSocket) {
  ASSERT_TRUE(testsupport::RouteBroadcastToLoopback());
  EmulatorProcess emulator;
  ASSERT_TRUE(emulator.Start({}, "")) << emulator.error();
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  const auto set = h.engine.Interfaces();
  ASSERT_EQ(set->items.size(), 1u);
  EXPECT_TRUE(set->items[0].name.empty());
  EXPECT_EQ(set->items[0].address, "0.0.0.0");
  EXPECT_NE(set->fds[0], -1);
  ASSERT_TRUE(h.WaitForDevices(1, kPatienceMs));
  EXPECT_EQ(DeviceMacText(h.engine.device(0)), DefaultMac(0));
  EXPECT_EQ(h.engine.device(0).interface, 0);
}

// The search carries the engine's product identifier in its first 22 bytes, zero padded; a device
// answers only its own.
TEST(LifecycleTest, SearchCarriesTheProductIdentifierOfTheEngine) {
  const std::string full(PRODUCT_ID_SIZE, 'P');
  struct Case {
    std::string device;  // what the emulator answers to
    std::string engine;  // what the engine is made with
    const char* outcome;
  };
  const Case cases[] = {
      {"TORVEXA_ID_READER", "TORVEXA_ID_READER", "search"},
      {"TORVEXA_ID_READER", "TORVEXA_ID_READE", "wrong-product"},
      {"TORVEXA_ID_READER", "TORVEXA_ID_READERS", "wrong-product"},
      {full, full, "search"},
      {full, full + "XY", "search"},  // only 22 bytes travel
      {full, full.substr(1), "wrong-product"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    DeviceTestBed bed;
    ASSERT_TRUE(bed.Start({"--product-id", c.device})) << bed.error();
    EngineHarness h(c.engine.c_str());
    ASSERT_TRUE(h.engine.Start());
    const long last = LatestSeq(bed.emulator());
    EXPECT_EQ(h.engine.Search(), static_cast<long>(NET_PACKET_SIZE));
    EmulatorLogEntry entry;
    ASSERT_TRUE(bed.emulator().WaitForLog([&](const EmulatorLogEntry& e) { return e.seq > last; },
                                          std::chrono::milliseconds(kPatienceMs), &entry));
    EXPECT_EQ(entry.cmd, CMD_SEARCH);
    EXPECT_EQ(entry.length, static_cast<long>(NET_PACKET_SIZE));
    EXPECT_EQ(entry.from, bed.network().ToolAddress() + ":" + std::to_string(HOST_PORT));
    EXPECT_EQ(entry.outcome, c.outcome) << entry.line;
    if (entry.outcome == "search") {
      ASSERT_TRUE(h.WaitFor([&] { return h.engine.device_count() == 1; }, kPatienceMs));
    }
  }
}

}  // namespace
