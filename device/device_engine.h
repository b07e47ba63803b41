// SPDX-License-Identifier: GPL-3.0-or-later
// DeviceEngine: everything that talks to the devices, without a window. It owns the interfaces and
// their sockets, the receiver thread and its hand-off, the device table, and the command sessions:
// one per device being talked to, each with its own password, command in flight and file transfer.
//
// Threads. The engine's owner (the window's GUI thread, or the command-line tool's main thread) makes
// every call below, unless it says "any thread". The receiver thread runs inside. Search replies and
// the events of DISPATCH sessions reach the owner through Dispatch (the window calls it when
// event_fd() becomes readable in its main loop) or WaitEvent (an owner without a main loop), and
// every subscriber hears each of them as it is delivered, whoever dispatched it. A WAIT
// session is driven by a thread of its own, which waits for its session's events alone
// (CommandSession::Run, CommandSession::WaitEvent): N devices at once from N threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/command_session.h"
#include "device/device_record.h"
#include "device/engine_events.h"
#include "device/event_queue.h"
#include "device/flash_image.h"
#include "device/interface_table.h"
#include "device/receiver.h"
#include "device/session_table.h"

// The identifier this product's searches carry; only devices of the product answer them.
constexpr const char* PRODUCT_ID = "TORVEXA_ID_READER";

class DeviceEngine;

// A listener that hears every event the engine delivers, until this ends (or goes). Owner's thread;
// it must not outlive its engine.
class EngineSubscription {
 public:
  EngineSubscription() = default;
  EngineSubscription(EngineSubscription&& other) noexcept;
  EngineSubscription& operator=(EngineSubscription&& other) noexcept;
  ~EngineSubscription() { End(); }
  EngineSubscription(const EngineSubscription&) = delete;
  EngineSubscription& operator=(const EngineSubscription&) = delete;

  void End();

 private:
  friend class DeviceEngine;
  EngineSubscription(DeviceEngine* engine, std::uint64_t id) : engine_(engine), id_(id) {}

  DeviceEngine* engine_ = nullptr;
  std::uint64_t id_ = 0;
};

class DeviceEngine {
 public:
  // product_id: the identifier every search carries (at most 22 bytes, zero padded). table_capacity:
  // how many devices the table holds (the owner's choice: a window's rows, or thousands for a tool
  // that shows no rows); devices that answer once it is full are counted (devices_left_out).
  DeviceEngine(const char* product_id, int table_capacity);
  // Stops the receiver before anything it uses goes away. Sessions must not be used afterwards.
  ~DeviceEngine();
  DeviceEngine(const DeviceEngine&) = delete;
  DeviceEngine& operator=(const DeviceEngine&) = delete;

  // Lists the interfaces, opens their sockets and starts the receiver thread. Returns false when
  // the thread could not be started (searches still go out; nothing is ever received).
  bool Start();
  // Stops and joins the receiver, closes the sockets and drops what waits for the owner. Any number
  // of times. Sessions stay open.
  void Stop();
  std::int32_t worker_state() const { return receiver_.state(); }
  bool receiver_started() const { return receiver_.started(); }

  // Interfaces. The set in force and the item in use (any thread).
  std::shared_ptr<const InterfaceSet> Interfaces() const { return interfaces_.Current(); }
  int current_interface() const { return interfaces_.current(); }
  // Uses item index from now on, for sending and receiving; false (nothing changed) when the item
  // has no socket.
  bool SelectInterface(int index);
  // Lists the interfaces again. Items that did not change keep their sockets; the item in use is
  // kept by name and address, else by name, else item 0. Returns true when the list changed;
  // *in_use_changed, when given, tells whether the item in use is another address than before.
  bool RefreshInterfaces(bool* in_use_changed = nullptr);

