// SPDX-License-Identifier: GPL-3.0-or-later
// watch, the program as a site host runs it, against emulated devices on the test network: its events
// as JSON lines and as lines for people, its metrics over HTTP and in a file while clients misbehave,
// several interfaces and other programs beside it, and what it refuses. A second emulator in the
// devices' namespace plays a device that can be stopped (silent), killed and replaced (back, changed)
// on its own. Every wait is for an event; the guards against a hang are generous.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/text_table.h"
#include "tests/cli/cli_runner.h"
#include "tests/cli/http_exchange.h"
#include "tests/support/netns_guard.h"
#include "tests/support/read_file.h"

namespace {

using clitest::CliProcess;
using clitest::RunOnTerminal;
using clitest::TerminalSession;
using clitest::Stopped;
using clitest::Mac;
using nlohmann::json;

constexpr int METRICS_PORT = 9840;

class WatchTest : public clitest::CliTest {
 protected:
  // Reads the program's JSON lines into events_ until `done` holds for them. False when the program
  // ended or the guard passed first.
  bool CollectUntil(CliProcess& watch, const std::function<bool()>& done) {
    if (done()) return true;
    return !watch
                .WaitForLine([&](const std::string& line) {
                  events_.push_back(json::parse(line, nullptr, false));
                  if (events_.back().is_object()) {
                    const std::string kind = events_.back().value("event", "");
                    ++counts_[kind];
                    seen_.insert(kind + " " + events_.back().value("mac", ""));
                  }
                  return done();
                })
                .empty();
  }
  // The first event of that kind for that device, or null.
  json Event(const std::string& kind, const std::string& mac) const {
    for (const json& event : events_) {
      if (event.is_object() && event.value("event", "") == kind && event.value("mac", "") == mac) return event;
    }
    return nullptr;
  }
  // Looked up, not searched: a thousand devices make many thousand events.
  bool Has(const std::string& kind, const std::string& mac) const { return seen_.count(kind + " " + mac) != 0; }
  int Count(const std::string& kind) const {
    const auto found = counts_.find(kind);
    return found == counts_.end() ? 0 : found->second;
  }
  // Position of an event in the order they came; -1 when it did not.
  int Position(const std::string& kind, const std::string& mac) const {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].value("event", "") == kind && events_[i].value("mac", "") == mac) return static_cast<int>(i);
    }
    return -1;
  }

  // A device of its own in the devices' namespace, beside the bed's emulator.
  void StartLoner(testsupport::EmulatorProcess& loner, const std::vector<std::string>& identity) {
    std::vector<std::string> args = identity;
    args.insert(args.end(), {"--password", clitest::PASSWORD});
    ASSERT_TRUE(loner.Start(args, network().options().device_namespace)) << loner.error();
  }

  std::vector<json> events_;
  std::map<std::string, int> counts_;  // events of each kind
  std::set<std::string> seen_;        // "kind mac" of each event
};

