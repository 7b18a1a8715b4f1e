#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. The order
# is the link order of the layer libraries in the top CMakeLists.txt.
# Also fails when a node family the others build on includes a header of another
# family (fx/scene: the scene player reaches the voxelizer and the raytracer
# through the renderer's types, not their node classes).
# One awk pass over every file (a process per include made this the slowest test
# of the quick ring).
set -u
src="${1:?usage: layers_check.sh SRC_DIR}"
layers="system engine/api/image engine/scene/import system/vulkan engine/shaders engine/api engine/graph engine/scene sequencer engine/renderer fx ui shell"
families_alone="fx/scene"

cd "$src" || exit 2
files=$(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
[ -n "$files" ] || exit 0
# An include is checked only when it names a file under src/.
all_files=$(find . -type f | sed 's|^\./||')
# shellcheck disable=SC2086
awk -v layer_list="$layers" -v alone_list="$families_alone" -v file_list="$all_files" '
  # The index of the layer a path under src/ belongs to (-1: none); a layer in a
  # sub-folder of another (system/vulkan, engine/api/image, engine/scene/import)
  # is its own: the longer prefix wins.
  function layer_of(path,    i, best) {
    best = -1
    for (i = 0; i < n_layers; i++)
      if (index(path, layer[i] "/") == 1 && (best < 0 || length(layer[i]) > length(layer[best]))) best = i
    return best
  }
  # The family folder ("fx/<name>") a path lies in, or "" outside fx/<name>/.
  function family_of(path,    rest) {
    if (index(path, "fx/") != 1) return ""
    rest = substr(path, 4)
    if (index(rest, "/") == 0) return ""
    return "fx/" substr(rest, 1, index(rest, "/") - 1)
  }
  BEGIN {
    n = split(layer_list, parts, " ")
    for (i = 1; i <= n; i++) layer[i - 1] = parts[i]
    n_layers = n
    n = split(alone_list, parts, " ")
    for (i = 1; i <= n; i++) alone[parts[i]] = 1
    n = split(file_list, parts, "\n")
    for (i = 1; i <= n; i++) exists[parts[i]] = 1
    status = 0
  }
  FNR == 1 {
    own = layer_of(FILENAME)
    own_family = family_of(FILENAME)
  }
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
    their_family = family_of(inc)
    if ((own_family in alone) && their_family != "" && their_family != own_family) {
      print "family include: src/" FILENAME " (" own_family ") includes " inc " (" their_family ")"
      status = 1
    }
  }
  END { exit status }
' $files
