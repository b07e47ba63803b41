// SPDX-License-Identifier: GPL-3.0-or-later
// Where the store's file is, for every way the environment can say it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "store/store_path.h"

namespace {

// Each row fills the weaker sources as well as the one expected to win, so the path that comes
// back shows which was taken. With "/state" and "/home/op" both set the state folder wins; with a
// relative "state" the answer falls through to "/home/op/.local/state/torvexa/fleet.db".
TEST(StorePath, TheCommandLineThenTheVariableThenTheStateFolderThenHome) {
  const struct {
    const char* what;
    std::string explicit_path;
    StoreEnvironment environment;
    bool found;
    std::string path;
  } cases[] = {
      {"--store wins over everything", "site.db", {"/env/fleet.db", "/state", "/home/op"}, true, "site.db"},
      {"TORVEXA_STORE over the state folder", "", {"/env/fleet.db", "/state", "/home/op"}, true, "/env/fleet.db"},
      {"TORVEXA_STORE may be relative", "", {"here.db", "", "/home/op"}, true, "here.db"},
      {"XDG_STATE_HOME", "", {"", "/state", "/home/op"}, true, "/state/torvexa/fleet.db"},
      {"XDG_STATE_HOME with a trailing slash", "", {"", "/state/", "/home/op"}, true, "/state/torvexa/fleet.db"},
      {"a relative XDG_STATE_HOME is ignored", "", {"", "state", "/home/op"}, true,
       "/home/op/.local/state/torvexa/fleet.db"},
      {"home", "", {"", "", "/home/op"}, true, "/home/op/.local/state/torvexa/fleet.db"},
      {"home at the root", "", {"", "", "/"}, true, "/.local/state/torvexa/fleet.db"},
      {"a relative home is none", "", {"", "", "op"}, false, ""},
      {"nothing at all", "", {"", "", ""}, false, ""},
  };
  for (const auto& c : cases) {
    // A marker no row expects: a call that returns true without setting the path fails the
    // comparison below.
    std::string path = "unchanged";
    EXPECT_EQ(ResolveStorePath(c.explicit_path, c.environment, &path), c.found) << c.what;
    // When nothing is found only the return value is checked, so the path's content is left open.
    if (c.found) {
      EXPECT_EQ(path, c.path) << c.what;
    }
  }
}

TEST(StorePath, WithoutHomeTheAccountsHomeIsTaken) {
  const char* home = std::getenv("HOME");
  // Copied before the environment changes, since the pointer from getenv may not outlive unsetenv;
  // afterwards `home` is only compared with null.
  const std::string kept = home != nullptr ? home : "";
  setenv("TORVEXA_STORE", "/from/env.db", 1);
  unsetenv("HOME");
  const StoreEnvironment environment = ProcessStoreEnvironment();
  EXPECT_EQ(environment.store, "/from/env.db");
  // From the password database, as a service or a cron job without HOME needs it.
  ASSERT_FALSE(environment.home.empty());
  // ResolveStorePath counts a relative home as none, so the fallback must be absolute to be of
  // use.
  EXPECT_EQ(environment.home[0], '/');
  unsetenv("TORVEXA_STORE");
  if (home != nullptr) setenv("HOME", kept.c_str(), 1);
}

}  // namespace
