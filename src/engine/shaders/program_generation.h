// The generation of the shader pipeline: counts the test resets of the pipeline
// (shader_pipeline_test_reset), which free every program and stage at once and start
// stage ids again. A module that keeps programs, or anything keyed by stage ids, in
// process-wide state remembers the generation it made them in; once it has moved on,
// they are gone: the module forgets them (without reading or destroying the programs)
// and makes them again. It never moves in a run of the program.
#pragma once

#include <cstdint>

uint64_t shader_pipeline_generation();
