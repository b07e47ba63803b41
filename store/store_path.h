// SPDX-License-Identifier: GPL-3.0-or-later
// Where the store's file is. The environment comes in as a value, so that every case can be tried
// without changing the process's own.
#pragma once

#include <string>

struct StoreEnvironment {
  std::string store;           // TORVEXA_STORE
  std::string xdg_state_home;  // XDG_STATE_HOME
  std::string home;            // HOME, or the account's home directory when HOME is unset or empty
};

// This process's environment (an unset variable is empty).
StoreEnvironment ProcessStoreEnvironment();

// The store's path: `explicit_path` (the command line's --store) when not empty, else TORVEXA_STORE
// when not empty, else $XDG_STATE_HOME/torvexa/fleet.db when XDG_STATE_HOME is absolute (a relative
// one is ignored, as the base directory rules say), else $HOME/.local/state/torvexa/fleet.db. False
// when it comes to the home directory and there is none, or none that is absolute.
bool ResolveStorePath(const std::string& explicit_path, const StoreEnvironment& environment, std::string* path);
