// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress_display.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/printable_text.h"
#include "base/string_format.h"
#include "cli/cli_words.h"
#include "cli/text_table.h"
#include "cli/translation.h"

namespace {

// "[#####---------------]  25%"
std::string BlockBar(int done, int total) {
  constexpr int BAR_WIDTH = 20;
  const int filled = total > 0 ? done * BAR_WIDTH / total : 0;
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", total > 0 ? done * 100 / total : 0);
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(BAR_WIDTH - filled), '-') +
         "] " + percent;
}

std::string MinutesText(double seconds) {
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
  std::string text;
  StringFormat(text, _("no answer for %.0f s"), job.seconds_since_block);
  return text;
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
    width = std::max(width, DisplayWidth(StepWord(step)));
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
  char line[160];
  std::snprintf(line, sizeof line, "[%s%s] %3d%%  %6.0f blocks/s  %d:%02d left ",
                std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(WIDTH - filled), '-').c_str(), job.done * 100 / job.total,
                job.blocks_per_second, static_cast<int>(left / 60), static_cast<int>(left % 60));
  return line;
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
    std::string line = "  " + Padded(job.job < labels.size() ? labels[job.job] : std::string(), label_width) + "  " +
                       Padded(StepWord(job.step), step_width);
    char tail[64];
    if (job.total > 0) {
      std::snprintf(tail, sizeof tail, "  %6.0f blocks/s", job.blocks_per_second);
      line += "  " + BlockBar(job.done, job.total) + (Stalled(job) ? "  " + NoAnswerText(job) : std::string(tail));
    } else {
      std::snprintf(tail, sizeof tail, "  %.1f s", job.seconds_in_step);
      line += tail;
    }
    lines.push_back(line);
  }
  // One device and no blocks (a read, a reboot and the wait for it): its line alone says it all.
  if (one_job && !lines.empty()) return {PrintableText(lines[0].substr(2))};
  if (running.size() > lines.size()) lines.push_back("  ... and " + std::to_string(running.size() - lines.size()) + " more");

  const FleetProgress::Total totals = progress.Totals(now);
  std::string total = std::to_string(totals.ended) + " of " + std::to_string(totals.jobs) + " done, " +
                      std::to_string(totals.running) + " running";
  char figure[64];
  if (totals.any_block) {
    std::snprintf(figure, sizeof figure, ", %.0f blocks/s", totals.blocks_per_second);
    total += figure;
  }
  if (totals.seconds_left >= 0) total += ", about " + MinutesText(totals.seconds_left) + " left";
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
  if (drawn_ > 1) text += "\r\x1b[" + std::to_string(drawn_ - 1) + "A";
  if (lines.size() == 1) {
    // One line starts over where it stands, and what was below it goes.
    text += "\r" + lines[0].substr(0, width) + "\x1b[J";
  } else {
    text += "\r\x1b[J";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += (i > 0 ? "\n" : "") + lines[i].substr(0, width);
    }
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
