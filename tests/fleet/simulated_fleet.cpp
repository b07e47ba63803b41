// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/fleet/simulated_fleet.h"

#include <algorithm>
#include <cstring>

namespace rollouttest {

namespace {

using Clock = VirtualTime::Clock;

std::string Text(const Ipv4Address& ip) { return Ipv4Text(ip.data()); }

// As the emulator starts a device: its address in a /24 with the gateway .1, port 80, no target.
ConfigBlock StartingConfig(const SimDeviceSetup& setup, std::size_t k) {
  ConfigBlock block{};
  const std::string alias = "dev-" + std::to_string(k);
  std::memcpy(block.alias, alias.data(), alias.size());
  block.work_mode = 0;
  std::memcpy(block.device_ip, setup.ip.data(), 4);
  const std::uint8_t mask[4] = {255, 255, 255, 0};
  std::memcpy(block.netmask, mask, 4);
  std::memcpy(block.gateway, setup.ip.data(), 3);
  block.gateway[3] = 1;
  StoreConfigPort(block.service_port, 80);
  return block;
}

}  // namespace

SimNetwork::SimNetwork(VirtualTime& time, std::vector<SimDeviceSetup> devices, std::uint64_t seed, double reply_loss)
    : time_(time), random_(seed), reply_loss_(reply_loss) {
  for (std::size_t k = 0; k < devices.size(); ++k) {
    Device device;
    device.config = StartingConfig(devices[k], k);
    device.ip = Text(devices[k].ip);
    // Moved last, since the configuration and the address above are still read from devices[k].
    device.setup = std::move(devices[k]);
    devices_.push_back(std::move(device));
  }
}

// The caller holds mutex_, as the generator is shared. A draw lies in [0, 1): with a loss of 0.25,
// a draw of 0.1 loses the reply and 0.7 keeps it. A loss of 0 draws nothing.
bool SimNetwork::Lost() { return reply_loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < reply_loss_; }

// The caller holds mutex_. Commands, "down" and "up" entries take their numbers from the same
// seq_, starting at 1, so the numbers give one order over the whole log.
void SimNetwork::Log(int device, int cmd, int param, const char* outcome, int replies) {
  testsupport::EmulatorLogEntry entry;
  entry.seq = ++seq_;
  entry.device = device;
  entry.cmd = cmd;
  entry.param = param;
  entry.outcome = outcome;
  entry.replies = replies;
  entry.mac = MacText(devices_[static_cast<std::size_t>(device)].setup.mac);
  log_.push_back(entry);
}

// Nothing runs at the moment a device is due; the public calls that depend on it catch up here
// first. With device 0 due at 5 s, device 1 at 3 s and the clock at 6 s, the first pass brings
// back 1, the second 0, and the third finds none and returns.
void SimNetwork::BringBack() {
  const Clock::time_point now = time_.Now();
  for (;;) {
    // The earliest due first, so that the log's order is the clock's.
    Device* due = nullptr;
    std::size_t k_due = 0;
    for (std::size_t k = 0; k < devices_.size(); ++k) {
      Device& d = devices_[k];
      if (d.down && d.down_until <= now && (due == nullptr || d.down_until < due->down_until)) {
        due = &d;
        k_due = k;
      }
    }
    if (due == nullptr) return;
    due->down = false;
    // For a device with address_at_reboot this is where a written address takes effect; until now
    // it answered at the old one.
    due->ip = Ipv4Text(due->config.device_ip);
    testsupport::EmulatorLogEntry up;
    up.seq = ++seq_;
    up.event = "up";
    up.device = static_cast<long>(k_due);
    up.ip = due->ip;
    up.mac = MacText(due->setup.mac);
    log_.push_back(up);
  }
}

SimNetwork::Reply SimNetwork::Command(const MacAddress& mac, const DeviceToken& token, const std::string& password,
                                      int cmd, int param, const ConfigBlock* config) {
  std::lock_guard<std::mutex> lock(mutex_);
  BringBack();
  Reply reply;
  for (std::size_t k = 0; k < devices_.size(); ++k) {
    Device& d = devices_[k];
    if (d.setup.mac != mac || d.setup.token != token) continue;
    const int device = static_cast<int>(k);
    // A command to a device that is down leaves a log entry but changes nothing, and the sender
    // sees the same silence as for a lost reply.
    if (d.down) {
      Log(device, cmd, param, "down", 0);
      continue;
    }
    // Decided before anything is acted on. The refusal itself can be lost, and is then logged with
    // 0 replies. A wrong password is logged as "bad-tag" even if the command is also in the refuse
    // set.
    const bool refused = d.setup.password != password || d.setup.refuse.count(cmd) != 0;
    if (refused) {
      const bool lost = Lost();
      Log(device, cmd, param, d.setup.password != password ? "bad-tag" : "refused", lost ? 0 : 1);
      if (!lost) {
        reply.answered = true;
        reply.outcome = CommandOutcome::REFUSED;
      }
      continue;
    }
    const char* outcome = "refused";
    CommandOutcome acknowledged = CommandOutcome::ACCEPTED;
    bool goes_down = false;
    if (cmd == CMD_CODE_WRITE_CONFIG && config != nullptr) {
      d.config = *config;
      // With 80 written, 81 is stored, and the write is still acknowledged: only reading the
      // configuration back shows the difference.
      if (d.setup.store_wrong_port) StoreConfigPort(d.config.service_port, LoadConfigPort(d.config.service_port) + 1);
      if (!d.setup.address_at_reboot) d.ip = Ipv4Text(d.config.device_ip);
      outcome = "config-written";
    } else if (cmd == CMD_CODE_READ_CONFIG) {
      reply.block = d.config;
      outcome = "config-read";
      acknowledged = CommandOutcome::CONFIG_RECEIVED;
    } else if (cmd == CMD_CODE_CONTROL) {
      outcome = "reboot";
      goes_down = d.setup.reboot_ms > 0;
    } else if (cmd == CMD_CODE_WRITE_BLOCK) {
      outcome = "uri-written";
    }
    // The device has acted by this point, so silence does not mean that nothing changed, and a
    // repeated command is acted on again. A muted command takes no draw from the generator.
    const bool muted = d.setup.mute.count(cmd) != 0;
    const bool lost = !muted && Lost();
    Log(device, cmd, param, outcome, muted || lost ? 0 : 1);
    // Comes after the command's own entry, so the log shows "reboot" and then "down". The device
    // goes down whether or not its acknowledgement gets through.
    if (goes_down) {
      d.down = true;
      // A reboot of 3600000 ms or more means the device does not come back; one of 5000 ms ends
      // five seconds from now on the simulated clock.
      d.down_until = d.setup.reboot_ms >= 3600000 ? Clock::time_point::max()
                                                  : time_.Now() + std::chrono::milliseconds(d.setup.reboot_ms);
      testsupport::EmulatorLogEntry down;
      down.seq = ++seq_;
      down.event = "down";
      down.device = device;
      down.ip = Ipv4Text(d.config.device_ip);
      down.mac = MacText(d.setup.mac);
      log_.push_back(down);
    }
    if (muted || lost) continue;
    reply.answered = true;
    // A forged refusal changes only what the sender is told; the log above already holds what the
    // device did.
    reply.outcome = d.setup.forged_refusal.count(cmd) != 0 ? CommandOutcome::REFUSED : acknowledged;
  }
  return reply;
}

// The token is not compared, so a MAC that two devices share can give two answers, in the order of
// devices_. Loss is drawn for each matching device that is up.
std::vector<std::pair<std::string, DeviceToken>> SimNetwork::Search(const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  BringBack();
  std::vector<std::pair<std::string, DeviceToken>> answers;
  for (Device& d : devices_) {
    if (d.setup.mac == mac && !d.down && !Lost()) answers.emplace_back(d.ip, d.setup.token);
  }
  return answers;
}

// Reads devices_ without the lock, so call it while no job is sending commands. Devices that are
// down are listed too.
std::vector<DeviceRecord> SimNetwork::Records() const {
  std::vector<DeviceRecord> records;
  for (std::size_t k = 0; k < devices_.size(); ++k) {
    const Device& d = devices_[k];
    auto same = std::find_if(records.begin(), records.end(), [&](const DeviceRecord& r) { return r.mac == d.setup.mac; });
    if (same != records.end()) {
      // A further device behind the MAC, as the table takes it: shared, every address kept.
      if (!same->shared_mac) same->shared_ips.push_back(same->ip);
      same->shared_mac = true;
      // The previous address must be saved before ip is overwritten. Three devices at A, B and C
      // behind one MAC end with ip C, other_ip B and shared_ips A, B, C; an address met twice is
      // kept once.
      same->other_ip = same->ip;
      same->ip = d.ip;
      same->dev_token = d.setup.token;
      if (std::find(same->shared_ips.begin(), same->shared_ips.end(), d.ip) == same->shared_ips.end()) {
        same->shared_ips.push_back(d.ip);
      }
      continue;
    }
    DeviceRecord record;
    record.mac = d.setup.mac;
    record.dev_token = d.setup.token;
    record.ip = d.ip;
    record.alias = "dev-" + std::to_string(k);
    record.interface = 0;
    records.push_back(record);
  }
  return records;
}

std::vector<testsupport::EmulatorLogEntry> SimNetwork::Log() {
  std::lock_guard<std::mutex> lock(mutex_);
  BringBack();
  return log_;
}

// For a device still down this is the address it had when it went down. k must be below size().
std::string SimNetwork::AddressNow(std::size_t k) {
  std::lock_guard<std::mutex> lock(mutex_);
  BringBack();
  return devices_[k].ip;
}

std::string SimNetwork::ConfiguredAddress(std::size_t k) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Ipv4Text(devices_[k].config.device_ip);
}

