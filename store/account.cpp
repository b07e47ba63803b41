// SPDX-License-Identifier: GPL-3.0-or-later
#include "store/account.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

// Looks up the real user id and copies its name and home out of the local buffer before that is
// freed.
bool ThisAccount(Account* account) {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  account->name = found->pw_name != nullptr ? found->pw_name : "";
  account->home = found->pw_dir != nullptr ? found->pw_dir : "";
  return true;
}
