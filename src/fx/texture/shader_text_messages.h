// Compiler messages about a node's GLSL text, by line within that text, for the
// text parameter that holds it (Cvar::text_messages; the shader editor marks
// those lines). A node compiles either its text as a whole stage (whose lines
// the compile text calls kShaderGeneratedTextPath, whatever the node's name) or
// its text inserted into a template through an inline slot (shader_inline_path
// of the template's path and the slot); either way the compiler names that file
// and the line within the text.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "engine/graph/cvar.h"

struct Shader;

// The messages of the stage's compile output that name `file` (as the compile
// text's "#line" spells it, shader_line_name), in order: each with the line it
// names and the message after "file:line: ". A null stage gives none.
std::vector<CvarTextMessage> shader_text_messages(const Shader* stage, const std::string& file);

// The messages from `stage` about `file` become the parameter's text messages
// (none after a clean compile). A null parameter is skipped.
void shader_text_messages_set(Cvar* text_parameter, const Shader* stage, const std::string& file);

// What a node's status and log say after a build that failed: the messages of
// the given stages (null ones skipped) in order, each on lines of its own,
// empty ones left out (a stage that compiled has an empty message), no line
// break at the end. Empty when none has anything to say.
std::string shader_stage_messages(std::initializer_list<const Shader*> stages);

// "<headline>", followed by a line break and the stages' messages when they
// have any (shader_stage_messages): a node's status after a failed build.
std::string shader_failure_status(const std::string& headline, std::initializer_list<const Shader*> stages);
