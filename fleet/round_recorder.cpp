// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/round_recorder.h"

#include <utility>

namespace {

bool SameAnswer(const SeenDevice& a, const SeenDevice& b) {
  return a.alias == b.alias && a.ip == b.ip && a.version == b.version && a.interface == b.interface;
}

}  // namespace

// answers_ is the last member initialised, so the round and the maps already exist when the
// callback first runs.
RoundRecorder::RoundRecorder(DeviceEngine& engine, StoreWorker& worker)
    : engine_(engine), worker_(worker), answers_(engine.Subscribe([this](EngineEvent& event) {
        if (event.kind == EngineEventKind::DEVICE_CHANGED && event.device >= 0) Answered(engine_.device(event.device));
      })) {}

RoundRecorder::~RoundRecorder() {
  // Unsubscribes before the last Flush, so no later answer joins a round that nobody would hand
  // over.
  answers_.End();
  Flush();
}

void RoundRecorder::Answered(const DeviceRecord& record) {
  // The old round goes out before round_ changes and before this answer is gathered, which keeps
  // rounds apart. Flush can also erase from written_, so it runs before a reference into that map
  // is taken below.
  if (record.last_answer_search != round_) {
    Flush();
    round_ = record.last_answer_search;
  }
  SeenDevice seen;
  seen.mac = record.mac;
  seen.alias = record.alias;
  seen.ip = record.ip;
  seen.version = DeviceVersionText(record);
  const auto interfaces = engine_.Interfaces();
  if (record.interface >= 0 && static_cast<std::size_t>(record.interface) < interfaces->items.size()) {
    const std::string& name = interfaces->items[static_cast<std::size_t>(record.interface)].name;
    seen.interface = name.empty() ? "any" : name;
  }
  Written& last = written_[record.mac];
  // at_us is 0 for an entry just created here. Written at 10 s, an unchanged answer at 69 s is
  // skipped and one at 70 s is gathered; skipping leaves at_us alone, so the minute runs from the
  // last write.
  const bool fresh = last.at_us != 0 && record.last_answer_us - last.at_us < REFRESH_US;
  if (fresh && SameAnswer(last.device, seen)) return;
  last.device = seen;
  last.at_us = record.last_answer_us;
  // Twice in one round (its answer came twice, changed): the later answer stands.
  const auto [at, added] = places_.emplace(record.mac, gathered_.size());
  if (!added) {
    gathered_[at->second] = std::move(seen);
    return;
  }
  gathered_.push_back(std::move(seen));
}

void RoundRecorder::Flush() {
  if (gathered_.empty()) return;
  worker_.Post([round = std::move(gathered_)](FleetStore& store) { return store.RecordRound(round); });
  // Both are cleared together, because places_ holds indexes into gathered_.
  gathered_.clear();
  places_.clear();
  // What was written long ago is forgotten: the map holds no more than the devices of the last minutes.
  const std::int64_t now = MonotonicMicroseconds();
  for (auto it = written_.begin(); it != written_.end();) {
    it = now - it->second.at_us >= REFRESH_US ? written_.erase(it) : std::next(it);
  }
}