bool SimNetwork::Down(std::size_t k) {
  std::lock_guard<std::mutex> lock(mutex_);
  BringBack();
  return devices_[k].down;
}

// --- SimLink ---

SimLink::SimLink(SimRunner& runner, std::size_t me, const DeviceRecord& record, const std::string& password)
    : runner_(runner), me_(me), mac_(record.mac), token_(record.dev_token), password_(password) {}

DeviceLink::Clock::time_point SimLink::Now() const { return runner_.time().Now(); }
std::int64_t SimLink::NowMicroseconds() const { return runner_.time().NowMicroseconds(); }
bool SimLink::stopped() const { return runner_.stopped(); }

// A silent device with a timeout of 3000 ms and `repeat` is sent the command at 0, 1 and 2 s; the
// next would fall on the deadline, so the call waits until 3 s and returns NO_REPLY.
CommandOutcome SimLink::Command(int cmd, int param, const ConfigBlock* config, ConfigBlock* block, bool repeat,
                                int timeout_ms) {
  VirtualTime& time = runner_.time();
  const Clock::time_point deadline = time.Now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const Clock::time_point sent = time.Now();
    const SimNetwork::Reply reply = runner_.network().Command(mac_, token_, password_, cmd, param, config);
    // A reply that would arrive after the deadline counts as silence, although the device has
    // acted: with a timeout of 1 ms no reply is ever in time.
    if (reply.answered && sent + ROUND_TRIP <= deadline) {
      time.Sleep(me_, ROUND_TRIP);
      if (block != nullptr && reply.outcome == CommandOutcome::CONFIG_RECEIVED) *block = reply.block;
      return reply.outcome;
    }
    const Clock::time_point again = sent + std::chrono::seconds(1);
    if (!repeat || again >= deadline) {
      // The waits here carry no condition, so a stop of the run does not end a command early; it
      // lasts until its reply or its deadline.
      time.Wait(me_, deadline, nullptr);
      return CommandOutcome::NO_REPLY;
    }
    time.Wait(me_, again, nullptr);
  }
}

