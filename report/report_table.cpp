// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/report_table.h"

#include "base/printable_text.h"

namespace {

// Turns a report into lines of text, keeping no state between calls. ReportTableRows walks the
// devices in display order and has Cells build one row for each, with Lines, DeviceCell and
// StepWords making single cells or lines. The other functions stand alone and give the title, the
// head's facts, the summary's figures, the column heads and the page number. Fixed wording comes
// from the ReportWords passed in, so the same report gives another language by passing another
// set.
ReportCell Lines(std::vector<std::string> texts) {
  ReportCell cell;
  for (std::string& text : texts) cell.push_back(CellLine{std::move(text), false});
  return cell;
}

// An OK step is shown as the bare action; the other outcomes wrap it in a phrase, so "reboot" that
// failed becomes "reboot (failed)" in the English words.
std::string StepWords(const ReportWords& words, const ReportStep& step) {
  const std::string& action = ActionWords(words, step.action);
  switch (step.outcome) {
    case ReportOutcome::OK: return action;
    case ReportOutcome::FAILED: return FillWords(words.step_failed, {{"step", action}});
    case ReportOutcome::UNKNOWN: return FillWords(words.step_unknown, {{"step", action}});
  }
  // Reached only by an outcome value outside the cases above; the action is then shown without a
  // remark.
  return action;
}

ReportCell DeviceCell(const ReportDevice& device) {
  ReportCell cell;
  // Bold marks the line that names the device: the alias when there is one, and then the MAC below
  // it is plain.
  if (device.config && !device.config->alias.empty()) cell.push_back(CellLine{PrintableText(device.config->alias), true});
  cell.push_back(CellLine{MacText(device.mac), cell.empty()});  // the MAC is the name of a device without alias
  return cell;
}

// Each case must push exactly one cell, even when there is nothing to show: a cell is matched to
// its column by position alone, so a skipped one would shift the rest of the row to the left.
std::vector<ReportCell> Cells(const Report& report, const ReportWords& words, const ReportDevice& device,
                              std::size_t number) {
  const std::optional<ReportConfig>& config = device.config;
  std::vector<ReportCell> cells;
  cells.reserve(REPORT_COLUMN_COUNT);
  for (ReportColumn column : REPORT_COLUMNS) {
    switch (column) {
      case ReportColumn::NUMBER:
        cells.push_back(Lines({std::to_string(number)}));
        break;
      case ReportColumn::DEVICE:
        cells.push_back(DeviceCell(device));
        break;
      case ReportColumn::NETWORK:
        // A configuration that was never read is said in words here only; the port, mode and
        // target cells then show just words.nothing.
        cells.push_back(config ? Lines({Ipv4Text(config->ip), Ipv4Text(config->mask), Ipv4Text(config->gateway)})
                               : Lines({words.not_read}));
        break;
      case ReportColumn::PORT:
        cells.push_back(Lines({config ? std::to_string(config->port) : words.nothing}));
        break;
      case ReportColumn::MODE:
        cells.push_back(Lines({config ? ModeWords(words, config->mode) : words.nothing}));
        break;
      case ReportColumn::TARGET:
        cells.push_back(config ? Lines({Ipv4Text(config->target_ip), std::to_string(config->target_port)})
                               : Lines({words.nothing}));
        break;
      case ReportColumn::VERSION:
        cells.push_back(Lines({device.version.empty() ? words.nothing : PrintableText(device.version)}));
        break;
      case ReportColumn::STEPS: {
        ReportCell steps;
        // Steps keep the order they have in the device, one line each, and those that failed or
        // have an unknown outcome are bold.
        for (const ReportStep& step : device.steps) steps.push_back(CellLine{StepWords(words, step), step.outcome != ReportOutcome::OK});
        if (steps.empty()) steps.push_back(CellLine{words.nothing, false});
        cells.push_back(steps);
        break;
      }
      case ReportColumn::READ_BACK:
        cells.push_back(Lines({device.read_back == ReadBack::MATCHED    ? words.read_back_matched
                               : device.read_back == ReadBack::DIFFERED ? words.read_back_differed
                                                                        : words.nothing}));
        // The cell pushed just above has exactly one line, so back() and front() are there to be
        // marked.
        if (device.read_back == ReadBack::DIFFERED) cells.back().front().strong = true;
        break;
      case ReportColumn::REBOOT:
        if (device.reboot == RebootCheck::BACK) {
          cells.push_back(Lines({FillWords(words.reboot_back, {{"seconds", ReportSecondsText(device.reboot_seconds)}})}));
        } else if (device.reboot == RebootCheck::NOT_BACK) {
          cells.push_back(ReportCell{CellLine{words.reboot_not_back, true}});
        } else {
          // A reboot state other than BACK or NOT_BACK makes no claim about the device and leaves
          // the cell with words.nothing.
          cells.push_back(Lines({words.nothing}));
        }
        break;
      case ReportColumn::TIME: {
        // Date above time, so the column stays narrow.
        const std::string time = device.time ? ReportTimeText(report, *device.time) : std::string();
        // Splits at the first space, which is dropped: with the space at index 10, the first line
        // takes characters 0 to 9 and the second those from 11 on. A device without a time has an
        // empty text and so no space.
        const std::size_t space = time.find(' ');
        cells.push_back(space == std::string::npos ? Lines({time.empty() ? words.nothing : time})
                                                   : Lines({time.substr(0, space), time.substr(space + 1)}));
        break;
      }
      case ReportColumn::RESULT: {
        ReportCell result{CellLine{ResultWords(words, device.result), true}};
        // The reason is device text, so it is made printable and kept plain under the bold result;
        // an empty one adds no line.
        if (!device.reason.empty()) result.push_back(CellLine{PrintableText(device.reason), false});
        cells.push_back(result);
        break;
      }
    }
  }
  return cells;
}

}  // namespace

