// SPDX-License-Identifier: GPL-3.0-or-later
// The page a file write sends, and its image: the file named on the command line or the built-in
// page, placed beside the message table.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "device/flash_image.h"

// The page to write: the file `page_path`, or the built-in page when it is empty. Returns the exit
// status: EXIT_USAGE when the file cannot be read, or when it is empty (a device's page would be
// blank) unless `force`.
int LoadPage(const CommandContext& context, const std::string& page_path, bool force, std::string* page);
// The page and the message table, placed into a fresh flash image (*image). Returns the exit status
// (EXIT_USAGE when they do not fit).
int PlacePage(const CommandContext& context, const std::string& page, std::shared_ptr<const FlashImage>* image);