CommandOutcome SimLink::ReadConfig(ConfigBlock* block, int timeout_ms) {
  return Command(CMD_CODE_READ_CONFIG, 0, nullptr, block, true, timeout_ms);
}

CommandOutcome SimLink::WriteConfig(const ConfigBlock& block, int timeout_ms) {
  return Command(CMD_CODE_WRITE_CONFIG, 0, &block, nullptr, true, timeout_ms);
}

// Sent once only: if the acknowledgement is lost, the result is NO_REPLY while the device may
// already be down.
CommandOutcome SimLink::Reboot(int timeout_ms) { return Command(CMD_CODE_CONTROL, 0, nullptr, nullptr, false, timeout_ms); }

// Not simulated, like the password and file writes below: nothing reaches the network or its log,
// and no simulated time passes.
CommandOutcome SimLink::EraseFirmware(int) { return CommandOutcome::NOT_SENT; }

// The URI is not passed on; the network logs only that a write came, with its parameter.
CommandOutcome SimLink::WriteUri(const std::string&, int timeout_ms) {
  return Command(CMD_CODE_WRITE_BLOCK, 18, nullptr, nullptr, true, timeout_ms);
}

CommandOutcome SimLink::WritePassword(const std::string&, int) { return CommandOutcome::NOT_SENT; }

