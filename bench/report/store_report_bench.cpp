// SPDX-License-Identifier: GPL-3.0-or-later
// The acceptance report of a batch of 1 000 devices made from the store, as `torvexa-cli report`
// makes it: the store written as such a batch writes it (the run's devices, each device read,
// written, read back and rebooted, some failed or not reached), then the report taken from it
// (ReportFromStore) and drawn as a PDF, each several times. Prints the figures and their share of the
// 2 s a PDF of 1 000 devices may take; asserts nothing.
//
//   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel -j4 --target bench_store_report
//   build-rel/bench/report/bench_store_report [devices] [rounds] [folder]
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text_encoding.h"
#include "fleet/run_report.h"
#include "report/report_pdf.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so a change of the wall clock during a round cannot
// distort a figure.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Spreads k over the last three bytes, so addresses stay distinct below 2^24 devices: k = 300 ends
// in 00:01:2c. The leading 0x02 marks a locally administered unicast address.
MacAddress Mac(int k) {
  return MacAddress{0x02, 0x77, 0x00, static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8),
                    static_cast<std::uint8_t>(k)};
}

// Device k's configuration, at its first address or (moved) its second.
ConfigBlock Block(int k, bool moved) {
  // Zeroed first, so a short alias is padded with zeros and any byte not set below is the same in
  // both of a device's blocks.
  ConfigBlock block{};
  const std::string alias = ToGb18030(("北口闸机-" + std::to_string(k)).c_str());
  // The copy is capped at the field's size; an alias that fills it leaves no terminating zero.
  std::memcpy(block.alias, alias.data(), std::min<std::size_t>(alias.size(), CONFIG_ALIAS_BYTES));
  block.work_mode = 1;
  const std::uint8_t ip[4] = {10, static_cast<std::uint8_t>(moved ? 78 : 77), static_cast<std::uint8_t>(k / 250),
                              static_cast<std::uint8_t>(k % 250 + 2)};
  std::memcpy(block.device_ip, ip, 4);
  const std::uint8_t mask[4] = {255, 255, 0, 0};
  std::memcpy(block.netmask, mask, 4);
  const std::uint8_t gateway[4] = {10, 77, 0, 1};
  std::memcpy(block.gateway, gateway, 4);
  StoreConfigPort(block.service_port, 8000);
  const std::uint8_t target[4] = {10, 77, 255, 1};
  std::memcpy(block.target_ip, target, 4);
  StoreConfigPort(block.target_port, 9000);
  return block;
}

// Returns whether the call succeeded, so that callers can chain store calls with && or || and stop
// at the first failure, which is named on stderr.
bool Check(const StoreStatus& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s: %s (%s)\n", what, StoreErrorName(status.error), status.detail.c_str());
  return false;
}

// A batch of `devices` as a rollout journals it: every 50th not reached, every 40th failing its reboot.
bool WriteBatch(FleetStore& store, int devices, RunId* run) {
  // The run is started first because its id ties the devices and journal entries below to it.
  RunStart start;
  start.origin = ThisProcessOrigin(FrontEnd::CLI);
  start.command = "apply";
  start.batch = true;
  if (!Check(store.StartRun(start, run), "run")) return false;
  std::vector<RunDevice> named(static_cast<std::size_t>(devices));
  for (int k = 0; k < devices; ++k) {
    named[k].position = k;
    named[k].mac = Mac(k);
    // Devices 49, 99 and so on keep an empty address and version, as nothing was heard from them.
    if (k % 50 != 49) {
      named[k].ip = Ipv4Text({10, 77, static_cast<std::uint8_t>(k / 250), static_cast<std::uint8_t>(k % 250 + 2)});
      named[k].version = "2.3";
    }
  }
  if (!Check(store.AddRunDevices(*run, named), "devices")) return false;
  // Copied so that each end keeps the position, MAC and address it was named with; the loop adds
  // only the outcome.
  std::vector<RunDevice> ends = named;
  for (int k = 0; k < devices; ++k) {
    RunDevice& end = ends[k];
    if (k % 50 == 49) {
      end.end = DeviceEnd::NOT_REACHED;
      end.message = "did not answer the search";
      // An unreached device gets neither snapshots nor journal entries.
      continue;
    }
    JournalStart entry;
    entry.run = *run;
    entry.mac = Mac(k);
    entry.ip = named[k].ip;
    EntryId id = 0;
    SnapshotId read = 0;
    const ConfigBlock before = Block(k, false);
    const ConfigBlock after = Block(k, true);
    entry.request = ConfigRequest(before, after);
    // Every 200th device meets both conditions and has already been skipped as not reached. Of 1
    // 000 devices, 20 are thus not reached, 20 fail their reboot and 960 are done.
    const bool not_back = k % 40 == 39;
    // The order matters: BeginEntry fills the id that CompleteEntry closes, and the || chain stops
    // at the first failure. Only the second snapshot's id is kept, for the device's end.
    if (!Check(store.AddSnapshot(Mac(k), entry.ip, before), "read") ||
        !Check(store.BeginEntry(entry, &id), "config") ||
        !Check(store.CompleteEntry(id, JournalOutcome{JournalResult::VERIFIED, -1, ""}), "verified") ||
        !Check(store.AddSnapshot(Mac(k), Ipv4Text({10, 78, after.device_ip[2], after.device_ip[3]}), after, &read),
               "read back")) {
      return false;
    }
    // The same entry is reused with its run, MAC and first address; only the request changes, and
    // `id` is overwritten by the next BeginEntry.
    entry.request = RebootRequest();
    const JournalOutcome reboot = not_back ? JournalOutcome{JournalResult::FAILED, -1, "not back within 60 s"}
                                           : JournalOutcome{JournalResult::BACK, 4.2, ""};
    if (!Check(store.BeginEntry(entry, &id), "reboot") || !Check(store.CompleteEntry(id, reboot), "back")) return false;
    end.end = not_back ? DeviceEnd::FAILED : DeviceEnd::DONE;
    end.message = reboot.message;
    end.snapshot = read;
  }
  // The run is ended only if the ends of its devices were stored.
  return Check(store.EndRunDevices(*run, ends), "ends") && Check(store.EndRun(*run), "end");
}

