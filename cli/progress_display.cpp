// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress_display.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/printable_text.h"
#include "cli/cli_words.h"
#include "cli/text_table.h"
#include "cli/translation.h"

namespace {

// "[#####---------------]  25%"
std::string BlockBar(int done, int total) {
  // Needs done between 0 and total, or one of the two bar lengths would be negative. Division
  // rounds down: 5 of 20 gives 5 marks and 25%, and the bar is full only once done reaches total.
  constexpr int BAR_WIDTH = 20;
  const int filled = total > 0 ? done * BAR_WIDTH / total : 0;
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", total > 0 ? done * 100 / total : 0);
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(BAR_WIDTH - filled), '-') +
         "] " + percent;
}

std::string MinutesText(double seconds) {
  // Rounding comes before the split into minutes and seconds, so 59.6 gives "1:00" and not "0:60".
  // Hours are not split off: 3725 seconds read "62:05".
  const long whole = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// A write whose device has not acknowledged a block for longer than a resend waits says so instead
// of a rate and a time left that no longer hold.
constexpr double STALLED_AFTER_S = 2.0;

bool Stalled(const FleetProgress::Job& job) { return job.total > 0 && job.seconds_since_block > STALLED_AFTER_S; }

std::string NoAnswerText(const FleetProgress::Job& job) {
  // TRANSLATORS: the seconds since the device writing its files last acknowledged a block.
  return Formatted(_("no answer for %.0f s"), job.seconds_since_block);
}

// `text` padded with blanks to `width` terminal cells.
std::string Padded(const std::string& text, std::size_t width) {
  const std::size_t shown = DisplayWidth(text);
  return shown >= width ? text : text + std::string(width - shown, ' ');
}

// The widest step word: the columns after it stay put whatever step a line shows.
std::size_t StepColumnWidth() {
  std::size_t width = 0;
  for (FleetStep step : {FleetStep::READ, FleetStep::CONFIG, FleetStep::URI, FleetStep::NEW_PASSWORD,
                         FleetStep::WRITE_FILES, FleetStep::REBOOT, FleetStep::REBOOTING}) {
    width = std::max(width, DisplayWidth(StepName(step)));
  }
  return width;
}

// One device's file write: "[####----] 25%   100 blocks/s  0:03 left ".
std::string SingleBar(const FleetProgress::Job& job) {
  constexpr int WIDTH = 30;
  const int filled = job.done * WIDTH / job.total;
  if (Stalled(job)) {
    return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(WIDTH - filled), '-') +
           "] " + std::to_string(job.done * 100 / job.total) + "%  " + NoAnswerText(job) + " ";
  }
  const long left = job.blocks_per_second > 0 ? std::lround((job.total - job.done) / job.blocks_per_second) : 0;
  char bar[64];
  std::snprintf(bar, sizeof bar, "[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(WIDTH - filled), '-').c_str(), job.done * 100 / job.total);
  // TRANSLATORS: after a file write's bar: the blocks per second and the minutes and seconds left.
  return bar + Formatted(_("  %6.0f blocks/s  %d:%02d left "), job.blocks_per_second, static_cast<int>(left / 60),
                         static_cast<int>(left % 60));
}

}  // namespace

