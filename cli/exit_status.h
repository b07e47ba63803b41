// SPDX-License-Identifier: GPL-3.0-or-later
// Exit statuses of torvexa-cli: scripts branch on them, so their values never change.
#pragma once

enum ExitStatus : int {
  EXIT_DONE = 0,
  EXIT_REFUSED = 1,        // a device refused a command, or the password is wrong
  EXIT_USAGE = 2,          // bad option or value; said before anything was sent
  EXIT_NO_REPLY = 3,       // no reply in time, or the device did not answer the search
  EXIT_DIFFERS = 4,        // written, but the block read back differs
  EXIT_STORE = 5,          // the store cannot record (or be read): nothing was sent
  EXIT_INTERRUPTED = 130,  // Ctrl-C (SIGINT): what ran is reported, nothing further started
};

// The more serious of two statuses (apply reports the highest of its rows).
inline int WorseStatus(int a, int b) { return a > b ? a : b; }
