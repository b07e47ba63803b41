// SPDX-License-Identifier: GPL-3.0-or-later
// One device's conversation with the engine: the device it talks to, the password its datagrams are
// sealed with, the command it has in flight and its file transfer. A reply counts only for the session
// of its device (MAC and token) and only as the answer to the command that session has in flight, so
// sessions of several devices run side by side on the engine's one receiver thread, even when their
// passwords are the same.
//
// Threads. One thread at a time drives a session (its driver): every call below, unless it says
// "any thread". A session whose events go through the engine's owner (SessionDelivery::DISPATCH) is
// driven from the owner's thread; a SessionDelivery::WAIT session is driven by the thread that waits
// for it, and N sessions may be driven from N threads at once. The receiver thread answers to the
// session through the private part (the engine's Receiver is its friend).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device/device_record.h"
#include "device/engine_events.h"
#include "device/file_transfer.h"
#include "device/flash_image.h"
#include "net/packet.h"
#include "net/seal.h"

class EventQueue;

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
// A text block (URI, password) holds at most this many bytes of the devices' encoding; the rest is cut.
constexpr std::size_t DEVICE_TEXT_MAX_BYTES = 255;
// Bytes that a UTF-8 text takes in the devices' encoding (GB18030).
std::size_t DeviceTextBytes(const std::string& utf8);

// One command, in the owners' terms. Texts are UTF-8; the session converts them.
struct DeviceRequest {
  DeviceCommand command = DeviceCommand::READ_CONFIG;
  std::uint8_t config[CONFIG_BLOCK_SIZE] = {};  // WRITE_CONFIG
  std::string text;                             // WRITE_URI, WRITE_PASSWORD

  static DeviceRequest ReadConfig();
  static DeviceRequest WriteConfig(const std::uint8_t config[CONFIG_BLOCK_SIZE]);
  static DeviceRequest Reboot();
  static DeviceRequest EraseFirmware();
  static DeviceRequest WriteUri(const std::string& uri);
  static DeviceRequest WritePassword(const std::string& password);

  DeviceRequest() = default;
  DeviceRequest(const DeviceRequest& other) = default;
  DeviceRequest& operator=(const DeviceRequest& other) = default;
  // A password travels in here: wiped when the request goes.
  ~DeviceRequest();
};

// Whether a command may be sent again when its answer is late: not a reboot or an erase (a second
// would interrupt the first), nor a new password (once the device has it, it cannot verify a repeat
// sealed with the old one).
bool IsRepeatable(DeviceCommand command);

// The engine's interface item in use, for sessions that follow it.
constexpr int INTERFACE_IN_USE = -1;

enum class SessionDelivery : std::uint8_t {
  DISPATCH,  // events reach the engine's owner through DeviceEngine::Dispatch / WaitEvent
  WAIT,      // events stay with the session; its driver takes them with WaitEvent or Run
};

// What a session needs from its engine.
struct SessionLinks {
  // Any thread: seals with password (unless a search) and sends on interface item `interface`
  // (INTERFACE_IN_USE: the item in use when it leaves); returns what the socket returned, -1 when
  // nothing was sent.
  std::function<long(NetPacket& packet, const PasswordBuffer& password, int interface)> send;
  // Any thread: ends the receiver's current wait (a transfer starts).
  std::function<void()> wake_receiver;
  // Any thread: the session's transfer has started, for the receiver to drive from now on.
  std::function<void(std::uint32_t session)> transfer_started;
  // Any thread: whether no other open session talks to this device, and if so makes it this one's.
  std::function<bool(std::uint32_t session, const MacAddress& mac)> claim;
  // Any thread: the session's device is free for others.
  std::function<void(std::uint32_t session)> release;
  EventQueue* queue = nullptr;  // DISPATCH sessions
};

class CommandSession {
 public:
  // Made by DeviceEngine::OpenSession.
  CommandSession(std::uint32_t id, SessionDelivery delivery, SessionLinks links);
  ~CommandSession();
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  // Any thread.
  std::uint32_t id() const { return id_; }
  SessionDelivery delivery() const { return delivery_; }

  // The device to talk to, as its latest search reply gave it (MAC and token), and the interface item
  // its commands leave on: the one it answered through (so that sessions on several interfaces run
  // side by side), or INTERFACE_IN_USE, the engine's item in use whenever a datagram leaves. A command
  // in flight to another device no longer counts. False (nothing changed) when another open session
  // has the device or a transfer runs.
  bool SetDevice(const DeviceRecord& device, int interface = INTERFACE_IN_USE);
  bool SetDevice(const MacAddress& mac, const DeviceToken& token, int interface = INTERFACE_IN_USE);
  // Lets the device go, for another session to claim; false while a transfer runs.
  bool ReleaseDevice();
  bool has_device() const;

