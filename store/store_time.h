// SPDX-License-Identifier: GPL-3.0-or-later
// The times the store's queries take, as people and scripts write them (ISO 8601, extended format):
//   2025-06-01                      the whole day
//   2025-06-01T10:00 (or a space)   the whole minute
//   2025-06-01T10:00:04             the whole second
//   2025-06-01T10:00:04.125         the whole millisecond (up to 6 digits count, more are cut)
// followed by Z, +08:00, +0800 or +08 for a zone; without one, and for a date, local time (TZ).
// What is written stands for a span: --since takes its beginning and --until its end, so that
// "--until 2025-06-01" includes that whole day.
#pragma once

#include <cstdint>
#include <string>

// Microseconds since 1970-01-01T00:00:00Z, [begin_us, end_us).
struct TimeSpan {
  std::int64_t begin_us = 0;
  std::int64_t end_us = 0;
};

enum class TimeProblem {
  NONE,
  NOT_A_TIME,          // not in one of the forms above
  NO_SUCH_DATE,        // a month or day out of range (2025-02-29, 2025-13-01)
  NO_SUCH_TIME,        // an hour, minute or second out of range (24:00, 10:60, 23:59:60), or a zone's
  NO_SUCH_LOCAL_TIME,  // a local time the clocks skip (when summer time begins)
};

// False with *problem (when given) when `text` is none of the forms above. A local time the clocks
// pass twice (when summer time ends) is taken at its first occurrence. Any thread, but it reads the
// process's time zone.
bool ParseTimeText(const std::string& text, TimeSpan* span, TimeProblem* problem = nullptr);

// The realtime clock, in the microseconds above: the store's clock unless its owner gives another.
std::int64_t RealtimeMicroseconds();
