// SPDX-License-Identifier: GPL-3.0-or-later
// The watcher's metrics in the Prometheus text format, version 0.0.4: one text for an HTTP scrape and
// for node_exporter's textfile collector alike.
#pragma once

#include <cstdint>
#include <string>

#include "fleet/device_tracker.h"

// The Content-Type of that text.
constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// A label value between its double quotes: valid UTF-8 whatever a device sent (bytes that are not
// UTF-8 written as the text \xHH), then backslash, double quote and line feed escaped as the format
// demands. Everything else stays as it is, so what Prometheus reads back is the device's text.
std::string MetricsLabelValue(const std::string& text);

// Per device (in MAC order) torvexa_device_up, torvexa_device_last_seen_timestamp_seconds,
// torvexa_device_info (with shared_mac) and torvexa_device_ip_clash; for the watcher
// torvexa_devices, torvexa_devices_left_out, torvexa_devices_forgotten_total,
// torvexa_search_replies_total and the histogram torvexa_search_round_trip_seconds.
// unix_offset_us: what to add to the tracker's clock to get microseconds since 1970.
std::string MetricsText(const DeviceTracker& tracker, std::int64_t unix_offset_us);
