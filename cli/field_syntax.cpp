// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/field_syntax.h"

#include "cli/cli_words.h"
#include "cli/translation.h"

bool ParseAssignment(const std::string& text, FieldChange* change, std::string* error) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *error = Formatted(_("\"%s\": expected FIELD=VALUE"), text.c_str());
    return false;
  }
  ConfigField field;
  const std::string name = text.substr(0, equals);
  if (!FieldFromName(name, &field)) {
    *error = Formatted(_("unknown field \"%s\" (fields: alias, ip, port, mask, gateway, mode, target-ip, target-port)"),
                       name.c_str());
    return false;
  }
  FieldProblem problem;
  if (!ParseFieldValue(field, text.substr(equals + 1), change, &problem)) {
    *error = FieldProblemText(problem);
    return false;
  }
  return true;
}

bool ChangesFromJson(const nlohmann::ordered_json& document, std::vector<FieldChange>* changes, std::string* error) {
  if (!document.is_object()) {
    *error = _("expected a JSON object like the one `show --json` prints");
    return false;
  }
  for (const auto& item : document.items()) {
    ConfigField field;
    if (!FieldFromName(item.key(), &field)) {
      *error = Formatted(_("unknown field \"%s\""), item.key().c_str());
      return false;
    }
    std::string text;
    const nlohmann::ordered_json& value = item.value();
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_unsigned() || value.is_number_integer()) {
      text = value.dump();
    } else {
      // TRANSLATORS: a field of the document, and the JSON value it holds.
      *error = Formatted(_("%s: expected a text or a number, not %s"), item.key().c_str(), value.dump().c_str());
      return false;
    }
    FieldChange change;
    FieldProblem problem;
    if (!ParseFieldValue(field, text, &change, &problem)) {
      *error = FieldProblemText(problem);
      return false;
    }
    changes->push_back(change);
  }
  return true;
}

nlohmann::ordered_json FieldJson(const ConfigBlock& block, ConfigField field) {
  switch (field) {
    case ConfigField::PORT:
    case ConfigField::TARGET_PORT:
      return FieldPort(block, field);
    case ConfigField::MODE:
      if (block.work_mode < NAMED_MODES) return ModeText(block.work_mode);
      // Returned as a number, so mode 7 is written as 7 and not as the string "7".
      return block.work_mode;
    default:
      return FieldText(block, field);
  }
}

nlohmann::ordered_json ConfigJson(const ConfigBlock& block) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the keys follow CONFIG_FIELDS; plain json would sort
  // them by name.
  for (ConfigField field : CONFIG_FIELDS) document[FieldKey(field)] = FieldJson(block, field);
  return document;
}
