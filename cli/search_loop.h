// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's search loop over the device engine. SearchLoop, on the program's main thread,
// is the engine's owner: it searches, keeps the device table, and is the command line's one driver of
// the fleet's runner: a poll loop over the engine's descriptor, the runner's and Ctrl-C's (Drive), so
// that jobs on many devices run on threads of their own while this thread searches and draws the
// progress. No fixed waits anywhere: every wait is for an event, with a deadline.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/device_name.h"
#include "cli/progress_display.h"
#include "device/device_engine.h"
#include "fleet/fleet_runner.h"
#include "fleet/round_recorder.h"

// The devices a tool that shows no rows keeps in its table.
constexpr int CLI_TABLE_CAPACITY = 4096;

class SearchLoop {
 public:
  // The work of one job: its device's link and its place in the list of jobs. On a worker thread.
  using DeviceWork = FleetRunner::Work;

  // capacity: the devices the table holds (fewer for a watcher told so).
  explicit SearchLoop(int capacity = CLI_TABLE_CAPACITY);
  ~SearchLoop();
  SearchLoop(const SearchLoop&) = delete;
  SearchLoop& operator=(const SearchLoop&) = delete;

  // Opens the interfaces and starts listening. `interface`: empty for every usable interface,
  // else a name (all its addresses) or one address. False with *error when it names none.
  bool Start(const std::string& interface, std::string* error);
  // The same for several, each a name or an address; none for every usable interface.
  bool Start(const std::vector<std::string>& interfaces, std::string* error);
  // Name of an interface item, for output ("any" for the item on the any address).
  std::string InterfaceName(int item) const;
  // The interfaces in use, for people: "tvtool0 10.77.0.1, eth1 192.168.1.2".
  std::string InterfacesText() const;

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
  // Searches until every device of `macs` has answered, then once more until each has answered that
  // search too, at most timeout_ms in all: by then every other answer to the search that found it
  // has been taken in, another device with its MAC's among them (DeviceRecord::shared_mac).
  // Returns whether all answered.
  bool SearchFor(const std::vector<MacAddress>& macs, int timeout_ms);
  // The device's search replies are taken however full the table is.
  void Keep(const MacAddress& mac) { engine_->KeepDevice(mac); }
  // Devices that answered but found the table full.
  std::size_t devices_left_out() const { return engine_->devices_left_out(); }
  // The same since the last call (a watcher's rounds).
  std::size_t TakeDevicesLeftOut() { return engine_->TakeDevicesLeftOut(); }
  // Takes these devices out of the table (a watcher's forgotten ones); every index into it ends.
  void Forget(const std::vector<MacAddress>& macs) { engine_->ForgetDevices(macs); }

  // Runs `work` once for each device of `devices` (indexes of the table), at most `parallel` at once,
  // in list order as far as two jobs of one device never run at once. Meanwhile this thread keeps
  // the table, searches whenever a job waits for an answer, and draws `shown` every 100 ms when its
  // display is enabled. Returns which jobs began: once interrupted (SIGINT under an InterruptWatch) no
  // further job begins, and the jobs that run see it.
  std::vector<bool> RunJobs(const std::vector<int>& devices, int parallel, const DeviceWork& work,
                            RunDisplay* shown = nullptr);
  // The same for copies of the table's records.
  std::vector<bool> RunRecords(std::vector<DeviceRecord> devices, int parallel, const DeviceWork& work,
                               RunDisplay* shown = nullptr);
  // Turns the loop until `done` holds (asked after every turn): the runner's events go to on_event,
  // the end of each of its runs to on_run_ended, and `tick` (when given) runs on every pass and says
  // how soon it wants the next (-1: no need). A rollout starts its own runs on runner().
  void Drive(const FleetRunner::Listener& on_event, const std::function<void()>& on_run_ended,
             const std::function<bool()>& done, const std::function<int()>& tick);
  FleetRunner& runner() { return runner_; }
  // Starts the threads that RunJobs will want, meanwhile (a search, say): they start one another.
  void PrepareWorkers(int parallel) { runner_.Prepare(parallel); }
  // Runs `work` on one device, on a thread of its own as above.
  void OnDevice(int index, const std::function<void(DeviceLink& link)>& work);
  // SIGINT came while an InterruptWatch was in place.
  bool interrupted() const { return interrupted_; }
  // Called on this thread once SIGINT stops the runs, for work that waits on more than the runner.
  void OnStop(std::function<void()> stopped) { on_stop_ = std::move(stopped); }
  const DeviceEngine& engine() const { return *engine_; }
  // Every device the searches find from now on goes into the store's inventory, a round at a time.
  void RecordRounds(StoreWorker& worker) { recorder_ = std::make_unique<RoundRecorder>(*engine_, worker); }

 private:
  // Waits at most timeout_ms for the engine, the runner or SIGINT, then takes in every search
  // answer. Returns whether any device answered; `answered`, when given, gets the index of each
  // device whose answer came through an interface in use.
  bool Pump(int timeout_ms, const std::function<void(int index)>* answered = nullptr);
  // Sends the search on every interface in use.
  void SearchNow();

  std::unique_ptr<DeviceEngine> engine_;
  FleetRunner runner_;  // after the engine: ends first
  std::vector<int> items_;  // interface items in use
  bool interrupted_ = false;
  std::function<void()> on_stop_;
  std::unique_ptr<RoundRecorder> recorder_;  // last: it hears the engine, and its round goes first
};