TEST_F(WatchTest, JsonLinesSayAppearedClashSilentBackAndChangedWithTheirFields) {
  StartDevices({"--devices", "2"});
  testsupport::EmulatorProcess loner;
  // The third reports the first one's address.
  StartLoner(loner, {"--mac", Mac(2), "--ip", "10.77.0.2", "--alias", "third", "--firmware-version", "1.3"});
  CliProcess watch({"--json", "watch", "--interval", "0.5"});
  ASSERT_TRUE(CollectUntil(watch, [&] {
    return Has("appeared", Mac(0)) && Has("appeared", Mac(1)) && Has("appeared", Mac(2)) &&
           Has("ip-clash", Mac(0)) && Has("ip-clash", Mac(2));
  })) << watch.err_so_far();
  const json third = Event("appeared", Mac(2));
  EXPECT_EQ(third["ip"], "10.77.0.2");
  EXPECT_EQ(third["alias"], "third");
  EXPECT_EQ(third["interface"], "tvtool0");
  EXPECT_FALSE(third["version"].get<std::string>().empty());
  EXPECT_TRUE(std::regex_match(third["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << third["time"];
  EXPECT_EQ(Event("ip-clash", Mac(0))["with"], json::array({Mac(2)}));
  EXPECT_EQ(Event("ip-clash", Mac(2))["with"], json::array({Mac(0)}));
  EXPECT_FALSE(Has("ip-clash", Mac(1)));

  // The third stops answering: silent, and the clash it was in is over for both.
  {
    const Stopped stopped(loner.pid());
    ASSERT_TRUE(CollectUntil(watch, [&] {
      return Has("silent", Mac(2)) && Has("clash-resolved", Mac(0)) && Has("clash-resolved", Mac(2));
    })) << watch.err_so_far();
    // It is replaced by a device of the same MAC that reports another address, alias and version.
    ASSERT_EQ(kill(loner.pid(), SIGKILL), 0);
  }
  EXPECT_LT(Position("silent", Mac(2)), Position("clash-resolved", Mac(0)));
  EXPECT_GE(Event("silent", Mac(2))["silent_seconds"].get<double>(), 1.0) << "three rounds of 0.5 s went by";

  loner.Stop();
  testsupport::EmulatorProcess replacement;
  StartLoner(replacement, {"--mac", Mac(2), "--ip", "10.77.0.9", "--alias", "moved", "--firmware-version", "4.0"});
  ASSERT_TRUE(CollectUntil(watch, [&] { return Has("back", Mac(2)) && Has("changed", Mac(2)); }))
      << watch.err_so_far();
  EXPECT_LT(Position("back", Mac(2)), Position("changed", Mac(2)));
  const json changed = Event("changed", Mac(2));
  EXPECT_EQ(changed["ip"], "10.77.0.9");
  EXPECT_EQ(changed["changes"]["ip"], json({{"old", "10.77.0.2"}, {"new", "10.77.0.9"}}));
  EXPECT_EQ(changed["changes"]["alias"], json({{"old", "third"}, {"new", "moved"}}));
  ASSERT_TRUE(changed["changes"].contains("version"));
  EXPECT_NE(changed["changes"]["version"]["old"], changed["changes"]["version"]["new"]);
  // The first device was never away, and its clash never came back.
  EXPECT_FALSE(Has("silent", Mac(0)));
  EXPECT_EQ(Count("ip-clash"), 2);

  watch.Signal(SIGTERM);
  const clitest::CliRun run = watch.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(WatchTest, LinesForPeopleShowDeviceTextPrintableAndEitherSignalEndsItWithStatusZero) {
  StartDevices({"--devices", "2", "--set", "1:alias=\x1b[2Jred\u202etxt"});
  for (const int signal_number : {SIGINT, SIGTERM}) {
    CliProcess watch({"watch", "--interval", "0.5"});
    const std::string line =
        watch.WaitForLine([](const std::string& l) { return l.find(Mac(1)) != std::string::npos; });
    ASSERT_FALSE(line.empty()) << watch.err_so_far();
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  appeared {8}02:77:)"))) << line;
    EXPECT_NE(line.find("10.77.0.3        \"\\x1b[2Jred\\u202etxt\"   version "), std::string::npos) << line;
    EXPECT_NE(line.find(" on tvtool0"), std::string::npos) << line;
    watch.Signal(signal_number);
    const clitest::CliRun run = watch.Wait();
    EXPECT_EQ(run.status, 0) << strsignal(signal_number) << ": " << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find("\u202e"), std::string::npos);
  }
}

// The columns of the lines stay put whatever the event, the address and the alias: the MAC, the
// address, the alias and what follows each start where they do on every other line.
TEST_F(WatchTest, LinesForPeopleAreInColumns) {
  // Device 8 at 10.77.0.10, a longer address; device 1 with a Chinese alias of another width.
  StartDevices({"--devices", "9", "--set", "1:alias=门", "--set", "0:ip=10.77.0.9"});
  CliProcess watch({"watch", "--interval", "0.5"});
  std::vector<std::string> lines;
  ASSERT_FALSE(watch
                   .WaitForLine([&](const std::string& line) {
                     lines.push_back(line);
                     return lines.size() == 9 + 2;  // every device appears, and 0 and 7 clash at 10.77.0.9
                   })
                   .empty())
      << watch.err_so_far();
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait().status, 0);
  const auto column = [](const std::string& line, const std::string& text) {
    const std::size_t at = line.find(text);
    return at == std::string::npos ? std::string::npos : DisplayWidth(line.substr(0, at));
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(column(line, "02:77:00:00:00:"), column(lines[0], "02:77:00:00:00:"));
    EXPECT_EQ(column(line, "10.77.0."), column(lines[0], "10.77.0."));
    EXPECT_EQ(column(line, "\""), column(lines[0], "\""));
    // What follows the alias: the version of an appearance, or the devices of a clash.
    const std::size_t after = std::min(column(line, "  version "), column(line, "  (also reported"));
    EXPECT_EQ(after, column(lines[0], "  version "));
  }
}

// On a terminal, while no device answers, standard error says what is watched; Ctrl-C ends it as ever.
TEST_F(WatchTest, WhileNothingAnswersATerminalIsToldWhatIsWatched) {
  // Devices of another product: nothing answers these searches.
  StartDevices({"--product-id", "SOMETHING_ELSE"});
  // Ctrl-C once the line has been drawn again a round later.
  const TerminalSession session = RunOnTerminal({"watch"}, {{"no device answers (1 s)", "\x03"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  EXPECT_NE(session.screen.find("watching tvtool0 10.77.0.1, a search every 1 s: no device answers (0 s)"),
            std::string::npos)
      << session.screen;
}

TEST_F(WatchTest, SeveralInterfacesAndOtherProgramsBesideItChangeNothingItReports) {
  testsupport::TestNetworkOptions two_addresses;
  two_addresses.tool_addresses = {"10.77.0.1/24", "10.77.5.1/24"};
  StartDevices({"--devices", "2"}, two_addresses);
  // One watcher on both addresses (two searches a round), one on every interface, searches beside.
  CliProcess both({"--json", "-i", "10.77.0.1", "-i", "10.77.5.1", "watch", "--interval", "0.5"});
  CliProcess every({"--json", "watch", "--interval", "0.5"});
  const clitest::CliRun search = clitest::RunCli({"search", "--expect", "2"});
  EXPECT_EQ(search.status, 0) << search.err;
  // Enough rounds for any miscount of them to have declared a device silent: 30 of each watcher's.
  ASSERT_TRUE(emulator().WaitForLog(
      [](const testsupport::EmulatorLogEntry& entry) { return entry.seq >= 150; }, std::chrono::seconds(120)));
  for (CliProcess* watch : {&both, &every}) {
    watch->Signal(SIGTERM);
    const clitest::CliRun run = watch->Wait();
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> kinds;
    for (std::string line; std::getline(lines, line);) {
      kinds.push_back(json::parse(line).value("event", "") + " " + json::parse(line).value("mac", ""));
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"appeared " + Mac(0), "appeared " + Mac(1)})) << run.out;
  }
}

TEST_F(WatchTest, WhatCannotWorkIsRefusedBeforeAnythingIsSent) {
  StartDevices({});
  ExpectRefusedBeforeSending({
      {{"watch", "--interval", "0.05"}, "--interval: a number of seconds from 0.5 to 86400"},
      {{"watch", "--forget-after", "0.5"}, "--forget-after"},
      {{"watch", "--capacity", "0"}, "--capacity"},
      {{"watch", "--capacity", "4097"}, "--capacity"},
      {{"watch", "--metrics", "nosuch.invalid:9840"}, "\"nosuch.invalid\" is neither an address nor a known host name"},
      {{"watch", "--metrics", "127.0.0.1:0"}, "port"},
      {{"--timeout", "3", "watch"}, "--timeout"},
      {{"-i", "tvtool0", "-i", "nosuch0", "watch"}, "nosuch0"},
  });
}

// The metrics as a scrape reads them: the value of one device's sample of `name`, or "".
std::string Sample(const std::string& text, const std::string& name, const std::string& mac) {
  const std::string key = name + "{mac=\"" + mac + "\"} ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
}

using testsupport::ReadFile;

TEST_F(WatchTest, MetricsAreServedAndWrittenAndMisbehavingClientsStopNothing) {
  StartDevices({"--devices", "2"});
  // A folder of the file's own: what is left beside it is its own doing.
  const std::string metrics_dir = Path("metrics");
  mkdir(metrics_dir.c_str(), 0700);
  const std::string textfile = metrics_dir + "/torvexa.prom";
  // A host name is looked up: the server listens at its address.
  CliProcess watch({"--json", "watch", "--interval", "0.5", "--metrics", "localhost:" + std::to_string(METRICS_PORT),
                    "--textfile", textfile});
  ASSERT_TRUE(CollectUntil(watch, [&] { return Has("appeared", Mac(0)) && Has("appeared", Mac(1)); }))
      << watch.err_so_far();
  EXPECT_NE(watch.err_so_far().find("metrics at http://127.0.0.1:9840/metrics"), std::string::npos);
  // Both devices up, over HTTP and in the file (written after each round).
  std::string scraped;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        scraped = clitest::HttpGet(METRICS_PORT, "/metrics").body;
        return Sample(scraped, "torvexa_device_up", Mac(1)) == "1";
      },
      std::chrono::seconds(60)))
      << scraped;
  EXPECT_EQ(Sample(scraped, "torvexa_device_up", Mac(0)), "1");
  EXPECT_NE(scraped.find("\ntorvexa_devices 2\n"), std::string::npos) << scraped;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Sample(ReadFile(textfile), "torvexa_device_up", Mac(1)) == "1"; },
                                     std::chrono::seconds(60)));

  // A slow client, a body, a wrong method, and forty connections from one client.
  const int slow = clitest::HttpConnect(METRICS_PORT);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(send(slow, "GET /metr", 9, MSG_NOSIGNAL), 9);
  EXPECT_EQ(clitest::HttpExchange(METRICS_PORT, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody").status,
            405);
  EXPECT_EQ(clitest::HttpExchange(METRICS_PORT, "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody").status,
            413);
  std::vector<int> crowd;
  for (int i = 0; i < 40; ++i) crowd.push_back(clitest::HttpConnect(METRICS_PORT, "127.0.0.2"));
  // Another program cannot take the port meanwhile.
  const clitest::CliRun second = clitest::RunCli({"watch", "--metrics", "127.0.0.1:" + std::to_string(METRICS_PORT)});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;

  // The watcher goes on: the devices go quiet, it says so, and a scrape shows it.
  {
    const Stopped stopped(emulator().pid());
    ASSERT_TRUE(CollectUntil(watch, [&] { return Has("silent", Mac(0)) && Has("silent", Mac(1)); }))
        << watch.err_so_far();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          scraped = clitest::HttpGet(METRICS_PORT, "/metrics").body;
          return Sample(scraped, "torvexa_device_up", Mac(0)) == "0";
        },
        std::chrono::seconds(60)))
        << scraped;
    EXPECT_EQ(Sample(scraped, "torvexa_device_up", Mac(1)), "0");
  }
  for (int fd : crowd) {
    if (fd >= 0) close(fd);
  }
  close(slow);
  ASSERT_TRUE(CollectUntil(watch, [&] { return Has("back", Mac(0)) && Has("back", Mac(1)); }));
  watch.Signal(SIGTERM);
  const clitest::CliRun run = watch.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  // The file is whole, and no temporary file of it is left beside it.
  const std::string written = ReadFile(textfile);
  EXPECT_NE(written.find("\ntorvexa_search_round_trip_seconds_count "), std::string::npos) << written;
  EXPECT_EQ(written.back(), '\n');
  std::vector<std::string> names;
  DIR* folder = opendir(metrics_dir.c_str());
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(folder);
  EXPECT_EQ(names, std::vector<std::string>{"torvexa.prom"});
}