  // The password that seals this session's commands and opens its replies (UTF-8; kept in the devices'
  // encoding). Replies that arrive from now on are opened with it.
  void SetPassword(const std::string& utf8);

  // Sends the command; it becomes the one in flight, and a reply to the one before no longer counts.
  // No deadline: the outcome comes when the device answers (an event, see SessionDelivery). False when
  // nothing left (no device, no socket, a transfer runs; WRITE_FILES goes through StartTransfer).
  bool Send(const DeviceRequest& request);
  // WAIT sessions: sends the command and waits for its outcome at most timeout_ms, sending it again
  // after every RESEND_SILENCE_MS without an answer when that is harmless (IsRepeatable). NO_REPLY when
  // the time ran out; `done`, when given, gets the COMMAND_DONE event (the block of a configuration).
  // Events still waiting from before are dropped.
  CommandOutcome Run(const DeviceRequest& request, int timeout_ms, EngineEvent* done = nullptr);

  // Starts writing image to the device; the session keeps the image while it needs it. False (nothing
  // started) when a transfer runs or no device is chosen. A command in flight no longer counts.
  bool StartTransfer(std::shared_ptr<const FlashImage> image);
  // Any thread.
  bool TransferRunning() const { return transfer_.Running(); }
  BlockProgress Progress() const { return transfer_.Progress(); }
  bool TransferStarted() const { return transfer_.HasRun(); }
  // Read-only view of the transfer (block states, the image it writes, its clock), and its clocks,
  // which are set while no transfer runs.
  const FileTransfer& transfer() const { return transfer_; }
  void SetTransferClock(TransferClock clock) { transfer_.SetClock(clock); }
  void SetPaceClock(PaceClock clock) { transfer_.SetPaceClock(clock); }

  // Receiver thread: whether a reply from this MAC and token is this session's to judge.
  bool Owns(const NetPacket& packet) const;

  // WAIT sessions: the next event, waiting at most timeout_ms (-1: no limit). False when none came.
  // A transfer's progress is no event here (its driver reads Progress when it likes): the waiter is
  // woken when the transfer ends or the device refuses or garbles a block, not for every block.
  bool WaitEvent(EngineEvent& event, int timeout_ms);

  // A late answer is awaited this long before a repeatable command goes again.
  static constexpr int RESEND_SILENCE_MS = 1000;

 private:
  friend class Receiver;

  // The command in flight, as the receiver recognises its answer.
  struct InFlight {
    bool active = false;
    std::uint64_t generation = 0;  // changes with every command, so a late outcome finds it replaced
    DeviceCommand command = DeviceCommand::READ_CONFIG;
    std::uint16_t cmd = 0;  // code the reply carries under the reply flags
    std::uint16_t param = 0;
    bool match_param = false;  // the code alone does not tell the command (control, text blocks)
    int copies = 0;            // times it was sent
  };
  // Answers still to come to copies of commands answered already, by code and parameter: the
  // protocol cannot tell them from the answer to a later command of the same kind (a read-back),
  // so they are taken out as they come.
  std::map<std::pair<std::uint16_t, std::uint16_t>, int> stray_answers_;

  // Driver's thread. again: the command in flight once more, unless it has been answered meanwhile.
  bool SendRequest(const DeviceRequest& request, bool again);
  // Receiver thread: one reply from this session's device; refusal when it carries both flags.
  void OnReply(NetPacket& packet, bool refusal);
  // Receiver thread, when the transfer's time has come: its timing rules. Returns the milliseconds
  // until it must be driven again, or -1 when no transfer runs.
  std::int64_t DriveTransfer();
  // Receiver thread: a transfer's event to the owner (DISPATCH) or the driver (WAIT).
  void Report(EngineEventKind kind, CommandOutcome outcome);
  void ReportStep(TransferStep step);
  EngineEvent MakeEvent(EngineEventKind kind, CommandOutcome outcome, DeviceCommand command,
                        const std::uint8_t* config) const;
  void PushToOwner(const EngineEvent& event);
  void SendBlock(NetPacket& packet);

  const std::uint32_t id_;
  const SessionDelivery delivery_;
  SessionLinks links_;
  PasswordBuffer password_;
  PasswordBuffer new_password_;  // while a password write is in flight

  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  bool has_device_ = false;
  MacAddress mac_{};
  DeviceToken token_{};
  int interface_ = INTERFACE_IN_USE;
  InFlight in_flight_;
  std::deque<EngineEvent> mailbox_;  // WAIT sessions
  std::atomic<int> transfer_interface_{INTERFACE_IN_USE};  // where the running transfer's blocks leave

  FileTransfer transfer_;
};
