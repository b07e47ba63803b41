// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's use of the device engine. DeviceSession, on the program's main thread, is the
// engine's owner: it searches, keeps the device table and runs jobs on devices, each on a worker
// thread of its own with a DeviceLink, at most N at once; while they run it searches whenever a job
// waits for a device to answer (at a new address, or after a reboot) and hands each answer to it.
// No fixed waits anywhere: every wait is for an engine event, with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/answer_board.h"
#include "cli/device_name.h"
#include "cli/fleet_progress.h"
#include "cli/worker_pool.h"
#include "config/config_block.h"
#include "device/device_engine.h"

// What became of one command.
enum class Reply {
  ACCEPTED,   // the device answered and its reply opened with our password
  REFUSED,    // the device refused: it could not verify our password
  BAD_REPLY,  // the device answered, but its reply did not open with our password
  NO_REPLY,   // nothing within the time allowed
  NOT_SENT,   // no socket to send it through
};

struct TransferReport {
  bool finished = false;     // every block acknowledged
  bool refused = false;      // the device refused a block (wrong password)
  bool interrupted = false;  // the run was interrupted while the blocks went
  int done = 0;
  int total = 0;
  double seconds = 0;  // from the start to the last acknowledgement or the give-up
};

// One device's line to the engine, for the thread that runs that device's job: a command session of
// its own, so that N devices are talked to from N threads at once, and the owner's searches, through
// which the job sees its device answer again. Made, used and destroyed on the job's thread.
class DeviceLink {
 public:
  using Clock = std::chrono::steady_clock;

  struct Parts {
    DeviceEngine& engine;
    AnswerBoard& answers;
    const std::atomic<bool>& stop;  // the run was interrupted
    FleetProgress* progress;        // may be null
  };
  // record: the device as the table had it when the job began; usable: false when its interface has
  // no socket (every command is then NOT_SENT).
  DeviceLink(const Parts& parts, std::size_t job, const DeviceRecord& record, const std::string& password,
             bool usable);
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  const MacAddress& mac() const { return mac_; }
  // The device's MAC as text.
  std::string mac_text() const { return MacText(mac_); }
  // The address it reported when the job began.
  const std::string& ip() const { return ip_; }

  // The password that seals its commands, in UTF-8.
  void SetPassword(const std::string& password);

  Reply ReadConfig(ConfigBlock* block, int timeout_ms);
  Reply WriteConfig(const ConfigBlock& block, int timeout_ms);
  Reply Reboot(int timeout_ms);
  Reply EraseFirmware(int timeout_ms);
  Reply WriteUri(const std::string& uri, int timeout_ms);
  // ACCEPTED when the device took the new password (its acknowledgement, sealed under the new
  // password, fails to open with the old one). The link's password is not changed.
  Reply WritePassword(const std::string& password, int timeout_ms);
  // Writes the image, which other links may be writing too. `progress` after every acknowledged
  // block. Ends when every block is acknowledged, the transfer gives up or the run is interrupted;
  // with stop_on_refusal also at the first refusal.
  TransferReport WriteFiles(std::shared_ptr<const FlashImage> image,
                            const std::function<void(int done, int total)>& progress, bool stop_on_refusal);

  // Waits until the device answers a search that leaves at `not_before` or later, at `ip` unless it
  // is empty; at most until `deadline`. Its commands carry the token of that answer from then on.
  AwaitResult AwaitAnswer(const std::string& ip, Clock::time_point not_before, Clock::time_point deadline);

  // The run was interrupted: start no further step.
  bool stopped() const { return parts_.stop.load(); }
  // The job goes on with `step`, for the progress lines.
  void Step(const std::string& step);

 private:
  Reply Command(const DeviceRequest& request, int timeout_ms, ConfigBlock* block);

  Parts parts_;
  const std::size_t job_;
  MacAddress mac_{};
  std::string ip_;
  std::shared_ptr<CommandSession> session_;  // null when unusable or claimed by another
};

