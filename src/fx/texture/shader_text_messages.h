// Compiler messages about a node's GLSL text, by line within that text, for the
// text parameter that holds it (Cvar::text_messages; the shader editor marks
// those lines). A node compiles either its text as a whole stage (named
// shader_generated_path(node name)) or its text inserted into a template through
// an inline slot (named shader_inline_path of the template's path and the slot);
// either way the compiler names that file and the line within the text.
#pragma once

#include <string>
#include <vector>

#include "engine/graph/cvar.h"

struct Shader;

// The messages of the stage's compile output that name `file`, in order: each
// with the line it names and the message after "file:line: ". A null stage
// gives none.
std::vector<CvarTextMessage> shader_text_messages(const Shader* stage, const std::string& file);

// The messages from `stage` about `file` become the parameter's text messages
// (none after a clean compile). A null parameter is skipped.
void shader_text_messages_set(Cvar* text_parameter, const Shader* stage, const std::string& file);
