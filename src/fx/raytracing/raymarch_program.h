// How the raymarching node turns its texts into programs: the extra-define text
// format, the two define maps, the check that keeps the user's fragment file inside
// the asset folder and the "#note rename" relabelling after a build.
//
// Define text: lines split at '\n', tokens split at ' ' (runs of spaces and empty
// lines give no token). One token defines it as "1"; two or more define the first
// as the second and ignore the rest. No other character separates, so a '\r' stays
// part of the last token of its line.
//
// Main thread only (the relabelling writes parameter labels).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/shaders/shader_types.h"

struct CvarTreeNode;

// Which of the node's two programs a define map is for.
enum class RaymarchProgramKind { Deferred, Shadowmap };

// The vertex stage of both programs.
inline constexpr const char* kRaymarchVertexPath = "shaders/materials/0texture.vsh";

// Adds the text's defines to the map in line order (a later name replaces).
// The values are pieces of the text, with its origin.
void raymarch_defines_parse(const ShaderText& text, DefineMap* map);
// The fixed pass define and "MATERIAL_PROPERTIES_BINDING", then the user's text,
// then "RAYMARCH_OUTPUT_DEPTH" = "1" when `output_depth` (which no user line can
// take back).
DefineMap raymarch_program_defines(RaymarchProgramKind kind, const ShaderText& user_text, bool output_depth);

// For each note "rename <parameter> <label words>" (at least three space-separated
// tokens, the first "rename"), the branch's own parameter whose name matches the
// second token regardless of letter case takes the note's text from the third token
// to its end as label. Other notes, and names the branch lacks, change nothing.
void raymarch_apply_rename_notes(CvarTreeNode* branch, const std::vector<std::string>& notes);