// Forged replies at one address: each device costs its events, however many report the address;
// an ip-clash line names a few of the others and says how many there are.
TEST_F(WatchTest, AThousandDevicesAtOneAddressCostOutputInProportionAndSigtermEndsItAmidTheirAnswers) {
  constexpr int DEVICES = 1000;
  std::vector<std::string> args{"--devices", std::to_string(DEVICES), "--spread", "1000"};
  for (int k = 0; k < DEVICES; ++k) args.insert(args.end(), {"--set", std::to_string(k) + ":ip=10.77.0.50"});
  StartDevices(args);
  CliProcess watch({"--json", "watch", "--interval", "2"});
  ASSERT_TRUE(CollectUntil(watch, [&] { return Count("appeared") >= DEVICES && Count("ip-clash") >= DEVICES; }))
      << watch.err_so_far() << Count("appeared") << " appeared, " << Count("ip-clash") << " ip-clash";
  for (const json& event : events_) {
    if (event.value("event", "") != "ip-clash") continue;
    ASSERT_LE(event["with"].size(), 8u) << event;
    EXPECT_EQ(event["with"].size(), std::min<std::size_t>(event["with_count"].get<std::size_t>(), 8u)) << event;
  }
  // Before: 10.6 MB, every clash line listing every other device.
  EXPECT_LT(watch.out_so_far().size(), static_cast<std::size_t>(DEVICES) * 2 * 700);
  // The second round's answers come in over a second; a stop among them ends the program.
  ASSERT_TRUE(emulator().WaitForLog([](const testsupport::EmulatorLogEntry& entry) { return entry.seq >= 2; },
                                    std::chrono::seconds(60)));
  watch.Signal(SIGTERM);
  const clitest::CliRun run = watch.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(WatchTest, TwoDevicesBehindOneMacAreSaidOnceAndLabelledInTheMetricsInsteadOfChangingEveryRound) {
  // Devices 0 and 1 answer with one MAC, from 10.77.0.2 and 10.77.0.3, with two tokens.
  StartDevices({"--devices", "2", "--set", "1:mac=" + Mac(0), "--set", "1:alias=other"});
  CliProcess watch({"--json", "watch", "--interval", "0.5", "--metrics", "127.0.0.1:" + std::to_string(METRICS_PORT)});
  ASSERT_TRUE(CollectUntil(watch, [&] { return Has("shared-mac", Mac(0)); })) << watch.err_so_far();
  const std::string other = Event("shared-mac", Mac(0)).value("other_ip", "");
  EXPECT_TRUE(other == "10.77.0.2" || other == "10.77.0.3") << other;
  // Five rounds more, both answering each.
  ASSERT_TRUE(emulator().WaitForLog([](const testsupport::EmulatorLogEntry& entry) { return entry.seq >= 7; },
                                    std::chrono::seconds(60)));
  const std::string scraped = clitest::HttpGet(METRICS_PORT, "/metrics").body;
  EXPECT_NE(scraped.find("torvexa_device_info{mac=\"" + Mac(0) + "\""), std::string::npos) << scraped;
  EXPECT_NE(scraped.find(",shared_mac=\"1\"} 1\n"), std::string::npos) << scraped;
  watch.Signal(SIGTERM);
  const clitest::CliRun run = watch.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) kinds.push_back(json::parse(line).value("event", ""));
  // An answer late enough to count for the next search can show the first switch as a change, once.
  if (kinds.size() == 3 && kinds[1] == "changed") kinds.erase(kinds.begin() + 1);
  EXPECT_EQ(kinds, (std::vector<std::string>{"appeared", "shared-mac"})) << run.out;
}

