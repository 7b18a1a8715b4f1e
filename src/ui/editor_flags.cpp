/*
 * Hands out the process-wide flags by reference, so callers' writes persist.
 */
#include "ui/editor_flags.h"

#include "system/process_state.h"

EditorFlags& editor_flags() { return process_state<EditorFlags>(); }
