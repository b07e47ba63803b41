// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/translation.h"

#include <langinfo.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdarg>
#include <cstring>

#include "base/program_folder.h"
#include "base/string_format.h"

std::string CatalogueDirFor(const std::string& program_dir) {
  if (!program_dir.empty()) {
    const std::string beside = program_dir + "/" + TORVEXA_LOCALE_FROM_PROGRAM;
    struct stat info {};
    if (stat(beside.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return beside;
  }
  return TORVEXA_LOCALE_DIR;
}

namespace {

// How many InEnglish live on this thread.
thread_local int english_depth = 0;

}  // namespace

InEnglish::InEnglish() { ++english_depth; }
InEnglish::~InEnglish() { --english_depth; }

const char* TranslatedText(const char* text) {
  return english_depth > 0 ? text : dgettext(TORVEXA_CLI_DOMAIN, text);
}

const char* TranslatedPlural(const char* one, const char* many, unsigned long count) {
  if (english_depth > 0) return count == 1 ? one : many;
  return dngettext(TORVEXA_CLI_DOMAIN, one, many, count);
}

const char* TranslatedInContext(const char* context_and_text) {
  const char* text = std::strchr(context_and_text, '\004') + 1;
  if (english_depth > 0) return text;
  const char* translated = dgettext(TORVEXA_CLI_DOMAIN, context_and_text);
  // Untranslated, gettext gives back the key, context and all.
  return translated == context_and_text ? text : translated;
}

std::string Formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  StringFormatList(text, format, args);
  va_end(args);
  return text;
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
