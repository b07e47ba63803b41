// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/translation.h"

#include <langinfo.h>
#include <sys/stat.h>

#include <clocale>
#include <cstring>

#include "base/program_folder.h"

std::string CatalogueDirFor(const std::string& program_dir) {
  if (!program_dir.empty()) {
    const std::string beside = program_dir + "/" + TORVEXA_LOCALE_FROM_PROGRAM;
    struct stat info {};
    if (stat(beside.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return beside;
  }
  return TORVEXA_LOCALE_DIR;
}

namespace {

// The character set of the locale the environment names, without making it the program's.
bool UsersLocaleIsUtf8() {
  locale_t users = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (users == static_cast<locale_t>(nullptr)) return false;
  const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, users), "UTF-8") == 0;
  freelocale(users);
  return utf8;
}

}  // namespace

void UseTheUsersLanguage() {
  bindtextdomain(TORVEXA_CLI_DOMAIN, CatalogueDirFor(RunningProgramDir()).c_str());
  bind_textdomain_codeset(TORVEXA_CLI_DOMAIN, "UTF-8");
  // Under C (or any other character set) the messages stay English: gettext then ignores LANGUAGE.
  if (!UsersLocaleIsUtf8()) return;
  // The character set too, so that the C library's own texts (strerror) arrive in UTF-8.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
}
