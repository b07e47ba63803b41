// SPDX-License-Identifier: GPL-3.0-or-later
// Every device a search round finds, into the store's inventory: the engine's search answers heard
// as its owner dispatches them, gathered by round (the search each answered), and each round handed
// to the store's thread as one transaction once the next round's first answer comes (or the
// recorder goes, or Flush). A device that answers as it answered before is written again only once
// REFRESH_US has passed since it was last written: a watcher that searches every second would
// otherwise rewrite its whole table every second, for a last-seen time nobody needs to the second.
//
// Threads: the engine's owner's thread (it subscribes to the engine's events); the writes happen on
// the worker's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "device/device_engine.h"
#include "store/store_worker.h"

class RoundRecorder {
 public:
  // How long a device that answers unchanged goes without being written again.
  static constexpr std::int64_t REFRESH_US = 60 * 1000000LL;

  // Hears `engine` until it goes; writes through `worker`. Both outlive it.
  RoundRecorder(DeviceEngine& engine, StoreWorker& worker);
  // Hands the round under way over.
  ~RoundRecorder();
  RoundRecorder(const RoundRecorder&) = delete;
  RoundRecorder& operator=(const RoundRecorder&) = delete;

  // Hands the round under way over now.
  void Flush();

 private:
  void Answered(const DeviceRecord& record);

  struct Written {
    SeenDevice device;
    std::int64_t at_us = 0;  // the engine's clock (last_answer_us)
  };

  DeviceEngine& engine_;
  StoreWorker& worker_;
  std::uint64_t round_ = 0;        // the search the answers gathered answered
  std::vector<SeenDevice> gathered_;
  std::map<MacAddress, std::size_t> places_;  // each gathered device's place in gathered_
  std::map<MacAddress, Written> written_;  // what each device was last written as, and when
  EngineSubscription answers_;             // last: ends before what it uses
};
