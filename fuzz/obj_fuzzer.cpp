// OBJ import through the model import entry point the resource loader uses. The
// input is split into "models/fuzz.obj" and the material library
// "models/fuzz.mtl" it may name.
#include <string>
#include <vector>

#include "engine/scene/import/model_import.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  fuzz::write_asset("models/fuzz.obj", parts[0]);
  fuzz::write_asset("models/fuzz.mtl", parts.size() > 1 ? parts[1] : std::string_view());
  (void)model_import_file("models/fuzz.obj");
  return 0;
}
