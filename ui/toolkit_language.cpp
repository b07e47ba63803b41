// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/toolkit_language.h"

#include <gtk/gtk.h>

#include <clocale>
#include <cstring>
#include <string>

namespace {

// The user's LANGUAGE as it was, once the toolkit's was changed; whether it was set at all.
struct UsersLanguage {
  bool changed = false;
  bool set = false;
  std::string value;
};

UsersLanguage& Saved() {
  static UsersLanguage saved;
  return saved;
}

}  // namespace

void UseChineseToolkitWords() {
  const char* language = g_getenv("LANGUAGE");
  Saved() = UsersLanguage{true, language != nullptr, language != nullptr ? language : ""};
  // gettext takes the language of every catalogue from LANGUAGE first, so that the toolkit's words
  // follow it; the toolkit binds its catalogues in UTF-8 whatever the character set.
  g_setenv("LANGUAGE", "zh_CN", TRUE);
  // The user's locale, as gtk_init would set it; gtk_init is told to leave it so.
  std::setlocale(LC_ALL, "");
  gtk_disable_setlocale();
  // glibc ignores LANGUAGE when the messages' locale is C or POSIX, not under C.UTF-8 (which Debian's
  // C library always has, and which changes nothing else about messages).
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  if (messages == nullptr || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0) {
    std::setlocale(LC_MESSAGES, "C.UTF-8");
  }
}

GAppLaunchContext* NewUsersLaunchContext() {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (!Saved().changed) return context;
  if (Saved().set) {
    g_app_launch_context_setenv(context, "LANGUAGE", Saved().value.c_str());
  } else {
    g_app_launch_context_unsetenv(context, "LANGUAGE");
  }
  return context;
}