  // Device table: every device that answered a search since the last ClearDevices, up to its
  // capacity. Records never move: a reference stays good until ClearDevices or ForgetDevices.
  int device_count() const { return devices_.size(); }
  const DeviceRecord& device(int index) const { return devices_[index]; }
  // Records 0 .. device_count()-1 one after the other.
  const DeviceRecord* devices() const { return devices_.data(); }
  // Index of the record with this MAC, or -1.
  int FindDevice(const MacAddress& mac) const { return devices_.Find(mac); }
  // This device's search replies are taken however full the table is: a device a command names is
  // never crowded out by others (forged replies included).
  void KeepDevice(const MacAddress& mac) { devices_.Keep(mac); }
  // Devices that answered but found the table full, since the last ClearDevices.
  std::size_t devices_left_out() const { return devices_.left_out(); }
  // The same since the last call, counted afresh from now on (a watcher's rounds).
  std::size_t TakeDevicesLeftOut() { return devices_.TakeLeftOut(); }
  // Takes these devices out of the table, to make room for others. Like ClearDevices, it ends every
  // index into the table, and device events not yet taken by WaitEvent go.
  void ForgetDevices(const std::vector<MacAddress>& macs);
  // Empties the table; device events not yet taken by WaitEvent go with it (their indexes would name
  // records of the emptied table).
  void ClearDevices();
  // Searches sent so far (a record's last_answer_search counts against it). Any thread.
  std::uint64_t searches_sent() const { return searches_sent_.load(); }

  // Any thread. Sends the plain search broadcast on the item in use, or on item `interface`. Returns
  // what the socket returned (288), or -1 when nothing was sent.
  long Search();
  long Search(int interface);

  // Any thread. A session for commands and file transfers to one device at a time; its events go to
  // the owner (DISPATCH) or stay with it for the thread that drives it (WAIT). Choose its device with
  // CommandSession::SetDevice. It is open until CloseSession; hold it no longer than the engine.
  std::shared_ptr<CommandSession> OpenSession(SessionDelivery delivery);
  // Any thread. Replies no longer reach the session, and its device is free for another.
  void CloseSession(const CommandSession& session);

  // Events of the owner. Readable while events wait.
  int event_fd() const { return queue_.fd(); }
  // Delivers everything waiting, in arrival order, to listener (when given) and then to every
  // subscriber. Returns the number of events.
  std::size_t Dispatch(const EngineListener& listener = nullptr);
  // Every event delivered from now on also goes to `listener`, after the dispatcher's own, until the
  // subscription ends. One may end or begin inside a listener.
  EngineSubscription Subscribe(EngineListener listener);
  // For owners without a main loop: the next event, waiting at most timeout_ms (-1: no limit).
  bool WaitEvent(EngineEvent& event, int timeout_ms);

  // The identifier every search carries. Any thread.
  const std::uint8_t* product_id() const { return product_id_; }

  // For tests and benchmarks: items waiting in the hand-off. Any thread.
  std::size_t QueuedItems() { return queue_.Size(); }

 private:
  // Any thread: sends on item `interface` of the set in force, sealed with password unless a search.
  long SendOn(int interface, NetPacket& packet, const PasswordBuffer* password);
  // Owner's thread: drops the device events WaitEvent has not taken (their indexes would be wrong).
  void DropDeviceEvents();
  friend class EngineSubscription;
  // Owner's thread: turns one handed-off item into an event.
  void Deliver(QueuedItem& item, const EngineListener& listener);
  // Owner's thread: the event to the dispatcher's listener, then to each subscriber.
  void Tell(EngineEvent& event, const EngineListener& listener);
  void Unsubscribe(std::uint64_t id);

  std::uint8_t product_id_[PRODUCT_ID_SIZE] = {};
  InterfaceTable interfaces_;
  EventQueue queue_;
  SessionTable sessions_;
  Receiver receiver_;  // last: stopped before the parts it uses go away

  DeviceTable devices_;
  std::atomic<std::uint64_t> searches_sent_{0};
  std::vector<QueuedItem> draining_;  // owner's thread
  std::deque<EngineEvent> waiting_;   // owner's thread, for WaitEvent
  // Owner's thread. An ended subscription's listener is emptied while events are delivered, and its
  // entry removed once none is.
  std::vector<std::pair<std::uint64_t, EngineListener>> subscribers_;
  std::uint64_t last_subscription_ = 0;
  int telling_ = 0;  // deliveries under way (a listener may dispatch again)
};
