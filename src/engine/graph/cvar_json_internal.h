// The parameter JSON form on parsed documents, for the loaders of this module
// (the graph file applies each component's "variables" without re-parsing them).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct CvarTreeNode;

// Parses JSON text (nesting limited, see system/json_input.h); on failure returns
// false with the parser's message.
bool json_parse_checked(std::string_view text, nlohmann::json* out, std::string* message);
// A checked JSON number as a float, clamped to float range with a warning naming
// `what`: a value that loads as infinity would save as null and refuse the file.
float json_float(const nlohmann::json& number, const char* what);

// Checks a branch object (and everything below it) against the parameter JSON
// form: required members present, members of the right JSON types. On failure,
// `error` names the member and where it is.
bool cvar_json_validate(const nlohmann::json& branch, std::string* error, const std::string& where = "");
// Applies a checked branch object to the branch chosen by the selector.
CvarTreeNode* cvar_tree_apply_json(const nlohmann::json& branch, int32_t selector, CvarTreeNode* target);
// The branch as a JSON object; a null JSON value when the branch is not saved.
nlohmann::json cvar_tree_to_json(const CvarTreeNode* branch);
