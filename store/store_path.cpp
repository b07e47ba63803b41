// SPDX-License-Identifier: GPL-3.0-or-later
#include "store/store_path.h"

#include <cstdlib>

#include "store/account.h"

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The account's home from the password database: services and cron jobs may run without HOME.
std::string AccountHome() {
  Account account;
  return ThisAccount(&account) ? account.home : std::string();
}

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Without its trailing slashes, so that "/" and "/home/u/" join as "/x" and "/home/u/x".
std::string Trimmed(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

StoreEnvironment ProcessStoreEnvironment() {
  StoreEnvironment environment;
  environment.store = Variable("TORVEXA_STORE");
  environment.xdg_state_home = Variable("XDG_STATE_HOME");
  environment.home = Variable("HOME");
  if (environment.home.empty()) environment.home = AccountHome();
  return environment;
}

bool ResolveStorePath(const std::string& explicit_path, const StoreEnvironment& environment, std::string* path) {
  if (!explicit_path.empty()) {
    *path = explicit_path;
  } else if (!environment.store.empty()) {
    *path = environment.store;
  } else if (Absolute(environment.xdg_state_home)) {
    *path = Trimmed(environment.xdg_state_home) + "/torvexa/fleet.db";
  } else if (Absolute(environment.home)) {
    *path = Trimmed(environment.home) + "/.local/state/torvexa/fleet.db";
  } else {
    return false;
  }
  return true;
}
