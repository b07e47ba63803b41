// SPDX-License-Identifier: GPL-3.0-or-later
// The toolkit's own words in the window — the buttons, lists and places of its file chooser, its
// confirmations, the menus of its entries — in Chinese like the window's own, whatever the user's
// locale.
#pragma once

#include <gio/gio.h>

// Once, before gtk_init (which then leaves the locale as this sets it) and before any thread starts:
// the user's locale, but the toolkit's message catalogues (and GLib's) looked up in Chinese. Only the
// messages change: the character set, numbers, dates and sorting stay the user's, and the programs
// the window starts get the user's own language setting back (NewUsersLaunchContext).
void UseChineseToolkitWords();

// A launch context that gives a program the window starts (the browser) the language setting the user
// had before UseChineseToolkitWords. Unreferenced by the caller.
GAppLaunchContext* NewUsersLaunchContext();
