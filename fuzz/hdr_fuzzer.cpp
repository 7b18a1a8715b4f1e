// Radiance HDR reader, from memory. A decoded image holds exactly
// width x height x 3 floats.
#include <cstdlib>

#include "engine/api/image/image_files.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RadianceHdrImage image;
  if (radiance_hdr_read(data, size, &image)) {
    const size_t expected = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
    if (image.width <= 0 || image.height <= 0 || image.rgb.size() != expected) {
      std::abort();
    }
  }
  return 0;
}
