// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/steady_time.h"

#include <algorithm>

// Turns steady-clock points into elapsed seconds or a bounded millisecond wait.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int MillisecondsUntil(std::chrono::steady_clock::time_point when) {
  if (when == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
  // Capped before narrowing to int, so a distant time cannot overflow: 90 s left gives 60000, 0.4
  // ms truncates to 0.
  return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}
