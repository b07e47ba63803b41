// SPDX-License-Identifier: GPL-3.0-or-later
// The account this process runs as, from the password database (inside the store's own sources).
#pragma once

#include <string>

struct Account {
  std::string name;
  std::string home;
};

// False when the account of the real user id has no entry.
bool ThisAccount(Account* account);
