// SPDX-License-Identifier: GPL-3.0-or-later
// Time on the steady clock as the loops and the rollouts count it.
#pragma once

#include <chrono>

// Seconds from `start` until now.
double SecondsSince(std::chrono::steady_clock::time_point start);
// Milliseconds from now until `when`: 0 once it has passed, at most a minute (a loop looks again by
// then), -1 for time_point::max() (never).
int MillisecondsUntil(std::chrono::steady_clock::time_point when);
