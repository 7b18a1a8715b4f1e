// The scene player's deferred passes: one row per pass, in the order a frame runs
// them (deferred_sequence.h), with the frame's requests placed between them. A
// function row names its pass kind, the function that makes the pass's programs
// and the function that runs it on the frame the player's sequence was built
// with; the owner handed to it is the scene player whose sequence runs. A new
// pass is one row here and a file of its own that holds those two functions.
//
// Main thread only; the table is constant.
#pragma once

#include <span>

#include "engine/renderer/deferred_sequence.h"

std::span<const DeferredPassRow> scene_pass_table();

// Makes the programs of every pass of the table that has its own, once per
// device and only once the shared deferred targets exist (before, nothing).
void scene_passes_make_programs();
