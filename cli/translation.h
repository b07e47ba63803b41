// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's words in the user's language: gettext's catalogue of the domain torvexa-cli
// (po/), chosen by the locale. Only texts for people go through it; what scripts read (JSON, CSV,
// exit statuses, metrics) never does.
//
//   _("text")                  a whole sentence, said where it stands
//   N_("text")                 marked where it is defined (a table, a constant), said with _() where used
//   P_("one", "many", count)   a sentence that says a count, in the language's plural forms
//
// A command's summary, the second argument where the command is made (Command("show", "Read ...")),
// goes into the catalogue as it is and is said in the user's language by the help.
//
// A sentence with values is one format ("%s can be read by other users"), never pieced together; a
// comment that starts "TRANSLATORS:" just above it goes into the catalogue for the translator.
#pragma once

#include <libintl.h>

#include <string>

#define TORVEXA_CLI_DOMAIN "torvexa-cli"

#define _(text) dgettext(TORVEXA_CLI_DOMAIN, text)
#define N_(text) text
#define P_(one, many, count) dngettext(TORVEXA_CLI_DOMAIN, one, many, count)

// Where the catalogues of a program in `program_dir` are: share/locale beside its bin folder when
// that exists — the installed layout, which the build tree repeats (build/cli/torvexa-cli and
// build/share/locale) — else the folder the package installs them in.
std::string CatalogueDirFor(const std::string& program_dir);

// Main thread, first thing: messages (and the character set) follow the user's locale when it is a
// UTF-8 one, so that LANG=zh_CN.UTF-8, or LANGUAGE=zh_CN with any UTF-8 locale, gives Chinese;
// otherwise English. Numbers, dates and sorting stay the C locale's for everything the program writes.
void UseTheUsersLanguage();