std::string ReportTitle(const Report& report, const ReportWords& words) {
  return report.title.empty() ? words.title : PrintableText(report.title);
}

// The order of the pairs is the order of the head. Unlike the table's cells, an empty value is not
// replaced by words.nothing here.
std::vector<std::pair<std::string, std::string>> ReportFacts(const Report& report, const ReportWords& words) {
  const std::string period =
      FillWords(words.period_span, {{"from", ReportTimeText(report, report.from)}, {"to", ReportTimeText(report, report.to)}});
  return {{words.site, PrintableText(report.site)},
          {words.operator_name, PrintableText(report.operator_name)},
          {words.host, PrintableText(report.host)},
          {words.period, period},
          {words.zone, ReportZoneText(report)},
          {words.tool_version, PrintableText(report.tool_version)},
          {words.generated, ReportTimeText(report, report.generated)}};
}

// The counts are taken from the summary as they are, not added up here. The first figure has no
// result, which keeps marked() false for it however many devices there are.
std::vector<ReportFigure> ReportFigures(const ReportSummary& summary, const ReportWords& words) {
  return {{std::nullopt, words.devices, summary.devices},
          {ReportResult::DONE, words.done, summary.done},
          {ReportResult::FAILED, words.failed, summary.failed},
          {ReportResult::INTERRUPTED, words.interrupted, summary.interrupted},
          {ReportResult::NOT_REACHED, words.not_reached, summary.not_reached}};
}

// The reference points into `words`, which must outlive it. The head may hold a line break that
// the caller has to lay out.
const std::string& ColumnHead(const ReportWords& words, ReportColumn column) {
  switch (column) {
    case ReportColumn::NUMBER: return words.column_number;
    case ReportColumn::DEVICE: return words.column_device;
    case ReportColumn::NETWORK: return words.column_network;
    case ReportColumn::PORT: return words.column_port;
    case ReportColumn::MODE: return words.column_mode;
    case ReportColumn::TARGET: return words.column_target;
    case ReportColumn::VERSION: return words.column_version;
    case ReportColumn::STEPS: return words.column_steps;
    case ReportColumn::READ_BACK: return words.column_read_back;
    case ReportColumn::REBOOT: return words.column_reboot;
    case ReportColumn::TIME: return words.column_time;
    case ReportColumn::RESULT: return words.column_result;
  }
  return words.nothing;
}

// The rows point into report.devices, so the report must outlive them and its devices must not be
// moved or resized meanwhile.
std::vector<ReportTableRow> ReportTableRows(const Report& report, const ReportWords& words) {
  std::vector<ReportTableRow> rows;
  std::size_t number = 0;
  for (std::size_t i : ReportOrder(report)) {
    const ReportDevice& device = report.devices[i];
    // The number follows the place in the table, not in report.devices: for an order of 2, 0, 1,
    // device 2 gets number 1.
    rows.push_back(ReportTableRow{&device, Cells(report, words, device, ++number)});
  }
  return rows;
}

// The total is needed for each page, so the caller must know the number of pages before it writes
// the first page's words.
std::string PageWords(const ReportWords& words, int page, int pages) {
  return FillWords(words.page, {{"page", std::to_string(page)}, {"pages", std::to_string(pages)}});
}
