// SPDX-License-Identifier: GPL-3.0-or-later
// Resource lookup: the bundle built into the program first, then resource directories on disk.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

// Prefix of every file in the built-in bundle.
#define BUNDLE_PREFIX "/torvexa_config/"

// The first existing candidate path for name, or name unchanged. Absolute names are returned as
// they are. Candidates: $TORVEXA_RESOURCE_DIR, ./res, ., <exe dir>/res, <exe dir>/../res,
// /usr/local/share/torvexa-id_reader, /usr/share/torvexa-id_reader.
std::string FindResourceFile(const char* name);

// Directory part of an executable's path: everything before the last '/', "/" when that is the
// first character, "." when there is none.
std::string ExecutableDirOf(const std::string& exe_path);

// New image reference from the bundle (or from the resource file), or null. When width or height
// is 0 or less the image keeps its own size.
GdkPixbuf* LoadBundlePixbuf(const char* name, int width, int height, bool keep_aspect);
GdkPixbuf* LoadFilePixbuf(const char* name, int width, int height, bool keep_aspect);
