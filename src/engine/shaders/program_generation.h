// The generation of the shader pipeline: counts the releases of the programs'
// process state (a test fixture's reset), which free every program and stage at
// once and start stage ids again. A module that keeps programs, or anything keyed by stage ids, in
// process-wide state remembers the generation it made them in; once it has moved on,
// they are gone: the module forgets them (without reading or destroying the programs)
// and makes them again. It never moves in a run of the program.
#pragma once

#include <cstdint>

uint64_t shader_pipeline_generation();
// Moves the generation on: the programs' and the stages' process states call it
// as they go.
void shader_pipeline_generation_advance();
