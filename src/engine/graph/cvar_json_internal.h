// The parameter JSON form on parsed documents, for the loaders of this module
// (the graph file applies each component's "variables" without re-parsing them).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "system/json_unknown_members.h"
#include "system/json_output.h"
#include "system/log_lines.h"

struct CvarTreeNode;

// Parses JSON text (nesting limited, see system/json_input.h); on failure returns
// false with the parser's message.
bool json_parse_checked(std::string_view text, nlohmann::json* out, std::string* message);
// A checked JSON number as a float, clamped to float range with a warning naming
// `what`: what a load stores is finite, as everything the program stores is.
// The warning is one of `clamped`'s lines when a load counts them. A null where
// the number belongs (an earlier build wrote an infinity or NaN so) is
// `fallback`, the value's default, counted in `*nulls` for the load to say once.
float json_float(const nlohmann::json& number, const char* what, LogLineCount* clamped = nullptr, float fallback = 0.0f,
                 std::size_t* nulls = nullptr);

// Checks a branch object (and everything below it) against the parameter JSON
// form: required members present, members of the right JSON types (a number may
// be null, as an earlier build wrote an infinity or NaN). On failure,
// `error` names the member and where it is, after `where()` (the caller's place,
// asked for only then: the check makes no text for what it finds right).
bool cvar_json_validate(const nlohmann::json& branch, std::string* error,
                        const std::function<std::string()>& where = nullptr);

// The warnings an apply writes per entry, counted past their first lines: one
// set per load, handed to each of its applies (a graph applies one per node).
struct CvarApplyLines {
  LogLineCount mismatched{"Loaded parameters of another type than their parameter's", LogLevel::kWarning};
  LogLineCount clamped{"Numbers outside float range", LogLevel::kWarning};
  // Nulls where numbers belong, each taken as its value's default; the load
  // says the count once (json_null_numbers_said).
  std::size_t nulls = 0;
  // Entries that name a parameter an earlier entry of their branch named (the
  // later value replaces the earlier one, and the saves write the name once),
  // and numbers of int and enum parameters that the parameter cannot hold as
  // written (past the int range, past what a float holds exactly, or not whole
  // where the load makes the parameter): each kind is said once per load with
  // its count and the first of them, made only for the first
  // (cvar_apply_lines_said).
  std::size_t repeated = 0;
  std::string first_repeated;
  std::size_t inexact_ints = 0;
  std::string first_inexact_int;
};
// Says the repeated entries and the inexact numbers an apply (or a load's
// applies) counted, each kind in one line naming the file; nothing for none.
void cvar_apply_lines_said(const CvarApplyLines& lines, const std::string& file);
// Applies a checked branch object to the branch chosen by the selector. Without
// `lines` the apply counts its own. `stopped`, when given, says whether the apply
// stopped on request (system/load_stop.h) before its last entry.
CvarTreeNode* cvar_tree_apply_json(const nlohmann::json& branch, int32_t selector, CvarTreeNode* target,
                                   CvarApplyLines* lines = nullptr, bool* stopped = nullptr);
// The branch as a JSON object; a null JSON value when the branch is not saved.
nlohmann::json cvar_tree_to_json(const CvarTreeNode* branch);
// Puts the branch's object (a saved branch) where `at` says, over as many calls
// of a maker as it takes, with the text cvar_tree_to_json's object has: its
// branches, parameters, curve keys and texts in pieces (system/json_output.h).
// The branch is walked by place at each call (its children and parameters by
// index), never through a pointer kept from an earlier one. The "value" member
// of a parameter the frames write (Cvar::frame_written) is noted in the writer
// (JsonPiecesWriter::note_since). False when the call stopped, or the walk
// broke, inside it.
bool cvar_tree_put_pieces(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at,
                          const CvarTreeNode* branch);

// Counts the members of a checked branch object and of everything below it
// (its branches, their entries, the entries' values, a curve's keys, a
// texture's remap) that the parameter JSON form does not hold: the next save of
// the tree leaves them out. For the first one, `around()` names what holds the
// object, said after the branch or parameter it was in ("of the node <n>
// (Light)"; "" for a parameter file). Costs in proportion to the object, and
// makes no text but the first one's.
void cvar_json_unknown_members(const nlohmann::json& branch, JsonUnknownMembers* found,
                               const std::function<std::string()>& around);

// What the tree's next save leaves out of a branch object that was applied to
// it (cvar_tree_apply_json, with the same target): the object's branches that
// the tree does not save (none of that name, or one not saved; all of what
// such a branch holds goes with it) and its parameters that the tree does not
// write (none of that name, or one shown only), each with the entries of a name
// already met in its branch (the apply merged them into the first). `first` is
// the path of the first one left out, from the object's root ("materials/Material 1").
// Costs in proportion to the object and the tree branches it names.
struct CvarNotKept {
  std::size_t branches = 0;
  std::size_t parameters = 0;
  std::string first;
};
CvarNotKept cvar_tree_json_not_kept(const nlohmann::json& branch, const CvarTreeNode* target);
