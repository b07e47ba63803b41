// SPDX-License-Identifier: GPL-3.0-or-later
// Locales a test needs, compiled by localedef (Debian's locales package) into a folder of the test
// process's own: a test runs with LOCPATH set to it, whatever locales the machine has.
#pragma once

#include <glib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

class MadeLocales {
 public:
  // Each name as LANG takes it, "zh_CN.UTF-8": the language and territory, then UTF-8.
  explicit MadeLocales(const std::vector<std::string>& names) {
    gchar* dir = g_dir_make_tmp("torvexa-locales-XXXXXX", nullptr);
    if (dir == nullptr) return;
    dir_ = dir;
    g_free(dir);
    for (const std::string& name : names) {
      const std::string source = name.substr(0, name.find('.'));
      const std::string target = dir_ + "/" + name;
      gchar* argv[] = {const_cast<gchar*>("localedef"), const_cast<gchar*>("-i"), const_cast<gchar*>(source.c_str()),
                       const_cast<gchar*>("-f"), const_cast<gchar*>("UTF-8"),
                       const_cast<gchar*>(target.c_str()), nullptr};
      gchar* output = nullptr;
      gint status = -1;
      if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output, &output, &status,
                        nullptr) ||
          !g_spawn_check_wait_status(status, nullptr)) {
        problem_ += "localedef " + name + " failed (install the package locales: tools/dev.sh deps)\n";
      }
      g_free(output);
    }
  }
  ~MadeLocales() {
    if (!dir_.empty()) {
      const std::string command = "rm -rf '" + dir_ + "'";
      const int removed = std::system(command.c_str());
      (void)removed;
    }
  }
  MadeLocales(const MadeLocales&) = delete;
  MadeLocales& operator=(const MadeLocales&) = delete;

  // What LOCPATH is set to.
  const std::string& dir() const { return dir_; }
  // Empty when every locale was made.
  const std::string& problem() const { return problem_; }

 private:
  std::string dir_;
  std::string problem_;
};

}  // namespace testsupport
