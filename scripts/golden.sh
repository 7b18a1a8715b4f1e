#!/usr/bin/env bash
# The golden-image tests of the bundled production and its fixture
# (tests/golden/): renders them as a recording run does, at 160 x 90 on the
# software driver, and compares with tests/golden/reference/*.png.
#
#   bash scripts/golden.sh            run the comparison
#   bash scripts/golden.sh --update   render and write the pictures as the new
#                                     references (after a change to the production,
#                                     the generator or the renderer); look at every
#                                     changed PNG before committing it
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
KESTRUNE_TARGETS="test_golden builtin_assets" bash scripts/build.sh
export KESTRUNE_SOFTWARE_GPU=1
source scripts/gpu_env.sh
filter='GoldenImages.*:ProductionFiles.*:GoldenCompare.*'
if [ "${1:-}" = "--update" ]; then
  # Only the renders that produce references; the byte-for-byte run compares two of its own.
  filter='GoldenImages.TheProductionMatchesItsReferences:GoldenImages.TheSpotLightFixtureMatchesItsReferences:GoldenImages.ThePostEffectFixtureMatchesItsReferences:GoldenImages.TheTextureGeneratorFixtureMatchesItsReferences:GoldenImages.TheValueAndMergeFixtureMatchesItsReferences:GoldenImages.TheRaymarchFixtureMatchesItsReferences:GoldenImages.TheRaytraceFixtureMatchesItsReferences:GoldenImages.TheVoxelFixtureShowsVoxelLightAndFog'
  export KESTRUNE_GOLDEN_UPDATE=1
fi
mkdir -p build/testrun
cd build/testrun
../tests/test_golden --gtest_filter="$filter"
cd "$here"
if [ "${1:-}" = "--update" ]; then
  echo "golden: references written; review them:"
  git status --short -- tests/golden/reference || true
fi
