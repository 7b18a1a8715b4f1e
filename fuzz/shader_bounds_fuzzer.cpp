// Bounds on a shader text (macro expansion, "#if" evaluation, struct sizes), as
// the compiler process runs them on a project's text before compiling it. Every
// input must end within the macro work bound and never crash; it runs on a
// thread with a 1 MiB stack, an eighth of the compiler process's, so a step
// that recurses on the text's nesting without a bound runs out there first.
#include <cstdlib>
#include <string>

#include "engine/shaders/shader_bounds.h"
#include "fuzz_support.h"
#include "system/subprocess.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  bool within = false;
  std::string reason;
  if (!run_with_stack(std::size_t{1} << 20, [&] { within = shader_text_within_bounds(text, &reason); })) {
    std::abort();  // no thread: nothing was checked
  }
  if (!within && reason.empty()) {
    std::abort();  // a refusal always says why
  }
  return 0;
}
