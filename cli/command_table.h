// SPDX-License-Identifier: GPL-3.0-or-later
// Every command of torvexa-cli, in the order the help lists them.
#pragma once

#include <memory>
#include <vector>

#include "cli/command.h"

std::vector<std::unique_ptr<Command>> CommandTable();
