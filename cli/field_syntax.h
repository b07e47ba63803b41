// SPDX-License-Identifier: GPL-3.0-or-later
// Configuration fields as the command line writes and reads them: FIELD=VALUE arguments and the JSON
// documents of `show --json` (which `set --from` takes back).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/config_fields.h"

// "FIELD=VALUE". On failure *error says what is wrong.
bool ParseAssignment(const std::string& text, FieldChange* change, std::string* error);
// The fields of a `show --json` document (every key optional, no others allowed).
bool ChangesFromJson(const nlohmann::ordered_json& document, std::vector<FieldChange>* changes, std::string* error);

// {"alias","ip","port","mask","gateway","mode","target_ip","target_port"}: addresses as text,
// ports as numbers, mode by name (or its number beyond the named four).
nlohmann::ordered_json ConfigJson(const ConfigBlock& block);
// A field's value as ConfigJson writes it.
nlohmann::ordered_json FieldJson(const ConfigBlock& block, ConfigField field);
