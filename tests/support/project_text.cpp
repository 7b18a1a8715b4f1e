/*
 * Turns a plain string into the ProjectShaderText that testenv::project_text() returns.
 */
#include "support/project_text.h"

// Taken by value, so the move leaves a caller's named string intact.
ProjectShaderText project_shader_text_for_test(std::string text) { return ProjectShaderText(std::move(text)); }
