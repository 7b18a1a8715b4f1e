#!/usr/bin/env bash
# Rebuilds the production generator (tools/gen_production) and rewrites the
# bundled production with it: assets/projects/<name>/{graph,resources,sequencer,
# variables}.json for every project of the default list and the models file
# assets/models/production/shapes.gltf, and the golden-image tests' fixture
# projects tests/golden/projects/fixture_spot/, fixture_post/, fixture_texgen/
# (each texture generator on a block of its own), fixture_raymarch/ (a
# raymarched sphere among meshes), fixture_raytrace/ (a block's raytraced
# reflection in a mirror floor), fixture_values/ (one block's texture a
# merge keyed by a value node) and fixture_voxel/ (voxel light and fog from a
# glowing wall). The generator builds the
# graphs through the program's own node classes and writes them with the
# program's own savers;
# its output is deterministic, so an unchanged generator rewrites the same bytes.
# Review the result (git diff, and scripts/golden.sh --update for the pictures)
# before committing it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
KESTRUNE_TARGETS="gen_production builtin_assets" bash scripts/build.sh
export KESTRUNE_SOFTWARE_GPU=1
source scripts/gpu_env.sh
./build/tools/gen_production "$here/assets/" "$here/tests/golden/projects"
git status --short -- assets/projects assets/models tests/golden/projects || true