TransferResult SimLink::WriteFiles(std::shared_ptr<const FlashImage>, bool) { return TransferResult{}; }

// An empty ip accepts an answer from any address. An answer from another address is still noted in
// the result, so after a timeout the caller can see where the device last answered.
AwaitResult SimLink::AwaitAnswer(const std::string& ip, Clock::time_point not_before, Clock::time_point deadline) {
  VirtualTime& time = runner_.time();
  const auto cut = [this] { return runner_.cut_short(); };
  AwaitResult result;
  // A search leaves once the wait wants one, then every second, as the runner's searches do.
  for (Clock::time_point search = std::max(time.Now(), not_before); search <= deadline;
       search += std::chrono::seconds(1)) {
    // Ends early only when the run is cut short; a plain stop lets the wait go on.
    if (time.Wait(me_, search, cut)) {
      result.end = AwaitEnd::STOPPED;
      return result;
    }
    for (const auto& [answered_at, token] : runner_.network().Search(mac_)) {
      result.seen = true;
      result.answer.ip = answered_at;
      result.answer.token = token;
      if (!ip.empty() && ip != answered_at) continue;
      time.Sleep(me_, ROUND_TRIP);
      result.end = AwaitEnd::ANSWERED;
      result.answer.at_us = time.NowMicroseconds();
      // Later commands go by this token, so they reach the device that just answered, even where
      // several share the MAC.
      token_ = token;
      return result;
    }
  }
  result.end = time.Wait(me_, deadline, cut) ? AwaitEnd::STOPPED : AwaitEnd::TIMED_OUT;
  return result;
}

// --- SimRunner ---

SimRunner::SimRunner(VirtualTime& time, SimNetwork& network, std::size_t driver)
    : time_(time), network_(network), driver_(driver) {}

SimRunner::~SimRunner() { EndRun(); }

bool SimRunner::Start(std::vector<DeviceRecord> devices, int parallel, Work work) {
  // The threads of an earlier run read records_ and work_, so they must be gone before these are
  // replaced.
  Join();
  // No more threads than jobs: parallel 10 with 3 devices gives 3, and a negative value gives 0.
  const int threads = std::max(0, std::min(parallel, static_cast<int>(devices.size())));
  started_.assign(devices.size(), false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_ = std::move(devices);
    work_ = std::move(work);
    handed_out_ = 0;
    taken_.assign(records_.size(), false);
    busy_.clear();
    running_threads_ = threads;
  }
  for (int i = 0; i < threads; ++i) {
    // The number is taken here and not in the new thread, so numbers follow the loop's order and
    // not the order in which the system starts the threads.
    const std::size_t me = time_.Join();
    threads_.emplace_back([this, me] { Job(me); });
  }
  return true;
}

