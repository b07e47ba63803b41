// SPDX-License-Identifier: GPL-3.0-or-later
// What the forms of the window start from, and the work modes as their boxes list them: the main
// window's configuration form and the batch window's choices show the same, from here.
#pragma once

#include "config/config_block.h"
#include "config/config_fields.h"

// The work modes by the names the boxes list: item i is mode i.
constexpr const char* WORK_MODE_ITEMS[NAMED_MODES] = {"TCP 服务器", "TCP 客户端", "HTTP 服务器", "HTTP 客户端"};

// The form's fields before any device's configuration is shown.
ConfigFormValues DefaultFormValues();
constexpr const char* DEFAULT_URI = "/api/ReadIdCard";
constexpr const char* DEFAULT_PAGE_FILE = "index.html";
