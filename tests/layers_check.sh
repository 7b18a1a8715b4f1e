#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. The order
# is the link order of the layer libraries in the top CMakeLists.txt.
# One awk pass over every file (a process per include made this the slowest test
# of the quick ring).
set -u
src="${1:?usage: layers_check.sh SRC_DIR}"
layers="system engine/api/image engine/scene/import system/vulkan engine/shaders engine/api engine/graph engine/scene sequencer engine/renderer fx ui shell"

cd "$src" || exit 2
files=$(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
[ -n "$files" ] || exit 0
# An include is checked only when it names a file under src/.
all_files=$(find . -type f | sed 's|^\./||')
# shellcheck disable=SC2086
awk -v layer_list="$layers" -v file_list="$all_files" '
  # The index of the layer a path under src/ belongs to (-1: none); a layer in a
  # sub-folder of another (system/vulkan, engine/api/image, engine/scene/import)
  # is its own: the longer prefix wins.
  function layer_of(path,    i, best) {
    best = -1
    for (i = 0; i < n_layers; i++)
      if (index(path, layer[i] "/") == 1 && (best < 0 || length(layer[i]) > length(layer[best]))) best = i
    return best
  }
  BEGIN {
    n = split(layer_list, parts, " ")
    for (i = 1; i <= n; i++) layer[i - 1] = parts[i]
    n_layers = n
    n = split(file_list, parts, "\n")
    for (i = 1; i <= n; i++) exists[parts[i]] = 1
    status = 0
  }
  FNR == 1 { own = layer_of(FILENAME) }
  own >= 0 && /^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
    inc = $0
    sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/, "", inc)
    if (index(inc, "\"") == 0) next
    inc = substr(inc, 1, index(inc, "\"") - 1)
    if (!(inc in exists)) next
    theirs = layer_of(inc)
    if (theirs > own) {
      print "upward include: src/" FILENAME " (" layer[own] ") includes " inc " (" layer[theirs] ")"
      status = 1
    }
  }
  END { exit status }
' $files
