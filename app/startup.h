// SPDX-License-Identifier: GPL-3.0-or-later
// Process start-up: names, GTK settings, the built-in style sheet and the window icon.
#pragma once

#include <gtk/gtk.h>

// Resource name of the program icon, in the bundle and on disk.
#define APP_ICON_NAME "torvexa_config.png"

// Names, GTK settings, style sheet, combo-box arrow and default icon; call once after gtk_init.
void InitApplication();

// Parses the built-in style sheet and adds it to the default screen at application priority.
void ApplyStyleSheet();

// Draws the combo boxes' arrow from the look's bundle instead of the icon theme; the arrow looks the
// same. Adds a screen style of its own at application priority and centres the arrow's box of every
// combo box put into a container from then on. Once per process.
void ApplyComboArrow();

// Sets the icon of window, or the default icon of every window when window is null. A null name
// means APP_ICON_NAME. The bundle is tried before the resource directories; no image, no change.
void SetWindowIcon(GtkWindow* window, const char* name);
