// SPDX-License-Identifier: GPL-3.0-or-later
// The metrics text: exactly what a scrape gets for a small network, label values whatever a device
// sends, and Prometheus' own checker reading it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/printable_text.h"
#include "fleet/metrics_text.h"

namespace {

// The 64-bit type matters: 1700000000 * ONE_SECOND_US is 1.7e15 microseconds, which 32-bit
// arithmetic could not hold.
constexpr std::int64_t ONE_SECOND_US = 1000000;

// Version and interface are the same for every device here, and the exact text expected below
// repeats them. SmallNetwork marks a shared MAC on the returned sighting itself.
DeviceSighting Sighting(const std::string& mac, const std::string& ip, const std::string& alias) {
  return DeviceSighting{mac, ip, alias, "2.3", "eth0"};
}

TEST(MetricsLabelValue, EscapesWhatTheFormatDemandsAndMakesAnyBytesValidText) {
  // Each pair is the raw alias and the label value expected for it. The literal "A\xff\xb6" "B" is
  // split because a hex escape takes every hex digit that follows, so an unsplit B would become
  // part of \xb6.
  const std::pair<std::string, std::string> cases[] = {
      {"读卡器", "读卡器"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"two\nlines", "two\\nlines"},
      // Bidi controls and other controls are text to Prometheus: kept, so the value reads back as sent.
      {"\u202egnp.exe", "\u202egnp.exe"},
      {"tab\there\rcr", "tab\there\rcr"},
      // Bytes that are not UTF-8 become the text \xHH, whose backslash is then escaped.
      {"A\xff\xb6" "B", "A\\\\xff\\\\xb6B"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(MetricsLabelValue(text), escaped) << PrintableText(text);
}

// Checks properties rather than exact results, so it covers byte mixes that the table of cases
// above does not list.
TEST(MetricsLabelValue, AnyBytesGiveValidUtf8WithoutALineFeedOrABareQuote) {
  // The seed is fixed and the generator is used without a distribution, whose results may differ
  // between standard libraries, so a failing text comes up again on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 23, so the empty text is among them.
    std::string text(random() % 24, '\0');
    // All 256 byte values can come up, NUL included; the string carries its length, so a NUL does
    // not end it.
    for (char& c : text) c = static_cast<char>(random() % 256);
    const std::string value = MetricsLabelValue(text);
    // A value counts as valid UTF-8 when ValidUtf8Text gives it back unchanged.
    EXPECT_EQ(ValidUtf8Text(value), value) << PrintableText(text);
    // A raw line feed would end the sample's line in the middle of the label.
    EXPECT_EQ(value.find('\n'), std::string::npos);
    // Every double quote and backslash is preceded by an escaping backslash.
    for (std::size_t at = 0; at < value.size(); ++at) {
      // The scan goes from the left and takes escapes as pairs. Looking only at the character
      // before a quote would not do: in \\" the two backslashes belong together and the quote
      // after them is bare.
      if (value[at] == '\\') {
        // A lone backslash at the end would escape the quote that closes the label.
        ASSERT_LT(at + 1, value.size()) << PrintableText(text);
        ASSERT_TRUE(value[at + 1] == '\\' || value[at + 1] == '"' || value[at + 1] == 'n') << PrintableText(text);
        // Together with the loop's own step this passes over both characters, so an escaped quote
        // or backslash is not judged again by itself.
        ++at;
      } else {
        ASSERT_NE(value[at], '"') << PrintableText(text);
      }
    }
  }
}

// Two devices, one silent and sharing nothing, one up and answering with a MAC another device answers
// with too; three rounds with round trips of 2 and 30 ms; the last round left 3 devices out, and
// none was silent long enough to be forgotten (after 10 s).
DeviceTracker SmallNetwork() {
  // The same 10 s stand in the expected help text of the forgotten counter. The last event comes
  // at 4.03 s, so even the device silent since 0.002 s stays.
  DeviceTracker tracker(TrackerLimits{10 * ONE_SECOND_US});
  tracker.RoundLeft(0);
  // Only the first reply after a search gives a round trip: this one gives 2 ms, and the next, at
  // 3 ms, just adds to the reply count. The higher MAC answers first, while the expected text
  // lists the lower one first.
  tracker.Answered(Sighting("02:77:00:00:00:02", "10.0.0.3", "东门"), 2000);
  tracker.Answered(Sighting("02:77:00:00:00:01", "10.0.0.2", "a\"b"), 3000);
  // Nobody answers the searches at 1, 2 and 3 s, which makes three misses in a row for both
  // devices. The answer to the search at 4 s brings 02:77:00:00:00:01 up again; the other stays
  // down.
  for (int round = 1; round <= 4; ++round) {
    tracker.RoundLeft(round * ONE_SECOND_US, round == 4 ? 3 : 0);
    if (round == 4) {
      DeviceSighting shared = Sighting("02:77:00:00:00:01", "10.0.0.2", "a\"b");
      shared.shared_mac = true;
      shared.other_ip = "10.0.0.9";
      // 30 ms after the search at 4 s: the second round trip, and a last-seen time of 4.030 s on
      // the tracker's clock.
      tracker.Answered(shared, round * ONE_SECOND_US + 30000);
    }
  }
  return tracker;
}

// The whole text is compared, so order, help wording and number formats are all fixed here.
// Buckets are cumulative: 0.002 s first counts under le 0.0025 and 0.030 s under le 0.05, where
// the count reaches 2. Their sum is 0.032, and three replies gave only two round trips.
TEST(MetricsText, ASmallNetworkGivesExactlyThisText) {
  const DeviceTracker tracker = SmallNetwork();
  // The tracker's clock starts 1 700 000 000 s after 1970.
  EXPECT_EQ(MetricsText(tracker, 1700000000 * ONE_SECOND_US),
            "# HELP torvexa_device_up 1 while the device answers searches, 0 once it missed 3 in a row.\n"
            "# TYPE torvexa_device_up gauge\n"
            "torvexa_device_up{mac=\"02:77:00:00:00:01\"} 1\n"
            "torvexa_device_up{mac=\"02:77:00:00:00:02\"} 0\n"
            "# HELP torvexa_device_last_seen_timestamp_seconds When the device last answered a search, in seconds "
            "since 1970.\n"
            "# TYPE torvexa_device_last_seen_timestamp_seconds gauge\n"
            "torvexa_device_last_seen_timestamp_seconds{mac=\"02:77:00:00:00:01\"} 1700000004.030\n"
            "torvexa_device_last_seen_timestamp_seconds{mac=\"02:77:00:00:00:02\"} 1700000000.002\n"
            "# HELP torvexa_device_info What the device reported in its last answer, and shared_mac=\"1\" once two "
            "devices answer with its MAC; always 1.\n"
            "# TYPE torvexa_device_info gauge\n"
            "torvexa_device_info{mac=\"02:77:00:00:00:01\",ip=\"10.0.0.2\",alias=\"a\\\"b\",version=\"2.3\","
            "interface=\"eth0\",shared_mac=\"1\"} 1\n"
            "torvexa_device_info{mac=\"02:77:00:00:00:02\",ip=\"10.0.0.3\",alias=\"东门\",version=\"2.3\","
            "interface=\"eth0\",shared_mac=\"0\"} 1\n"
            "# HELP torvexa_device_ip_clash 1 while another answering device reports the same IP address, else 0.\n"
            "# TYPE torvexa_device_ip_clash gauge\n"
            "torvexa_device_ip_clash{mac=\"02:77:00:00:00:01\"} 0\n"
            "torvexa_device_ip_clash{mac=\"02:77:00:00:00:02\"} 0\n"
            "# HELP torvexa_devices Devices that answered since the watcher started, silent ones included, but those "
            "forgotten.\n"
            "# TYPE torvexa_devices gauge\n"
            "torvexa_devices 2\n"
            "# HELP torvexa_devices_left_out Devices that answered the last search but found the watcher's table "
            "full, and are not watched.\n"
            "# TYPE torvexa_devices_left_out gauge\n"
            "torvexa_devices_left_out 3\n"
            "# HELP torvexa_devices_forgotten_total Devices forgotten after 10 s of silence.\n"
            "# TYPE torvexa_devices_forgotten_total counter\n"
            "torvexa_devices_forgotten_total 0\n"
            "# HELP torvexa_search_replies_total Search replies received.\n"
            "# TYPE torvexa_search_replies_total counter\n"
            "torvexa_search_replies_total 3\n"
            "# HELP torvexa_search_round_trip_seconds Time from each search to the first reply after it.\n"
            "# TYPE torvexa_search_round_trip_seconds histogram\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.0005\"} 0\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.001\"} 0\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.0025\"} 1\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.005\"} 1\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.01\"} 1\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.025\"} 1\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.05\"} 2\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.1\"} 2\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.25\"} 2\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"0.5\"} 2\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"1\"} 2\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"2.5\"} 2\n"
            "torvexa_search_round_trip_seconds_bucket{le=\"+Inf\"} 2\n"
            "torvexa_search_round_trip_seconds_sum 0.032000\n"
            "torvexa_search_round_trip_seconds_count 2\n");
}

TEST(MetricsText, AClashIsOneForEachDeviceInIt) {
  DeviceTracker tracker;
  tracker.RoundLeft(0);
  tracker.Answered(Sighting("02:77:00:00:00:01", "10.0.0.2", "a"), 1000);
  tracker.Answered(Sighting("02:77:00:00:00:02", "10.0.0.2", "b"), 1000);
  tracker.Answered(Sighting("02:77:00:00:00:03", "10.0.0.4", "c"), 1000);
  // The clock's start can be 0, since no timestamp is looked at.
  const std::string text = MetricsText(tracker, 0);
  // The three lines are sought as one string, so they must also stand next to each other in MAC
  // order.
  EXPECT_NE(text.find("torvexa_device_ip_clash{mac=\"02:77:00:00:00:01\"} 1\n"
                      "torvexa_device_ip_clash{mac=\"02:77:00:00:00:02\"} 1\n"
                      "torvexa_device_ip_clash{mac=\"02:77:00:00:00:03\"} 0\n"),
            std::string::npos)
      << text;
}

// Prometheus' own checker (Debian's package prometheus), on the text of devices whose aliases try
// everything.
TEST(MetricsText, PromtoolFindsNothingToSayAboutIt) {
  DeviceTracker tracker;
  tracker.RoundLeft(0);
  // The first alias ends in a backslash, which would escape the label's closing quote if left as
  // it is; the last is a terminal escape sequence.
  const std::string aliases[] = {"say \"hi\"\\", "two\nlines", "\u202etxt.exe\u2066", "\xff\xfe\x81", "\x1b[2J"};
  int k = 1;
  for (const std::string& alias : aliases) {
    // The single digit k keeps each MAC and IP distinct and well formed; a tenth alias would make
    // the last MAC part three digits long.
    tracker.Answered(Sighting("02:77:00:00:00:0" + std::to_string(k), "10.0.0." + std::to_string(k), alias), 1000 * k);
    ++k;
  }
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/torvexa-metrics-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = MetricsText(tracker, 1700000000 * ONE_SECOND_US);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The checker reads the text on its standard input and says nothing when it finds nothing.
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  // popen runs the command through the shell, which handles the redirections; with 2>&1 complaints
  // on standard error are read here too.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  // pclose waits for the command and returns a wait status, not a plain exit code, hence the
  // WIFEXITED and WEXITSTATUS below. The output has been read to its end before this.
  const int status = pclose(pipe);
  // Removed before the checks on the result, so that a failing one does not leave the file behind.
  unlink(path);
  // 127 is the shell's exit code for a command it cannot find; this tells a missing checker from a
  // text it rejects.
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << "no promtool: install Debian's prometheus";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // Checked apart from the exit status: a remark fails the test even if the checker exits with 0.
  EXPECT_EQ(said, "") << text;
}

}  // namespace
