// SPDX-License-Identifier: GPL-3.0-or-later
// The store's schema, as the steps that take a file from one version to the next (inside the
// store's own sources; callers see only store/fleet_store.h).
#pragma once

#include <cstdint>

// PRAGMA application_id of a store: "TVXF". A database with another is another program's.
constexpr std::int32_t STORE_APPLICATION_ID = 0x54565846;

// STORE_MIGRATIONS[v] takes a file of schema v to v + 1, and sets user_version to v + 1. Run in
// one transaction with the steps after it, so a file is at one version or the next, never between.
extern const char* const STORE_MIGRATIONS[];
