// SPDX-License-Identifier: GPL-3.0-or-later
// The toolkit's words in Chinese under any locale, while everything else about the locale stays the
// user's, and the user's own language setting for the programs the window starts.
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/made_locales.h"
#include "ui/toolkit_language.h"

namespace {

// The toolkit's catalogue, bound in UTF-8 as gtk_init binds it.
std::string ToolkitWord(const char* msgid) {
  bind_textdomain_codeset("gtk30", "UTF-8");
  return dgettext("gtk30", msgid);
}

// LANGUAGE in the environment a launch context gives a program, or "(unset)".
std::string LaunchedLanguage() {
  GAppLaunchContext* context = NewUsersLaunchContext();
  gchar** environment = g_app_launch_context_get_environment(context);
  const gchar* language = g_environ_getenv(environment, "LANGUAGE");
  std::string value = language != nullptr ? language : "(unset)";
  g_strfreev(environment);
  g_object_unref(context);
  return value;
}

std::string Category(int category) {
  const char* name = std::setlocale(category, nullptr);
  return name != nullptr ? name : "";
}

TEST(ToolkitLanguage, ChineseWhateverTheLocaleAndNothingElseChanges) {
  testsupport::MadeLocales made({"de_DE.UTF-8"});
  ASSERT_EQ(made.problem(), "");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // beside LOCPATH; the rest of the locale unset
    const char* ctype;                        // LC_CTYPE, LC_NUMERIC and LC_TIME afterwards: the user's
    const char* half;                         // 0.5 printed with one decimal
    const char* launched;                     // LANGUAGE a started program gets
  };
  const Case cases[] = {
      // glibc ignores LANGUAGE under C: the messages move to C.UTF-8 alone.
      {"C", {{"LC_ALL", "C"}}, "C", "0.5", "(unset)"},
      {"POSIX", {{"LANG", "POSIX"}}, "C", "0.5", "(unset)"},
      {"C.UTF-8 with English asked for", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "en"}}, "C.UTF-8", "0.5", "en"},
      {"German", {{"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8", "0,5", "(unset)"},
      {"a locale the machine lacks", {{"LANG", "fr_FR.UTF-8"}}, "C", "0.5", "(unset)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As a program starts.
    std::setlocale(LC_ALL, "C");
    for (const char* name : {"LC_ALL", "LANG", "LANGUAGE", "LC_MESSAGES", "LC_CTYPE", "LC_NUMERIC", "LC_TIME"}) {
      g_unsetenv(name);
    }
    g_setenv("LOCPATH", made.dir().c_str(), TRUE);
    for (const auto& [name, value] : c.env) g_setenv(name.c_str(), value.c_str(), TRUE);

    UseChineseToolkitWords();

    EXPECT_EQ(ToolkitWord("_OK"), "确定(_O)");
    EXPECT_EQ(ToolkitWord("_Cancel"), "取消(_C)");
    EXPECT_EQ(ToolkitWord("Other Locations"), "其他位置");
    for (int category : {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE}) EXPECT_EQ(Category(category), c.ctype);
    char half[16];
    std::snprintf(half, sizeof half, "%.1f", 0.5);
    EXPECT_STREQ(half, c.half);
    EXPECT_EQ(LaunchedLanguage(), c.launched);
  }
  g_unsetenv("LOCPATH");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