// A flood that fills the table (of 8 here) leaves a newcomer out, which is said; once the flood's
// devices are silent for --forget-after, they are forgotten and the newcomer is watched.
TEST_F(WatchTest, AFullTableSaysSoAndForgottenSilentDevicesMakeRoomForTheOneLeftOut) {
  StartDevices({"--devices", "8"});
  CliProcess watch({"--json", "watch", "--interval", "0.5", "--capacity", "8", "--forget-after", "1"});
  ASSERT_TRUE(CollectUntil(watch, [&] { return Count("appeared") >= 8; })) << watch.err_so_far();
  testsupport::EmulatorProcess newcomer;
  StartLoner(newcomer, {"--mac", "02:77:00:00:f0:01", "--ip", "10.77.0.99"});
  ASSERT_TRUE(CollectUntil(watch, [&] { return Count("table-full") >= 1; })) << watch.err_so_far();
  json full;
  for (const json& event : events_) {
    if (event.value("event", "") == "table-full") full = event;
  }
  EXPECT_EQ(full["left_out"], 1) << full;
  EXPECT_EQ(full["capacity"], 8) << full;
  EXPECT_FALSE(Has("appeared", "02:77:00:00:F0:01"));
  const Stopped flood(emulator().pid());
  ASSERT_TRUE(CollectUntil(watch, [&] { return Has("appeared", "02:77:00:00:F0:01"); }))
      << watch.err_so_far() << Count("silent") << " silent, " << Count("forgotten") << " forgotten";
  for (int k = 0; k < 8; ++k) EXPECT_LT(Position("forgotten", Mac(k)), Position("appeared", "02:77:00:00:F0:01"));
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait().status, 0);
}

}  // namespace
