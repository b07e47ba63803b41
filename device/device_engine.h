// DeviceEngine: everything that talks to the devices, without a window. It owns the interfaces and
// their sockets, the receiver thread and its hand-off, the device table, the target of the last
// command, the password the datagrams are sealed with, and the flash image with its transfer.
//
// Two threads use it. The owner's thread (the window's GUI thread, or the command-line tool's only
// thread) makes every call below. The receiver thread runs inside; what it learns reaches the owner
// as EngineEvents, delivered by Dispatch on the owner's thread: the window calls Dispatch when
// event_fd() becomes readable in its main loop, a headless owner waits with WaitEvent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "device/command_target.h"
#include "device/device_record.h"
#include "device/engine_events.h"
#include "device/event_queue.h"
#include "device/file_transfer.h"
#include "device/interface_table.h"
#include "device/receiver.h"
#include "net/packet.h"
#include "net/seal.h"

// Why a new device password cannot be sent.
enum class NewPasswordCheck {
  OK,
  MISMATCH,  // the two entries differ
  TOO_LONG,  // more than 15 bytes of UTF-8
};

// Checks a new password and its confirmation (UTF-8). Equality is tested before the length; two
// empty texts pass (the device then has no password).
NewPasswordCheck CheckNewPassword(const std::string& password, const std::string& confirmation);

constexpr std::size_t NEW_PASSWORD_MAX_BYTES = 15;

// The identifier this product's searches carry; only devices of the product answer them.
constexpr const char* PRODUCT_ID = "TORVEXA_ID_READER";

class DeviceEngine {
 public:
  // product_id: the identifier every search carries (at most 22 bytes, zero padded).
  explicit DeviceEngine(const char* product_id);
  // Stops the receiver before anything it uses goes away.
  ~DeviceEngine();
  DeviceEngine(const DeviceEngine&) = delete;
  DeviceEngine& operator=(const DeviceEngine&) = delete;

  // Lists the interfaces, opens their sockets and starts the receiver thread. Returns false when
  // the thread could not be started (searches still go out; nothing is ever received).
  bool Start();
  // Stops and joins the receiver, closes the sockets and drops what waits for the owner. Any number
  // of times.
  void Stop();
  std::int32_t worker_state() const { return receiver_.state(); }
  bool receiver_started() const { return receiver_.started(); }

  // Interfaces. The set in force and the item in use.
  std::shared_ptr<const InterfaceSet> Interfaces() const { return interfaces_.Current(); }
  int current_interface() const { return interfaces_.current(); }
  // Uses item index from now on, for sending and receiving; false (nothing changed) when the item
  // has no socket.
  bool SelectInterface(int index);
  // Lists the interfaces again. Items that did not change keep their sockets; the item in use is
  // kept by name and address, else by name, else item 0. Returns true when the list changed;
  // *in_use_changed, when given, tells whether the item in use is another address than before.
  bool RefreshInterfaces(bool* in_use_changed = nullptr);

  // Device table: every device that answered a search since the last ClearDevices.
  int device_count() const { return device_count_; }
  const DeviceRecord& device(int index) const { return devices_[index]; }
  // Index of the record with this MAC, or -1.
  int FindDevice(const std::uint8_t mac[NET_MAC_SIZE]) const;
  // Empties the table; device events not yet taken by WaitEvent go with it (their indexes would name
  // records of the emptied table).
  void ClearDevices();
  // Searches sent so far (a record's last_answer_search counts against it).
  std::uint64_t searches_sent() const { return searches_sent_; }

  // The password that seals commands and opens replies, in the devices' encoding (GB18030).
  void SetPassword(const char* bytes, std::size_t length);

  // Sends the plain search broadcast on the item in use, or on item `interface`. Returns what the
  // socket returned (288), or -1 when nothing was sent.
  long Search();
  long Search(int interface);

  // Commands to device `index`: each remembers the device as the target whose replies count, seals
  // and sends. Return 288 when sent, -1 when not (no such device, no socket).
  long SendCommand(NetPacket& packet, int index);
  long ReadConfig(int index);
  long WriteConfig(int index, const std::uint8_t data[NET_PAYLOAD_SIZE]);
  long Reboot(int index);
  long EraseFirmware(int index);
  // Text blocks: bytes in the devices' encoding, at most 255 kept.
  long WriteUri(int index, const std::string& uri);
  long WriteDevicePassword(int index, const std::string& password);

  // File transfer. Prepare with transfer().ClearImage() and PlaceFile while none runs, then Start.
  FileTransfer& transfer() { return transfer_; }
  const FileTransfer& transfer() const { return transfer_; }
  bool TransferRunning() const { return transfer_.Running(); }
  // Starts writing the prepared image to device index; false (nothing started) when a transfer
  // runs or there is no such device.
  bool StartTransfer(int index);

  // Events. Readable while events wait for the owner.
  int event_fd() const { return queue_.fd(); }
  // Delivers everything waiting, in arrival order, to listener. Returns the number of events.
  std::size_t Dispatch(const EngineListener& listener);
  // For owners without a main loop: the next event, waiting at most timeout_ms (-1: no limit).
  bool WaitEvent(EngineEvent& event, int timeout_ms);

  // The identifier every search carries.
  const std::uint8_t* product_id() const { return product_id_; }

  // For tests and benchmarks: items waiting in the hand-off.
  std::size_t QueuedItems() { return queue_.Size(); }
  const CommandTarget& target() const { return target_; }

 private:
  // Both threads: sends on item `interface` of the set in force.
  long SendOn(int interface, NetPacket& packet);
  // Owner's thread: turns one handed-off item into events.
  void Deliver(QueuedItem& item, const EngineListener& listener);

  std::uint8_t product_id_[PRODUCT_ID_SIZE] = {};
  InterfaceTable interfaces_;
  PasswordBuffer password_;
  FileTransfer transfer_;
  EventQueue queue_;
  CommandTarget target_;
  Receiver receiver_;  // last: stopped before the parts it uses go away

  DeviceRecord devices_[MAX_DEVICES];
  int device_count_ = 0;
  std::uint64_t searches_sent_ = 0;
  std::vector<QueuedItem> draining_;  // owner's thread
  std::deque<EngineEvent> waiting_;   // owner's thread, for WaitEvent
};
