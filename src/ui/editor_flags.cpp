#include "ui/editor_flags.h"

EditorFlags& editor_flags() {
  static EditorFlags flags;
  return flags;
}

void editor_flags_test_reset() { editor_flags() = EditorFlags{}; }
