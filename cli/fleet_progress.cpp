// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/fleet_progress.h"

#include <sys/ioctl.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "base/printable_text.h"

namespace {

// Turns the progress that jobs report into lines of text and repaints them in place on a terminal.
// Begin, Step, Blocks and End each update the job's slot under one mutex, and Lines reads the
// slots under the same mutex to compose a frame for the given moment. MostLines gives the height
// limit that Lines accepts, and Draw paints what Lines returns. The display takes no lock; it
// remembers how many lines its last frame had, which tells it how far up to move before painting
// the next.
double SecondsBetween(FleetProgress::Clock::time_point from, FleetProgress::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "[#####---------------]  25%"
std::string BlockBar(int done, int total) {
  constexpr int BAR_WIDTH = 20;
  // Integer division rounds down, so neither bar nor percent looks finished early: 199 of 200
  // gives 19 marks and 99%. A total of 0 gives an empty bar instead of a division by zero.
  const int filled = total > 0 ? done * BAR_WIDTH / total : 0;
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", total > 0 ? done * 100 / total : 0);
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(BAR_WIDTH - filled), '-') +
         "] " + percent;
}

std::string MinutesText(double seconds) {
  // Rounded to whole seconds before the split, so 59.6 becomes 1:00 and not 0:60.
  const long whole = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

}  // namespace

// labels_ is declared before slots_ and so is initialised first; slots_ takes its size from it,
// one slot per label.
FleetProgress::FleetProgress(std::vector<std::string> labels, long expected_blocks, Clock::time_point start)
    : labels_(std::move(labels)), expected_blocks_(expected_blocks), start_(start), slots_(labels_.size()) {}

void FleetProgress::Begin(std::size_t job, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = slots_[job];
  slot.running = true;
  slot.step.clear();
  slot.step_start = now;
}

// The slot is zeroed as its count moves over, because Lines adds settled_blocks_ and every slot's
// done: a count left in both would be added twice.
void FleetProgress::SettleBlocks(Slot& slot) {
  settled_blocks_ += slot.done;
  slot.done = 0;
  slot.total = 0;
}

void FleetProgress::Step(std::size_t job, const std::string& step, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = slots_[job];
  SettleBlocks(slot);
  slot.step = step;
  slot.step_start = now;
}

void FleetProgress::Blocks(std::size_t job, int done, int total, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The overall rate runs from the first block report of any job, so earlier steps that write no
  // blocks do not pull it down.
  if (!any_block_) {
    any_block_ = true;
    first_block_ = now;
  }
  // done is a running count for the current step, so it replaces the last value and is not added
  // to it.
  slots_[job].done = done;
  slots_[job].total = total;
}

void FleetProgress::End(std::size_t job) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = slots_[job];
  SettleBlocks(slot);
  slot.running = false;
  ++ended_;
}

std::vector<std::string> FleetProgress::Lines(Clock::time_point now, std::size_t most_lines) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  std::size_t running = 0;
  long blocks = settled_blocks_;
  for (const Slot& slot : slots_) {
    running += slot.running ? 1 : 0;
    blocks += slot.done;
  }
  // The total takes a line, and a line counts the jobs that do not fit.
  const std::size_t shown = running + 1 <= most_lines ? running : (most_lines >= 2 ? most_lines - 2 : 0);
  // With 10 jobs running and 6 lines allowed, shown is 4: four job lines, "... and 6 more", then
  // the total.
  for (std::size_t job = 0; job < slots_.size(); ++job) {
    const Slot& slot = slots_[job];
    if (!slot.running || lines.size() == shown) continue;
    std::string line = "  " + labels_[job] + "  " + slot.step;
    const double in_step = SecondsBetween(slot.step_start, now);
    char tail[64];
    if (slot.total > 0) {
      std::snprintf(tail, sizeof tail, "  %6.0f blocks/s", in_step > 0 ? slot.done / in_step : 0.0);
      line += "  " + BlockBar(slot.done, slot.total) + tail;
    } else {
      std::snprintf(tail, sizeof tail, "  %.1f s", in_step);
      line += tail;
    }
    lines.push_back(line);
  }
  if (running > lines.size()) lines.push_back("  ... and " + std::to_string(running - lines.size()) + " more");

  std::string total = std::to_string(ended_) + " of " + std::to_string(slots_.size()) + " done, " +
                      std::to_string(running) + " running";
  const double elapsed = SecondsBetween(start_, now);
  const double writing = any_block_ ? SecondsBetween(first_block_, now) : 0;
  const double rate = writing > 0 ? blocks / writing : 0;
  char figure[64];
  if (any_block_) {
    std::snprintf(figure, sizeof figure, ", %.0f blocks/s", rate);
    total += figure;
  }
  // By the blocks when all that will be written is known, else by the jobs done so far.
  double left = -1;
  // With 1000 blocks expected and 400 written at 50 a second, 12 seconds are left. If more than
  // expected gets written, the result turns negative and no time is shown.
  if (expected_blocks_ > 0 && rate > 0) {
    left = static_cast<double>(expected_blocks_ - blocks) / rate;
  } else if (expected_blocks_ <= 0 && ended_ > 0) {
    // Assumes the rest take as long as those ended: 2 of 8 jobs after 60 s gives 60 * 6 / 2 = 180
    // s, shown as 3:00.
    left = elapsed * static_cast<double>(slots_.size() - ended_) / static_cast<double>(ended_);
  }
  if (left >= 0) total += ", about " + MinutesText(left) + " left";
  lines.push_back(total);
  // The labels are ours, but whatever a line holds reaches the terminal only printable.
  for (std::string& line : lines) line = PrintableText(line);
  return lines;
}

ProgressDisplay::ProgressDisplay(std::ostream& out, int fd, bool enabled) : out_(out), fd_(fd), enabled_(enabled) {}

ProgressDisplay::~ProgressDisplay() { Clear(); }

std::size_t ProgressDisplay::MostLines() const {
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0 || size.ws_row < 3) return 8;
  return static_cast<std::size_t>(size.ws_row) - 1;
}

void ProgressDisplay::Draw(const std::vector<std::string>& lines) {
  if (!enabled_) return;
  winsize size{};
  // A line that wraps would take two rows and spoil the next drawing's return to the first.
  const std::size_t width = ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
  std::string text;
  // The last drawing ended without a newline, so the cursor is still on its last line and the
  // first is drawn_ - 1 rows up.
  if (drawn_ > 1) text += "\r\x1b[" + std::to_string(drawn_ - 1) + "A";
  text += "\r\x1b[J";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += (i > 0 ? "\n" : "") + lines[i].substr(0, width);
  }
  out_ << text << std::flush;
  drawn_ = lines.size();
}

void ProgressDisplay::Clear() {
  if (!enabled_ || drawn_ == 0) return;
  std::string text;
  if (drawn_ > 1) text += "\r\x1b[" + std::to_string(drawn_ - 1) + "A";
  out_ << text << "\r\x1b[J" << std::flush;
  drawn_ = 0;
}