class DeviceSession {
 public:
  // The work of one job: its device's link and its place in the list of jobs. On a worker thread.
  using DeviceWork = std::function<void(DeviceLink& link, std::size_t job)>;

  DeviceSession();
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Opens the interfaces and starts listening. `interface`: empty for every usable interface,
  // else a name (all its addresses) or one address. False with *error when it names none.
  bool Start(const std::string& interface, std::string* error);
  // The same for several, each a name or an address; none for every usable interface.
  bool Start(const std::vector<std::string>& interfaces, std::string* error);
  // Name of an interface item, for output ("any" for the item on the any address).
  std::string InterfaceName(int item) const;

  // The password that seals commands, in UTF-8, unless a job sets another.
  void SetPassword(const std::string& password);

  // Searches on every interface in use at once and then once a second, until `done` holds (asked
  // after every reply) or timeout_ms has passed or the run is interrupted. Returns whether `done` held.
  bool Search(int timeout_ms, const std::function<bool()>& done);
  // One search on every interface in use, then the answers for wait_ms without searching again: a
  // caller that keeps its own pace (watch). `answered` gets each answer through an interface in use
  // as it is taken in (an index of the engine's table). Returns false once the run is interrupted.
  bool SearchOnce(int wait_ms, const std::function<void(int index)>& answered);
  // Devices that answered through the interfaces in use, as indexes of the engine's table.
  std::vector<int> Devices() const;
  const DeviceRecord& device(int index) const { return engine_->device(index); }
  // The devices that the name fits (one for a MAC; an address may be reported by several).
  std::vector<int> Matching(const DeviceName& name) const;
  int FindMac(const MacAddress& mac) const;
  // Searches until the device named has answered (for an address: until the search time is up,
  // so that every device reporting it is known). Returns the matches.
  std::vector<int> Locate(const DeviceName& name, int timeout_ms);

  // Runs `work` once for each device of `devices` (indexes of the table), at most `parallel` at once,
  // in list order as far as two jobs of one device never run at once. Meanwhile this thread keeps
  // the table, searches whenever a job waits for an answer, and draws the progress lines every
  // 100 ms when `display` is enabled. Returns which jobs started: once interrupted (SIGINT under an
  // InterruptWatch) no further job starts, and the jobs that run see stopped().
  std::vector<bool> RunJobs(const std::vector<int>& devices, int parallel, const DeviceWork& work,
                            FleetProgress* progress = nullptr, ProgressDisplay* display = nullptr);
  // Starts the threads that RunJobs will want, meanwhile (a search, say): they start one another.
  void PrepareWorkers(int parallel);
  // Runs `work` on one device, on a thread of its own as above.
  void OnDevice(int index, const std::function<void(DeviceLink& link)>& work);
  // SIGINT came while an InterruptWatch was in place.
  bool interrupted() const { return stop_.load(); }

 private:
  // Waits at most timeout_ms for the engine, a job or SIGINT, then takes in every search answer.
  // Returns whether any device answered.
  // `answered`, when given, gets the index of each device whose answer came through an interface
  // in use.
  bool Pump(int timeout_ms, const std::function<void(int index)>* answered = nullptr);
  // Sends the search on every interface in use and tells the waiters.
  void SearchNow();
  // Runs the jobs of one interface item.
  void RunGroup(const std::vector<std::size_t>& group, const std::vector<int>& devices, int parallel,
                const DeviceWork& work, FleetProgress* progress, ProgressDisplay* display, std::vector<bool>* started);

  std::unique_ptr<DeviceEngine> engine_;
  std::vector<int> items_;  // interface items in use
  std::string password_;    // UTF-8, for every job that sets no other
  int wake_fd_ = -1;        // a job ended, or a wait began
  std::atomic<bool> stop_{false};
  AnswerBoard answers_;
  WorkerPool workers_;  // idle whenever no RunJobs runs
};
