// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's words in the user's language: gettext's catalogue of the domain torvexa-cli
// (po/), chosen by the locale. Only texts for people go through it; what scripts read (JSON, CSV,
// exit statuses, metrics) never does.
//
//   _("text")                  a whole sentence, said where it stands
//   N_("text")                 marked where it is defined (a table, a constant), said with _() where used
//   P_("one", "many", count)   a sentence that says a count, in the language's plural forms
//   C_("context", "text")      a short word that could mean more than one thing ("read": a step or a
//                              state), told apart by its context
//
// A command's summary, the second argument where the command is made (Command("show", "Read ...")),
// goes into the catalogue as it is and is said in the user's language by the help.
//
// A sentence with values is one format, never pieced together: Formatted(_("%s can be read by other
// users (mode %s)"), path, mode), the compiler checking the values against the English format and
// msgfmt --check the translation's against it. A translation may take the values in another order
// (%2$s ... %1$s). A comment that starts "TRANSLATORS:" just above it goes into the catalogue for the
// translator.
//
// A message that a JSON document carries as well ("message", "problems") is made twice, in the
// user's language for the terminal and in English for scripts: SaidInBoth.
#pragma once

#include <libintl.h>

#include <string>

#define TORVEXA_CLI_DOMAIN "torvexa-cli"

#define _(text) TranslatedText(text)
#define N_(text) text
#define P_(one, many, count) TranslatedPlural(one, many, count)
// gettext's form of a message with a context: the context, the byte 4, the text.
#define C_(context, text) TranslatedInContext(context "\004" text)

// The text in the user's language (as it is under InEnglish or without a translation).
const char* TranslatedText(const char* text) __attribute__((format_arg(1)));
const char* TranslatedPlural(const char* one, const char* many, unsigned long count) __attribute__((format_arg(1)))
__attribute__((format_arg(2)));
// context_and_text: "context\004text"; without a translation, the text.
const char* TranslatedInContext(const char* context_and_text) __attribute__((format_arg(1)));

// printf's formatting into a string of any length: Formatted(_("%s: no reply within %s s"), ...).
std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While one lives, this thread's texts are the English ones: what a JSON document says is the same
// whatever the user's language.
class InEnglish {
 public:
  InEnglish();
  ~InEnglish();
  InEnglish(const InEnglish&) = delete;
  InEnglish& operator=(const InEnglish&) = delete;
};

// A message as the terminal says it and as a JSON document carries it.
struct Said {
  std::string people;   // the user's language
  std::string scripts;  // English, whatever the language
  bool empty() const { return people.empty(); }
};
// The text `make` makes, made once in the user's language and once in English.
template <typename Make>
Said SaidInBoth(const Make& make) {
  Said said;
  said.people = make();
  const InEnglish english;
  said.scripts = make();
  return said;
}

// Where the catalogues of a program in `program_dir` are: share/locale beside its bin folder when
// that exists — the installed layout, which the build tree repeats (build/cli/torvexa-cli and
// build/share/locale) — else the folder the package installs them in.
std::string CatalogueDirFor(const std::string& program_dir);

// Main thread, first thing: messages (and the character set) follow the user's locale when it is a
// UTF-8 one, so that LANG=zh_CN.UTF-8, or LANGUAGE=zh_CN with any UTF-8 locale, gives Chinese;
// otherwise English. Numbers, dates and sorting stay the C locale's for everything the program writes.
void UseTheUsersLanguage();
