// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/metrics_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/printable_text.h"
#include "fleet/device_presence.h"

namespace {

// Writes the HELP and TYPE lines that the text format wants ahead of a metric's samples, so each
// call stands right before the samples of the same name. `help` goes out unescaped and must hold
// no line feed or backslash.
void Family(std::string& out, const char* name, const char* type, const std::string& help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// A result longer than 39 characters would be cut, not overrun the buffer. The values here stay
// far below that: a time in seconds such as 1700000000.123 takes 14.
std::string Number(const char* format, double value) {
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One sample per device: name{mac="..."} value.
void PerDevice(std::string& out, const char* name, const std::vector<const WatchedDevice*>& devices,
               std::string (*value)(const WatchedDevice&)) {
  // `value` is a plain function pointer, so only lambdas that capture nothing can be passed. Its
  // text goes out unescaped, as a bare number.
  for (const WatchedDevice* device : devices) {
    out += name;
    out += "{mac=\"";
    out += MetricsLabelValue(device->last.mac);
    out += "\"} ";
    out += value(*device);
    out += '\n';
  }
}

}  // namespace

std::string MetricsLabelValue(const std::string& text) {
  // Made valid before the escaping, so that the backslash of a rewritten byte is escaped too: a
  // stray byte FF becomes \xFF, goes out as \\xFF and is read back as \xFF.
  const std::string valid = ValidUtf8Text(text);
  std::string out;
  out.reserve(valid.size() + 8);
  // Going byte by byte cannot hit the middle of a character: in UTF-8 every byte of a multi-byte
  // character is 0x80 or above, and the three characters escaped here are ASCII.
  for (const char c : valid) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string MetricsText(const DeviceTracker& tracker, std::int64_t unix_offset_us) {
  // Pointers into the tracker's own list: they hold only while the tracker is left unchanged, and
  // sorting them leaves its order alone.
  std::vector<const WatchedDevice*> devices;
  devices.reserve(tracker.devices().size());
  for (const WatchedDevice& device : tracker.devices()) devices.push_back(&device);
  std::sort(devices.begin(), devices.end(),
            [](const WatchedDevice* a, const WatchedDevice* b) { return a->last.mac < b->last.mac; });

  std::string out;
  out.reserve(512 + devices.size() * 420);
  Family(out, "torvexa_device_up", "gauge",
         "1 while the device answers searches, 0 once it missed " + std::to_string(ABSENT_AFTER_SEARCHES) +
             " in a row.");
  PerDevice(out, "torvexa_device_up", devices, [](const WatchedDevice& d) { return std::string(d.up ? "1" : "0"); });
  Family(out, "torvexa_device_last_seen_timestamp_seconds", "gauge",
         "When the device last answered a search, in seconds since 1970.");
  // Written out instead of using PerDevice, because the value needs `unix_offset_us`, which a
  // function pointer cannot carry.
  for (const WatchedDevice* device : devices) {
    out += "torvexa_device_last_seen_timestamp_seconds{mac=\"";
    out += MetricsLabelValue(device->last.mac);
    out += "\"} ";
    // Offset added in microseconds, then divided: 1700000000123456 gives 1700000000.123.
    // Present-day sums are below 2^53, so the double holds them exactly.
    out += Number("%.3f", static_cast<double>(device->last_seen_us + unix_offset_us) / 1e6);
    out += '\n';
  }
  Family(out, "torvexa_device_info", "gauge",
         "What the device reported in its last answer, and shared_mac=\"1\" once two devices answer with its MAC; "
         "always 1.");
  // The facts are in the labels and the value is a constant 1. A changed label, such as a new IP
  // address, makes a new time series in Prometheus.
  for (const WatchedDevice* device : devices) {
    const DeviceSighting& last = device->last;
    out += "torvexa_device_info{mac=\"" + MetricsLabelValue(last.mac) + "\",ip=\"" + MetricsLabelValue(last.ip) +
           "\",alias=\"" + MetricsLabelValue(last.alias) + "\",version=\"" + MetricsLabelValue(last.version) +
           "\",interface=\"" + MetricsLabelValue(last.interface) + "\",shared_mac=\"" + (device->shared_mac ? "1" : "0") +
           "\"} 1\n";
  }
  Family(out, "torvexa_device_ip_clash", "gauge",
         "1 while another answering device reports the same IP address, else 0.");
  PerDevice(out, "torvexa_device_ip_clash", devices,
            [](const WatchedDevice& d) { return std::string(d.clash ? "1" : "0"); });
  Family(out, "torvexa_devices", "gauge",
         "Devices that answered since the watcher started, silent ones included, but those forgotten.");
  out += "torvexa_devices " + std::to_string(devices.size()) + "\n";
  Family(out, "torvexa_devices_left_out", "gauge",
         "Devices that answered the last search but found the watcher's table full, and are not watched.");
  out += "torvexa_devices_left_out " + std::to_string(tracker.left_out()) + "\n";
  // Whole seconds by integer division: a limit of 90500000 microseconds reads "90 s".
  Family(out, "torvexa_devices_forgotten_total", "counter",
         "Devices forgotten after " + std::to_string(tracker.limits().forget_after_us / 1000000) + " s of silence.");
  out += "torvexa_devices_forgotten_total " + std::to_string(tracker.forgotten()) + "\n";
  Family(out, "torvexa_search_replies_total", "counter", "Search replies received.");
  out += "torvexa_search_replies_total " + std::to_string(tracker.replies()) + "\n";
  Family(out, "torvexa_search_round_trip_seconds", "histogram",
         "Time from each search to the first reply after it.");
  const RoundTripHistogram& histogram = tracker.round_trips();
  // The format wants each bucket to count everything up to its bound, smaller buckets included.
  // cumulative() is written as it stands, with no summing here.
  for (std::size_t i = 0; i < RoundTripHistogram::BOUNDS.size(); ++i) {
    out += "torvexa_search_round_trip_seconds_bucket{le=\"" + Number("%g", RoundTripHistogram::BOUNDS[i]) + "\"} " +
           std::to_string(histogram.cumulative()[i]) + "\n";
  }
  // The +Inf bucket must equal the _count sample, so both are taken from count().
  out += "torvexa_search_round_trip_seconds_bucket{le=\"+Inf\"} " + std::to_string(histogram.count()) + "\n";
  out += "torvexa_search_round_trip_seconds_sum " + Number("%.6f", histogram.sum()) + "\n";
  out += "torvexa_search_round_trip_seconds_count " + std::to_string(histogram.count()) + "\n";
  return out;
}
