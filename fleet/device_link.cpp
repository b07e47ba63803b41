// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/device_link.h"

// Tells success from failure: three outcomes count, and the rest, NOT_SENT included, do not.
bool Succeeded(CommandOutcome outcome) {
  return outcome == CommandOutcome::ACCEPTED || outcome == CommandOutcome::CONFIG_RECEIVED ||
         outcome == CommandOutcome::PASSWORD_CHANGED;
}
