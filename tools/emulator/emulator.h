// SPDX-License-Identifier: GPL-3.0-or-later
// The emulator's datagram loop: one UDP socket for every emulated device, replies sent when they
// fall due, state files and log lines written before the reply they describe leaves, and the
// devices' web pages served by a thread of their own.
#pragma once

#include <array>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <vector>

#include "tools/emulator/emulated_device.h"
#include "tools/emulator/event_log.h"
#include "tools/emulator/log_lines.h"
#include "tools/emulator/options.h"
#include "tools/emulator/reply_schedule.h"
#include "tools/emulator/state_writer.h"
#include "tools/emulator/web_server.h"

namespace emulator {

class Emulator {
 public:
  // stop, dump and reset are raised by signal handlers: stop ends Run, dump rewrites every state
  // file, reset starts every device over from the file of --reset-from.
  Emulator(const Options& options, volatile sig_atomic_t* stop, volatile sig_atomic_t* dump,
           volatile sig_atomic_t* reset = nullptr);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Log, state files, web pages, then the socket. 0, or -1 with *error.
  int Open(std::string* error);
  // Prints READY and serves until stop is raised. The signals that raise stop and dump must be
  // blocked but while the loop waits, with wait_mask: then a signal sent before a datagram is
  // always handled before it.
  void Run(const sigset_t* wait_mask);

 private:
  using Clock = ReplySchedule::Clock;

  void WriteAllState();
  void ReportStateFailure(const std::string& failure);
  // The devices as options_ describes them, all up, nothing pending.
  void MakeDevices();
  // SIGHUP: the devices start over from the file of --reset-from, if it can be read and taken.
  void Reset();
  // How long device k stays down after a reboot.
  int RebootMs(size_t k) const;
  // Web thread. The page is read from the flash as it is at the moment of the request.
  WebReply AnswerWeb(size_t k, const std::string& method, const std::string& path);
  void FollowConfig(size_t k);
  // How long the loop may wait for a datagram: until the next reply is due or the next rebooting
  // device comes back, or null for as long as it takes.
  const timespec* NextWait(timespec* wait) const;
  // A device told to reboot answers nothing for --reboot-ms; each going down and coming back is
  // logged, after the line of the datagram that took it down.
  void TakeDown(size_t k);
  void BringBackDue(Clock::time_point now);
  bool Draw(double rate);

  // Datagrams taken from the socket in one call, and replies sent in one.
  static constexpr int RECEIVE_BATCH = 32;
  static constexpr size_t SEND_BATCH = 64;
  // Room asked for in the socket's receive buffer.
  static constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

  // The steps of one datagram, in order.
  void ReceiveWaiting();
  int ReceiveSome();
  void Handle(const uint8_t* bytes, size_t length, const sockaddr_in& source, int ifindex);
  void OfferToDevices(const uint8_t* bytes, size_t length, const sockaddr_in& source, int ifindex,
                      DatagramRecord* record);
  void OfferTo(size_t k, const uint8_t* bytes, size_t length, const sockaddr_in& source, int ifindex,
               DatagramRecord* record);
  void AfterDeviceActed(size_t k, const HandleResult& result);
  int Schedule(const Datagram& reply, const sockaddr_in& source, int ifindex);
  void SendDueReplies();
  void Send(size_t first, size_t end);

  Options options_;  // the devices' part changes with a reset, under devices_mutex_
  volatile sig_atomic_t* stop_;
  volatile sig_atomic_t* dump_;
  volatile sig_atomic_t* reset_;
  std::vector<EmulatedDevice> devices_;
  // The devices of each MAC (a test may give two devices one): a command is offered only to them,
  // so that a datagram costs the same with thousands of devices as with one.
  std::map<std::array<uint8_t, MAC_SIZE>, std::vector<size_t>> devices_by_mac_;
  // Only the loop's thread changes the devices; it holds the lock while it does, the web thread
  // while it reads a device's flash.
  std::mutex devices_mutex_;
  std::vector<std::string> serving_;  // per device: "A.B.C.D:PORT" of its web page, "" for none
  std::string built_in_page_;
  StateWriter state_;
  EventLog log_;
  std::mt19937_64 random_;
  ReplySchedule replies_;
  std::vector<PendingReply> due_;  // the replies being sent, kept for its room
  std::vector<Clock::time_point> down_since_;  // per device, while it is down
  std::vector<Clock::time_point> back_at_;     // per device, max() while it is up
  Clock::time_point next_back_ = Clock::time_point::max();
  std::vector<size_t> gone_down_;  // taken down by the datagram being handled, not logged yet
  int fd_ = -1;
  WebServer web_;  // last: stopped before the rest goes
};

}  // namespace emulator
