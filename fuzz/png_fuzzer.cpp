// PNG reader, from memory through the data-file layer as the texture loader
// reads files. A loaded image must hold the pixels its size says.
//
// Every chunk carries a CRC that the reader checks before it looks at the
// chunk, and a mutated byte almost never leaves it right: without help the
// fuzzer never gets past the first chunk. So the target rewrites the CRC of
// every whole chunk of the input before the reader sees it (the chunk walk
// stops at the first chunk that runs past the end).
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/api/image/image_files.h"
#include "fuzz_support.h"
#include "system/data.h"

namespace {

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void write_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr size_t kSignatureBytes = 8;

void fix_chunk_crcs(std::vector<uint8_t>& png) {
  size_t at = kSignatureBytes;
  while (at <= png.size() && png.size() - at >= 12) {
    const uint64_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) {
      break;
    }
    const uint8_t* type_and_data = &png[at + 4];
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), type_and_data, static_cast<uInt>(length + 4));
    write_be32(&png[at + 8 + length], static_cast<uint32_t>(crc));
    at += 12 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> png(data, data + size);
  if (png.size() > kSignatureBytes) {
    fix_chunk_crcs(png);
  }
  DataFile* file = dataFileOpenMemory(png.data(), png.size());
  std::vector<std::string> messages;
  CpuImagePtr image = imgLoadTypePNG(file, messages);
  dataFileClose(file);
  if (image && (image->width == 0 || image->height == 0 || image->width > kMaxImageFileDimension ||
                image->height > kMaxImageFileDimension)) {
    std::abort();
  }
  return 0;
}