void SimRunner::Job(std::size_t me) {
  time_.Begin(me);
  std::size_t job = 0;
  while (NextJob(me, &job)) {
    DeviceRecord record;
    Work work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      record = records_[job];
      work = work_;
    }
    {
      // The inner scope destroys the link before the MAC is released below. The work runs without
      // mutex_, on its own copies, and the password is empty until the work sets one.
      SimLink link(*this, me, record, "");
      work(link, job);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    busy_.erase(record.mac);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished() looks at this count, so it drops while the thread is still on the clock; Join
    // then waits for the thread's real end.
    --running_threads_;
  }
  time_.Leave(me);
}

// With jobs for devices A, A and B on two threads, the first takes job 0, the second skips job 1
// because A is busy and takes job 2. Job 1 goes out once job 0 has released A.
bool SimRunner::NextJob(std::size_t me, std::size_t* job) {
  // The first job not handed out whose device no running job has; none once stopped.
  const auto take = [&](bool* none_left) {
    std::lock_guard<std::mutex> lock(mutex_);
    *none_left = stopping_.load() || handed_out_ == records_.size();
    if (*none_left) return false;
    for (std::size_t j = 0; j < records_.size(); ++j) {
      if (taken_[j] || busy_.count(records_[j].mac) != 0) continue;
      taken_[j] = true;
      busy_.insert(records_[j].mac);
      ++handed_out_;
      // Marks a job as handed out; jobs still waiting when a stop comes stay false.
      started_[j] = true;
      *job = j;
      return true;
    }
    return false;
  };
  for (;;) {
    bool none_left = false;
    if (take(&none_left)) return true;
    if (none_left) return false;
    // The condition only looks and claims nothing. Another thread may take the job first, so the
    // loop goes back to take(), which checks and claims under one lock.
    time_.Wait(me, Clock::time_point::max(), [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_.load() || handed_out_ == records_.size()) return true;
      for (std::size_t j = 0; j < records_.size(); ++j) {
        if (!taken_[j] && busy_.count(records_[j].mac) == 0) return true;
      }
      return false;
    });
  }
}

bool SimRunner::Finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_threads_ == 0;
}

void SimRunner::Join() {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

// Waits on the simulated clock first and joins only once every job thread has counted itself out.
// On false the threads are left running, and the call can be made again.
bool SimRunner::AwaitRunEnd(Clock::time_point until) {
  if (!time_.Wait(driver_, until, [this] { return Finished(); })) return false;
  Join();
  return true;
}

// Does not wait. Jobs under way go on, and no further ones are handed out; a later Stop(false)
// does not take back a cut.
void SimRunner::Stop(bool cut_short) {
  stopping_.store(true);
  if (cut_short) cut_short_.store(true);
}

// Does nothing once the threads are joined, so the destructor can call it after an explicit
// EndRun. It waits under the driver's number, so it belongs on the driver's thread.
void SimRunner::EndRun() {
  if (threads_.empty()) return;
  Stop(true);
  AwaitRunEnd(Clock::time_point::max());
}

// The condition variable is not used, as waiting goes by the simulated clock. The lock must be
// held on entry and is held again on return.
bool SimRunner::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&, Clock::time_point deadline,
                          const std::function<bool()>& ready) {
  const std::size_t me = time_.Me();
  std::mutex& mutex = *lock.mutex();
  // The condition below locks this same mutex to call `ready`; were it still held here, that would
  // deadlock. For the same reason `ready` must not lock it itself.
  lock.unlock();
  const bool result = time_.Wait(me, deadline, [&] {
    std::lock_guard<std::mutex> held(mutex);
    return ready();
  });
  lock.lock();
  return result;
}

}  // namespace rollouttest
