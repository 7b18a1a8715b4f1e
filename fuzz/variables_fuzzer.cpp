// Parameter file ("variables.json") loader, into the global tree. What loads
// must save to a text that loads again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (CvarTreeFromJson(fuzz::as_text(data, size), kCvarGlobalRoot, nullptr, "fuzz")) {
    const std::string saved = CvarTreeToJsonString(CvarTreeGlobalRoot());
    CvarTreeClear();
    if (!saved.empty() && !CvarTreeFromJson(saved, kCvarGlobalRoot, nullptr, "fuzz saved")) {
      std::fprintf(stderr, "A loaded parameter tree saved as a text its own loader refuses:\n%s\n", saved.c_str());
      std::abort();
    }
    CvarTreePruneUndeclared(CvarTreeGlobalRoot());
  }
  CvarTreeClear();
  return 0;
}
