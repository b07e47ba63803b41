// SPDX-License-Identifier: GPL-3.0-or-later
// Resource lookup: the bundle built into the program first, then resource directories on disk.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <vector>

#include "base/program_folder.h"

// Prefix of every file in the built-in bundle.
#define BUNDLE_PREFIX "/torvexa_config/"

// The first existing candidate path for name, or name unchanged. Absolute names are returned as
// they are. Candidates: $TORVEXA_RESOURCE_DIR, ./res, ., <exe dir>/res, <exe dir>/../res, then the
// system's resource folders (SystemResourceDirs).
std::string FindResourceFile(const char* name);

// The folders searched last, where packages install resources: /usr/local/share/torvexa-id_reader
// and /usr/share/torvexa-id_reader unless set otherwise. Tests give folders of their own, so that what
// is installed on the machine changes none of their results. Set before any lookup, on one thread.
std::vector<std::string> SystemResourceDirs();
void SetSystemResourceDirs(const std::vector<std::string>& dirs);
// Back to the folders above.
void ResetSystemResourceDirs();

// New image reference from the bundle (or from the resource file), or null. When width or height
// is 0 or less the image keeps its own size.
GdkPixbuf* LoadBundlePixbuf(const char* name, int width, int height, bool keep_aspect);
GdkPixbuf* LoadFilePixbuf(const char* name, int width, int height, bool keep_aspect);
