// Timeline file ("sequencer.json") loader. The project holds a component with
// uuid 1000 whose parameters have uuids 5000 to 5007, so tracks in the file
// apply; the tracks are evaluated across the whole frame range, and what loads
// must save to a file that loads again.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "fuzz_nodes.h"
#include "fuzz_projects.h"
#include "fuzz_support.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/sequencer_time.h"
#include "system/data.h"

namespace {

Project* project = nullptr;
fuzz::FuzzNode* node = nullptr;

void forget_timeline() {
  sequence_test_clear();
  keyframe_tracks_test_clear();
  sequencer_time_test_clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  project = fuzz::make_current_project("fuzz");
  project->path = "projects/fuzz";
  node = new fuzz::FuzzNode(fuzz::kFuzzNodeRows[0], "keyed");
  node->uuid = 1000;
  uint64_t uuid = 5000;
  for (Cvar* cvar : {&node->amount, &node->count, &node->offset, &node->tint, &node->shape, &node->source,
                     &node->label, &node->size}) {
    cvar->uuid = uuid++;
  }
  project->components->push_back(node);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::write_asset("projects/fuzz/sequencer.json", fuzz::as_text(data, size));
  if (SequencerManager::Load("projects/fuzz/sequencer.json")) {
    for (float t : {static_cast<float>(INT_MIN), -1e6f, -1.0f, 0.0f, 0.5f, 99.5f, 1e6f, static_cast<float>(INT_MAX)}) {
      for (Cvar* cvar : {&node->amount, &node->offset, &node->tint}) {
        (void)EvaluateTrack(cvar, t);
      }
    }
    const std::string saved = dataGetFullPath("projects/fuzz/sequencer.json");
    if (SequencerManager::Save(saved)) {
      forget_timeline();
      if (!SequencerManager::Load("projects/fuzz/sequencer.json")) {
        std::fprintf(stderr, "A loaded timeline saved as a file its own loader refuses\n");
        std::abort();
      }
    }
  }
  forget_timeline();
  return 0;
}