// Takes a copy, so the caller's rounds stay in order. The values must not be empty; for an even
// count this is the upper of the middle two, 3 for {1, 2, 3, 4}.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string folder = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
  folder += "/torvexa-report-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so `folder` names the new directory from here on, and the
  // store in it starts empty.
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const ReportWords& words = ReportWordsFor(ReportLanguage::CHINESE);
  // Checked before the batch is written, since no PDF could be drawn from it without the font.
  if (!ReportFontInstalled()) {
    std::fprintf(stderr, "%s\n", PdfProblemWords(PdfProblem{PdfProblem::NO_CJK_FONT, ""}, words).c_str());
    return 1;
  }
  std::unique_ptr<FleetStore> store;
  RunId run = 0;
  // Started before the open, so the written time includes creating the store.
  Clock::time_point start = Clock::now();
  if (!Check(FleetStore::Open(folder + "/fleet.db", StoreAccess::WRITE, &store), "open") ||
      !WriteBatch(*store, devices, &run)) {
    return 1;
  }
  const double written_ms = MsSince(start);
  // Closes the writer, outside the written time, so that each round below opens the store anew.
  store.reset();

  std::vector<double> open_ms, query_ms, pdf_ms;
  std::size_t rows = 0, bytes = 0;
  // One pass more than `rounds`: 7 rounds make 8 passes, of which the last 7 are kept.
  for (int round = 0; round <= rounds; ++round) {
    start = Clock::now();
    if (!Check(FleetStore::Open(folder + "/fleet.db", StoreAccess::READ, &store), "open")) return 1;
    const double opened = MsSince(start);
    // The clock restarts for each phase, so opening, querying and drawing are timed without
    // overlap.
    start = Clock::now();
    ReportSelection selection;
    selection.run = run;
    Report report;
    if (!Check(ReportFromStore(*store, selection, g_get_real_time(), &report), "report")) return 1;
    const double queried = MsSince(start);
    start = Clock::now();
    std::string pdf;
    PdfProblem problem;
    if (!RenderReportPdf(report, words, &pdf, &problem)) return 1;
    const double drawn = MsSince(start);
    // Closed after the last timing, so the cost of closing is in no figure.
    store.reset();
    rows = report.devices.size();
    bytes = pdf.size();
    if (round == 0) continue;  // the first pays for fontconfig and a cold page cache
    open_ms.push_back(opened);
    query_ms.push_back(queried);
    pdf_ms.push_back(drawn);
  }
  std::filesystem::remove_all(folder);

  // Each phase has its own median, so the total below is a sum of medians, not the median of whole
  // rounds.
  const double query = Median(query_ms), pdf = Median(pdf_ms), opened = Median(open_ms);
  const double total = opened + query + pdf;
  std::printf("A batch of %d devices in the store (written in %.0f ms); %d rounds after a first:\n", devices,
              written_ms, rounds);
  // Milliseconds times 1000 over the devices gives microseconds each: 20 ms for 1 000 devices is
  // 20 us.
  std::printf("  open %.2f ms, ReportFromStore %.1f ms (min %.1f, max %.1f; %.1f us a device), PDF %.1f ms, %zu bytes\n",
              opened, query, *std::min_element(query_ms.begin(), query_ms.end()),
              *std::max_element(query_ms.begin(), query_ms.end()), query * 1000 / devices, pdf, bytes);
  // The total is in milliseconds, hence 2000 for the 2 s: 500 ms prints as 0.25x.
  std::printf("  %zu rows; the store's share of the report: %.2fx of the PDF's time; all of it %.2fx of 2 s\n", rows,
              query / pdf, total / 2000);
  return 0;
}
