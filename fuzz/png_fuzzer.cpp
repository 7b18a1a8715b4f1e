// PNG reader, from memory through the data-file layer as the texture loader
// reads files. A loaded image must hold the pixels its size says.
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api/image_files.h"
#include "fuzz_support.h"
#include "system/data.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DataFile* file = dataFileOpenMemory(data, size);
  std::vector<std::string> messages;
  CpuImagePtr image = imgLoadTypePNG(file, messages);
  dataFileClose(file);
  if (image && (image->width == 0 || image->height == 0 || image->width > kMaxImageFileDimension ||
                image->height > kMaxImageFileDimension)) {
    std::abort();
  }
  return 0;
}
