// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/fleet_progress.h"

namespace {

double SecondsBetween(FleetProgress::Clock::time_point from, FleetProgress::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

FleetProgress::FleetProgress(std::size_t jobs, long expected_blocks, Clock::time_point start)
    : expected_blocks_(expected_blocks), start_(start), slots_(jobs) {}

void FleetProgress::OnEvent(const JobEvent& event) {
  // Events for a job outside the slots are dropped here, so the handlers below index slots_
  // without a check of their own.
  if (event.job >= slots_.size()) return;
  switch (event.kind) {
    case JobEventKind::BEGAN: Begin(event.job, event.at); break;
    case JobEventKind::STEP: Step(event.job, event.step, event.at); break;
    case JobEventKind::BLOCKS: Blocks(event.job, event.done, event.total, event.at); break;
    case JobEventKind::ENDED: End(event.job); break;
  }
}

void FleetProgress::Begin(std::size_t job, Clock::time_point now) {
  Slot& slot = slots_[job];
  slot.running = true;
  slot.step = FleetStep::NONE;
  slot.step_start = now;
  slot.last_block = now;
}

// Moves a slot's blocks into the sum for the whole run. Clearing `done` keeps Totals, which adds
// both, from counting them twice: after a transfer of 40 blocks and 10 of the next, it sees 40
// settled and 10 in the slot.
void FleetProgress::SettleBlocks(Slot& slot) {
  settled_blocks_ += slot.done;
  slot.done = 0;
  slot.total = 0;
}

void FleetProgress::Step(std::size_t job, FleetStep step, Clock::time_point now) {
  Slot& slot = slots_[job];
  SettleBlocks(slot);
  slot.step = step;
  slot.step_start = now;
  slot.last_block = now;
}

void FleetProgress::Blocks(std::size_t job, int done, int total, Clock::time_point now) {
  if (!any_block_) {
    any_block_ = true;
    first_block_ = now;
  }
  Slot& slot = slots_[job];
  if (done != slot.done) slot.last_block = now;
  slot.done = done;
  slot.total = total;
}

void FleetProgress::End(std::size_t job) {
  Slot& slot = slots_[job];
  // A second end, or an end without a beginning, is ignored, so that ended_ does not count it.
  if (!slot.running) return;
  SettleBlocks(slot);
  slot.running = false;
  ++ended_;
}

std::vector<FleetProgress::Job> FleetProgress::Running(Clock::time_point now) const {
  std::vector<Job> running;
  for (std::size_t job = 0; job < slots_.size(); ++job) {
    const Slot& slot = slots_[job];
    if (!slot.running) continue;
    Job view;
    view.job = job;
    view.step = slot.step;
    view.seconds_in_step = SecondsBetween(slot.step_start, now);
    view.done = slot.done;
    view.total = slot.total;
    view.blocks_per_second = view.seconds_in_step > 0 ? slot.done / view.seconds_in_step : 0.0;
    view.seconds_since_block = SecondsBetween(slot.last_block, now);
    running.push_back(view);
  }
  return running;
}

FleetProgress::Total FleetProgress::Totals(Clock::time_point now) const {
  Total total;
  total.jobs = slots_.size();
  total.ended = ended_;
  total.blocks = settled_blocks_;
  for (const Slot& slot : slots_) {
    total.running += slot.running ? 1 : 0;
    total.blocks += slot.done;
  }
  total.any_block = any_block_;
  // Time before the first block is left out, so that steps ahead of the writing do not lower the
  // rate.
  const double writing = any_block_ ? SecondsBetween(first_block_, now) : 0;
  total.blocks_per_second = writing > 0 ? total.blocks / writing : 0;
  // By the blocks when all that will be written is known, else by the jobs done so far.
  if (expected_blocks_ > 0 && total.blocks_per_second > 0) {
    // With 1000 blocks expected and 250 written in 10 s, the rate is 25 per second and 750 blocks
    // are left, giving 30 s.
    total.seconds_left = static_cast<double>(expected_blocks_ - total.blocks) / total.blocks_per_second;
  } else if (expected_blocks_ <= 0 && ended_ > 0) {
    // With 2 of 8 jobs ended after 30 s, this gives 30 * 6 / 2 = 90 s. Jobs under way count as not
    // begun, and the check on ended_ prevents a division by zero.
    total.seconds_left =
        SecondsBetween(start_, now) * static_cast<double>(slots_.size() - ended_) / static_cast<double>(ended_);
  }
  return total;
}
