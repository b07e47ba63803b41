// SPDX-License-Identifier: GPL-3.0-or-later
// Where the running program is: both programs find what they ship beside it (resources, message
// catalogues) from there, in the build tree as well as once installed.
#pragma once

#include <string>

// Directory part of an executable's path: everything before the last '/', "/" when that is the
// first character, "." when there is none.
std::string ExecutableDirOf(const std::string& exe_path);

// Directory of the running executable, or empty when /proc/self/exe cannot be read.
std::string RunningProgramDir();
