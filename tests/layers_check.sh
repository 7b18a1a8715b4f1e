#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. The order
# is the link order of the layer libraries in the top CMakeLists.txt.
set -u
src="${1:?usage: layers_check.sh SRC_DIR}"
layers=(system system/vulkan engine/shaders engine/api engine/graph engine/scene sequencer engine/renderer fx ui shell)

layer_of() {  # the index of the layer a path under src/ belongs to
  local path="$1" best=-1 i
  for i in "${!layers[@]}"; do
    case "$path" in
      "${layers[$i]}"/*)
        # system/vulkan is its own layer: the longer prefix wins
        if [ "$best" -lt 0 ] || [ "${#layers[$i]}" -gt "${#layers[$best]}" ]; then best=$i; fi ;;
    esac
  done
  echo "$best"
}

status=0
cd "$src" || exit 2
while IFS= read -r file; do
  own=$(layer_of "$file")
  [ "$own" -ge 0 ] || continue
  while IFS= read -r inc; do
    [ -f "$inc" ] || continue
    theirs=$(layer_of "$inc")
    if [ "$theirs" -gt "$own" ]; then
      echo "upward include: src/$file (${layers[$own]}) includes $inc (${layers[$theirs]})"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
exit $status
