// The parameter JSON form: one branch of a parameter tree with everything below
// it as one JSON object. It is the whole of "{0}/variables.json", the "variables"
// member of every component in "graph.json", and a material export "*.mat.json".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct Cvar;
struct CvarTreeNode;
struct CvarCurve;

// The branch as text in the form of the project files (system/json_output.h); ""
// when the branch is not saved.
std::string CvarTreeToJsonString(const CvarTreeNode* branch);
// The length of CvarTreeToJsonString's text, counted without making it.
std::size_t cvar_tree_text_size(const CvarTreeNode* branch);
// Calls `visit` for every parameter of the branch and below it whose value the
// text writes as numbers, in the text's order, with how many of its values are
// written (value[0] up to value[count - 1]: 1 for a float, an int, an enum or a
// bool, 2 for a vec2, 3 for a vec3, 4 for a colour). Nothing for a branch that
// is not saved.
void cvar_tree_visit_written_values(const CvarTreeNode* branch, const std::function<void(const Cvar&, int)>& visit);
// How many numbers the text writes as the value of a parameter of the type
// (CvarType): those counts; 0 for a type written otherwise or not at all.
int cvar_saved_number_count(int32_t type);
// The number the text writes for `value` (finite) of a parameter of the type:
// json_float_value's shortest form, except that the whole value of an int or
// enum parameter is written exactly (2147483520, not the shortest 2147483500,
// which reads back as the same float but is not the int the parameter holds).
double cvar_written_number(int32_t type, float value);
// The length of that number's text in the file.
std::size_t cvar_written_number_text_size(int32_t type, float value);
// Parses the text and applies it to the branch the selector chooses; returns that
// branch, or null when the text is not a valid parameter document (logged with
// `source` and the reason; nothing is applied then).
CvarTreeNode* CvarTreeFromJson(std::string_view text, int32_t selector, CvarTreeNode* branch = nullptr,
                               const std::string& source = "<text>");

// "#rrggbbaa" of a branch colour and back.
std::string cvar_color_to_text(const float rgba[4]);
void cvar_color_from_text(std::string_view text, float rgba[4]);

// Reads a parameter file (relative to the asset base path) into the global tree;
// returns the global root, or null when the file cannot be read or is malformed.
CvarTreeNode* CvarTreeLoad(const std::string& path);
// Writes the branch as a parameter file: a path containing ":\" or ":/", or
// starting with "/", is used unchanged; any other is taken under the asset base
// path. The file is replaced atomically; false when it could not be written. A
// path inside the asset folder is written as a project file is
// (project_file_write, confined to the folder); an absolute one outside it is a
// place the user named, written there (project_file_export_json).
bool CvarTreeSave(const CvarTreeNode* branch, const std::string& path);