std::vector<std::string> ProgressLines(const FleetProgress& progress, const std::vector<std::string>& labels,
                                       FleetProgress::Clock::time_point now, std::size_t most_lines) {
  std::vector<std::string> lines;
  const std::vector<FleetProgress::Job> running = progress.Running(now);
  // A run of one device writing its files is that write's bar alone.
  const bool one_job = progress.Totals(now).jobs == 1 && running.size() == 1;
  if (one_job && running[0].total > 0) return {PrintableText(SingleBar(running[0]))};
  // The total takes a line, and a line counts the jobs that do not fit.
  const std::size_t shown =
      running.size() + 1 <= most_lines ? running.size() : (most_lines >= 2 ? most_lines - 2 : 0);
  // Columns that stay put: every label as wide as the widest, every step word as the widest.
  std::size_t label_width = 0;
  for (const FleetProgress::Job& job : running) {
    if (job.job < labels.size()) label_width = std::max(label_width, DisplayWidth(labels[job.job]));
  }
  static const std::size_t step_width = StepColumnWidth();
  for (const FleetProgress::Job& job : running) {
    if (lines.size() == shown) break;
    const std::string label = Padded(job.job < labels.size() ? labels[job.job] : std::string(), label_width);
    const std::string step = Padded(StepName(job.step), step_width);
    if (job.total > 0 && Stalled(job)) {
      // TRANSLATORS: a file write's line whose device went silent: its device, its step, its bar, and
      // the seconds since the device last acknowledged a block.
      lines.push_back(Formatted(_("  %s  %s  %s  no answer for %.0f s"), label.c_str(), step.c_str(),
                                BlockBar(job.done, job.total).c_str(), job.seconds_since_block));
    } else if (job.total > 0) {
      // TRANSLATORS: a running job's line: its device, its step and, for a file write, its bar and
      // blocks per second, else the seconds in the step.
      lines.push_back(Formatted(_("  %s  %s  %s  %6.0f blocks/s"), label.c_str(), step.c_str(),
                                BlockBar(job.done, job.total).c_str(), job.blocks_per_second));
    } else {
      lines.push_back(Formatted(_("  %s  %s  %.1f s"), label.c_str(), step.c_str(), job.seconds_in_step));
    }
  }
  // One device and no blocks (a read, a reboot and the wait for it): its line alone says it all.
  if (one_job && !lines.empty()) return {PrintableText(lines[0].substr(lines[0].find_first_not_of(' ')))};
  if (running.size() > lines.size()) {
    const std::size_t more = running.size() - lines.size();
    lines.push_back(Formatted(P_("  ... and %zu more", "  ... and %zu more", more), more));
  }

  const FleetProgress::Total totals = progress.Totals(now);
  const std::size_t ended = totals.ended;
  const std::size_t jobs = totals.jobs;
  const std::size_t running_now = totals.running;
  const std::string left = totals.seconds_left >= 0 ? MinutesText(totals.seconds_left) : std::string();
  if (totals.any_block && !left.empty()) {
    // TRANSLATORS: the total under the jobs' lines: jobs ended of all, jobs running, the blocks per
    // second of all, and the minutes and seconds left ("0:42").
    lines.push_back(Formatted(_("%zu of %zu done, %zu running, %.0f blocks/s, about %s left"), ended, jobs, running_now,
                              totals.blocks_per_second, left.c_str()));
  } else if (totals.any_block) {
    lines.push_back(Formatted(_("%zu of %zu done, %zu running, %.0f blocks/s"), ended, jobs, running_now,
                              totals.blocks_per_second));
  } else if (!left.empty()) {
    lines.push_back(
        Formatted(_("%zu of %zu done, %zu running, about %s left"), ended, jobs, running_now, left.c_str()));
  } else {
    lines.push_back(Formatted(_("%zu of %zu done, %zu running"), ended, jobs, running_now));
  }
  // The labels are ours, but whatever a line holds reaches the terminal only printable.
  for (std::string& line : lines) line = PrintableText(line);
  return lines;
}

ProgressDisplay::ProgressDisplay(std::ostream& out, int fd, bool enabled) : out_(out), fd_(fd), enabled_(enabled) {}

ProgressDisplay::~ProgressDisplay() { Clear(); }

std::size_t ProgressDisplay::MostLines() const {
  winsize size{};
  // Falls back to 8 lines when the size cannot be read or the window has fewer than 3 rows.
  // Otherwise one row stays free: 24 rows give 23 lines.
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0 || size.ws_row < 3) return 8;
  return static_cast<std::size_t>(size.ws_row) - 1;
}

void ProgressDisplay::Draw(const std::vector<std::string>& lines) {
  if (!enabled_) return;
  winsize size{};
  // A line that wraps would take two rows and spoil the next drawing's return to the first.
  const std::size_t width = ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
  std::string text;
  if (drawn_ > 1) text += "\r\x1b[" + std::to_string(drawn_ - 1) + "A";
  if (lines.size() == 1) {
    // One line starts over where it stands, and what was below it goes.
    text += "\r" + FittedToColumns(lines[0], width) + "\x1b[J";
  } else {
    text += "\r\x1b[J";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += (i > 0 ? "\n" : "") + FittedToColumns(lines[i], width);
    }
  }
  out_ << text << std::flush;
  drawn_ = lines.size();
}

// Moves up as Draw does, then erases to the end of the screen. With drawn_ back at 0 a second call
// does nothing, so the destructor may follow an explicit Clear.
void ProgressDisplay::Clear() {
  if (!enabled_ || drawn_ == 0) return;
  std::string text;
  if (drawn_ > 1) text += "\r\x1b[" + std::to_string(drawn_ - 1) + "A";
  out_ << text << "\r\x1b[J" << std::flush;
  drawn_ = 0;
}

void RunDisplay::OnEvent(const JobEvent& event) {
  progress.OnEvent(event);
  if (display.enabled() && event.kind == JobEventKind::BLOCKS && event.done == event.total) {
    display.Draw(ProgressLines(progress, labels, FleetProgress::Clock::now(), display.MostLines()));
  }
}

int RunDisplay::Tick() {
  if (!display.enabled()) return -1;
  const FleetProgress::Clock::time_point now = FleetProgress::Clock::now();
  if (now >= next_draw) {
    display.Draw(ProgressLines(progress, labels, now, display.MostLines()));
    next_draw = now + INTERVAL;
  }
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_draw - now).count());
}
