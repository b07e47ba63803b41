// SPDX-License-Identifier: GPL-3.0-or-later
#include "store/store_time.h"

#include <ctime>

namespace {

constexpr std::int64_t SECOND_US = 1000000;
constexpr std::int64_t DAY_S = 86400;

// A date and time as written, before any zone is applied.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}
  bool AtEnd() const { return at_ == text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }
  // Exactly `count` decimal digits.
  bool Digits(int count, int* value) {
    int number = 0;
    for (int i = 0; i < count; ++i) {
      const char c = Peek();
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
      ++at_;
    }
    *value = number;
    return true;
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

bool Leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : DAYS[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

Civil NextDay(Civil date) {
  Civil next = date;
  if (++next.day > DaysInMonth(date.year, date.month)) {
    next.day = 1;
    if (++next.month > 12) {
      next.month = 1;
      ++next.year;
    }
  }
  return next;
}

tm Parts(const Civil& civil, int is_dst) {
  tm parts{};
  parts.tm_year = civil.year - 1900;
  parts.tm_mon = civil.month - 1;
  parts.tm_mday = civil.day;
  parts.tm_hour = civil.hour;
  parts.tm_min = civil.minute;
  parts.tm_sec = civil.second;
  parts.tm_isdst = is_dst;
  return parts;
}

bool Shows(const tm& parts, const Civil& civil) {
  return parts.tm_year == civil.year - 1900 && parts.tm_mon == civil.month - 1 && parts.tm_mday == civil.day &&
         parts.tm_hour == civil.hour && parts.tm_min == civil.minute && parts.tm_sec == civil.second;
}

// The first instant at which local clocks show `civil`; false when they never do. Both readings,
// with and without summer time, are tried and kept only when the clocks really show them, so a
// skipped time has none and a time shown twice has two.
bool LocalSeconds(const Civil& civil, std::int64_t* seconds) {
  bool found = false;
  for (int is_dst : {0, 1}) {
    tm parts = Parts(civil, is_dst);
    const std::time_t candidate = std::mktime(&parts);
    tm shown{};
    if (localtime_r(&candidate, &shown) == nullptr || !Shows(shown, civil)) continue;
    if (!found || candidate < *seconds) *seconds = candidate;
    found = true;
  }
  return found;
}

// The first instant of a local day: its midnight, or the end of the hour the clocks skip at midnight.
bool LocalDayStart(const Civil& date, std::int64_t* seconds) {
  if (LocalSeconds(date, seconds)) return true;
  tm parts = Parts(date, -1);
  const std::time_t start = std::mktime(&parts);
  tm shown{};
  if (localtime_r(&start, &shown) == nullptr || shown.tm_year != date.year - 1900 ||
      shown.tm_mon != date.month - 1 || shown.tm_mday != date.day) {
    return false;
  }
  *seconds = start;
  return true;
}

bool Fail(TimeProblem* problem, TimeProblem why) {
  if (problem != nullptr) *problem = why;
  return false;
}

}  // namespace

bool ParseTimeText(const std::string& text, TimeSpan* span, TimeProblem* problem) {
  if (problem != nullptr) *problem = TimeProblem::NONE;
  Reader in(text);
  Civil civil;
  if (!in.Digits(4, &civil.year) || !in.Take('-') || !in.Digits(2, &civil.month) || !in.Take('-') ||
      !in.Digits(2, &civil.day)) {
    return Fail(problem, TimeProblem::NOT_A_TIME);
  }
  const bool date_only = in.AtEnd();
  std::int64_t unit_us = 0;  // what the last written digit counts
  std::int64_t fraction_us = 0;
  bool zoned = false;
  int offset_s = 0;
  if (!date_only) {
    if (!in.Take('T') && !in.Take('t') && !in.Take(' ')) return Fail(problem, TimeProblem::NOT_A_TIME);
    if (!in.Digits(2, &civil.hour) || !in.Take(':') || !in.Digits(2, &civil.minute)) {
      return Fail(problem, TimeProblem::NOT_A_TIME);
    }
    unit_us = 60 * SECOND_US;
    if (in.Take(':')) {
      if (!in.Digits(2, &civil.second)) return Fail(problem, TimeProblem::NOT_A_TIME);
      unit_us = SECOND_US;
      if (in.Take('.') || in.Take(',')) {
        int digits = 0;
        int digit = 0;
        while (in.Digits(1, &digit)) {
          if (++digits <= 6) {
            unit_us /= 10;
            fraction_us += digit * unit_us;
          }
        }
        if (digits == 0) return Fail(problem, TimeProblem::NOT_A_TIME);
      }
    }
    if (in.Take('Z') || in.Take('z')) {
      zoned = true;
    } else if (in.Peek() == '+' || in.Peek() == '-') {
      const int sign = in.Peek() == '-' ? -1 : 1;
      in.Take(in.Peek());
      int hours = 0;
      int minutes = 0;
      if (!in.Digits(2, &hours)) return Fail(problem, TimeProblem::NOT_A_TIME);
      if (!in.AtEnd()) {
        in.Take(':');  // +08:00 or +0800
        if (!in.Digits(2, &minutes)) return Fail(problem, TimeProblem::NOT_A_TIME);
      }
      if (hours > 23 || minutes > 59) return Fail(problem, TimeProblem::NO_SUCH_TIME);
      zoned = true;
      offset_s = sign * (hours * 3600 + minutes * 60);
    }
    if (!in.AtEnd()) return Fail(problem, TimeProblem::NOT_A_TIME);
  }
  if (civil.month < 1 || civil.month > 12 || civil.day < 1 || civil.day > DaysInMonth(civil.year, civil.month)) {
    return Fail(problem, TimeProblem::NO_SUCH_DATE);
  }
  if (civil.hour > 23 || civil.minute > 59 || civil.second > 59) return Fail(problem, TimeProblem::NO_SUCH_TIME);

  std::int64_t begin_s = 0;
  std::int64_t end_s = 0;
  if (zoned) {
    begin_s = DaysFromCivil(civil.year, civil.month, civil.day) * DAY_S + civil.hour * 3600 + civil.minute * 60 +
              civil.second - offset_s;
  } else if (date_only) {
    if (!LocalDayStart(civil, &begin_s) || !LocalDayStart(NextDay(civil), &end_s)) {
      return Fail(problem, TimeProblem::NO_SUCH_LOCAL_TIME);
    }
  } else if (!LocalSeconds(civil, &begin_s)) {
    return Fail(problem, TimeProblem::NO_SUCH_LOCAL_TIME);
  }
  span->begin_us = begin_s * SECOND_US + fraction_us;
  span->end_us = date_only ? end_s * SECOND_US : span->begin_us + unit_us;
  return true;
}

std::int64_t RealtimeMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * SECOND_US + now.tv_nsec / 1000;
}
