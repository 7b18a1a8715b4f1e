/*
 * Checks the PNG writer from the bottom up: its fixed Huffman codes, the two checksums, the row
 * filters, the deflate streams, then whole files and refusals. Expected results come from zlib,
 * from libpng, or from bit counts worked out by the helpers, so the writer is rarely compared only
 * with itself. make_picture turns a pixel function into the bottom-up RGBA that saveImagePNG takes
 * and the top-down RGB that png_encode_rgb takes and the file must decode to. A shared switch
 * forces the scalar paths; tests that set it do so through ScopedScalar, and the fixture clears it
 * again after each of its tests.
 */
#include "engine/api/image/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "system/cpu_features.h"
#include "system/log.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers.

// Runs the body once with the vector paths (when the processor has them) and
// once with the scalar paths forced.
struct PathMode {
  const char* name;
  bool force_scalar;
};
// With the switch off the writer uses whatever the processor offers, so on a machine without the
// vector instructions both entries run the same scalar code.
constexpr std::array<PathMode, 2> kPathModes = {{{"vector", false}, {"scalar", true}}};

// Forces the scalar paths for the life of the object. The destructor turns the switch off and does
// not restore an earlier value, so an inner scope would end the forcing of an outer one; keep
// these scopes unnested.
class ScopedScalar {
 public:
  explicit ScopedScalar(bool on) { cpu_features_test_force_scalar(on); }
  ~ScopedScalar() { cpu_features_test_force_scalar(false); }
};

// The C++ standard fixes the output of mt19937, so a given seed yields the same bytes on all
// platforms and a failure can be repeated. Each byte is the top eight bits of one 32-bit draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    b = static_cast<uint8_t>(rng() >> 24);
  }
  return v;
}

// Each byte is widened to uint32_t before its shift: a plain uint8_t would be promoted to int, and
// 0x89 << 24 does not fit a signed 32-bit int.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One chunk as it lies in the file: 4 bytes of length, 4 of type, the data, then 4 of CRC. The
// data therefore starts at offset + 8.
struct Chunk {
  std::string type;
  size_t offset = 0;  // of the length field
  std::vector<uint8_t> data;
};

// Splits a PNG file into chunks, checking every chunk CRC with zlib.
std::vector<Chunk> parse_chunks(const std::vector<uint8_t>& file) {
  std::vector<Chunk> chunks;
  static const uint8_t kSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_GE(file.size(), 8u);
  if (file.size() < 8) {
    return chunks;
  }
  EXPECT_EQ(0, std::memcmp(file.data(), kSig, 8));
  size_t pos = 8;
  // The 12 bytes are the length, type and CRC fields, the size of a chunk without data. Fewer
  // bytes left over end the loop and are reported by the position check after it.
  while (pos + 12 <= file.size()) {
    const uint32_t len = be32(&file[pos]);
    // The length comes from the file, so it is checked before the data is copied; a wrong length
    // would otherwise read past the buffer.
    if (pos + 12 + len > file.size()) {
      ADD_FAILURE() << "chunk at " << pos << " runs past the end";
      break;
    }
    Chunk c;
    c.offset = pos;
    c.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    c.data.assign(file.begin() + pos + 8, file.begin() + pos + 8 + len);
    const uint32_t stored_crc = be32(&file[pos + 8 + len]);
    // A PNG chunk CRC covers the type and the data but not the length field, hence the start at
    // pos + 4 and the 4 + len bytes.
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, &file[pos + 4], 4 + len));
    EXPECT_EQ(stored_crc, crc) << "CRC of chunk " << c.type;
    pos += 12 + len;
    chunks.push_back(std::move(c));
  }
  EXPECT_EQ(pos, file.size()) << "trailing bytes after the last chunk";
  return chunks;
}

// Decodes with libpng into top-down RGB.
bool decode_png(const std::vector<uint8_t>& file, uint32_t& width, uint32_t& height,
                std::vector<uint8_t>& rgb) {
  png_image image;
  // libpng's simplified API wants the structure cleared and its version set before the first call;
  // it rejects an image whose version does not match.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    ADD_FAILURE() << "libpng: " << image.message;
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  // The buffer can be sized only after the header has been read and the format chosen, as
  // PNG_IMAGE_SIZE is computed from both. The stride of 0 passed below means tightly packed rows,
  // top row first.
  rgb.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng: " << image.message;
    png_image_free(&image);
    return false;
  }
  width = image.width;
  height = image.height;
  return true;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  const std::string s = testenv::read_text_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Deflate block type of a file's zlib stream: 0 stored, 2 dynamic.
int first_block_type(const std::vector<uint8_t>& file) { return (file.at(60) >> 1) & 3; }

// Inflates a complete zlib stream, whose Adler-32 zlib checks too. The spare byte lets a stream
// that is one byte too long show up as a wrong size; a longer one makes uncompress fail. A failure
// returns an empty vector after the expectation has been reported.
std::vector<uint8_t> inflate_all(const uint8_t* stream, size_t length, size_t expected_size) {
  std::vector<uint8_t> out(expected_size + 1);
  uLongf out_len = out.size();
  const int rc = ::uncompress(out.data(), &out_len, stream, length);
  EXPECT_EQ(rc, Z_OK) << "zlib rejected the stream";
  out.resize(rc == Z_OK ? out_len : 0);
  return out;
}

// RFC 1951 length symbols.
constexpr std::array<int, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                             15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Returns the index of the largest base not above len; the deflate symbol is 257 plus that index.
// Length 255 gives index 27 (base 227), so symbol 284. len must be at least 3, or the search would
// run below index 0.
int length_symbol(int len) {
  int i = 28;
  while (kLengthBase[i] > len) {
    --i;
  }
  return i;
}

// Bits of one match of `len` bytes at distance 3 under the writer's codes.
int match_bits(int len) {
  const PngRleCodes& c = png_rle_codes();
  const int i = length_symbol(len);
  return c.literal_length[257 + i].length + kLengthExtra[i] + c.distance[2].length;
}

int literal_bits(uint8_t b) { return png_rle_codes().literal_length[b].length; }

// Bottom-up RGBA input plus the top-down RGB the file must decode to.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;    // bottom-up, as the GPU read-back gives it
  std::vector<uint8_t> rgb_td;  // top-down RGB, what the file must hold
};

using PixelFn = std::function<void(uint32_t x, uint32_t y_top, uint8_t* rgb)>;

// Calls fn once per pixel, from the top row down, and stores the result twice. With h = 3, picture
// row 0 lands in rgba row 2 and row 2 in rgba row 0. The size_t casts keep the index products from
// wrapping at 32 bits.
Picture make_picture(uint32_t w, uint32_t h, const PixelFn& fn) {
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.resize(size_t{w} * h * 4);
  p.rgb_td.resize(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* t = &p.rgb_td[(size_t{y} * w + x) * 3];
      fn(x, y, t);
      uint8_t* s = &p.rgba[(size_t{h - 1 - y} * w + x) * 4];
      s[0] = t[0];
      s[1] = t[1];
      s[2] = t[2];
      // The alpha changes from pixel to pixel, 1 at (0, 0) and 8 at (1, 0), so a writer that let
      // it slip into the colour bytes would produce differing pixels.
      s[3] = static_cast<uint8_t>(x * 7 + y * 13 + 1);  // alpha that must vanish
    }
  }
  return p;
}

// Writes the log into a fresh folder for the test so its lines can be read back.
class PngWriterTest : public testenv::LogFolderTest {
 protected:
  // Runs after each test of the fixture, so the forced scalar mode cannot carry over into the next
  // one.
  void TearDown() override { cpu_features_test_force_scalar(false); }
};

// ---------------------------------------------------------------------------
// The fixed Huffman codes.

TEST(PngRleCodes, DeclaresTheDocumentedLengths) {
  const PngRleCodes& c = png_rle_codes();
  struct Case {
    int symbol;
    int bits;
  };
  // One sample from each group the bit counts below rely on: the zero byte, a high literal, end of
  // block (256), and the length symbols for 3 bytes (257) and for 227 to 257 bytes (284).
  const Case literal_cases[] = {{0, 2}, {255, 4}, {256, 12}, {257, 6}, {284, 6}};
  for (const Case& k : literal_cases) {
    EXPECT_EQ(c.literal_length[k.symbol].length, k.bits) << "literal/length symbol " << k.symbol;
  }
  // Symbol 2 is the one-pixel distance that runs use. Symbol 3 gives the code its second one-bit
  // entry: 1/2 + 1/2 = 1, so the distance code is complete as well.
  for (int d = 0; d < 30; ++d) {
    EXPECT_EQ(c.distance[d].length, (d == 2 || d == 3) ? 1 : 0) << "distance symbol " << d;
  }
}

TEST(PngRleCodes, AreCompleteCanonicalPrefixCodes) {
  const PngRleCodes& c = png_rle_codes();
  // Every literal has a code and the literal/length code is complete (Kraft sum 1).
  uint64_t kraft = 0;
  for (int s = 0; s < 286; ++s) {
    // Symbols 0 to 255 are the literals and 256 ends the block. Any byte may turn up in a filtered
    // row, so none of them may lack a code; length symbols may.
    if (s < 257) {
      EXPECT_GT(c.literal_length[s].length, 0) << "symbol " << s;
    }
    if (c.literal_length[s].length) {
      // Sums 2^-length in units of 2^-15, 15 bits being the longest code deflate allows. A 2-bit
      // code adds 8192 and a 12-bit code adds 8; a complete code reaches exactly 32768. More would
      // be ambiguous, less would leave bit patterns without a meaning.
      kraft += uint64_t{1} << (15 - c.literal_length[s].length);
    }
  }
  EXPECT_EQ(kraft, uint64_t{1} << 15);
  // Canonical order: among equal lengths codes rise with the symbol, and a
  // shorter code is never a prefix of a longer one.
  for (int a = 0; a < 286; ++a) {
    for (int b = a + 1; b < 286; ++b) {
      const auto& ca = c.literal_length[a];
      const auto& cb = c.literal_length[b];
      if (!ca.length || !cb.length) {
        continue;
      }
      if (ca.length == cb.length) {
        EXPECT_LT(ca.code, cb.code) << a << " vs " << b;
      }
      const auto& s = ca.length <= cb.length ? ca : cb;
      const auto& l = ca.length <= cb.length ? cb : ca;
      // Cuts the longer code down to the length of the shorter one, so a 4-bit code is compared by
      // its top two bits with a 2-bit code. This needs the codes held most significant bit first.
      // For equal lengths the shift is 0 and the check means that the codes differ.
      EXPECT_NE(l.code >> (l.length - s.length), s.code) << a << " and " << b << " share a prefix";
    }
  }
  EXPECT_NE(c.distance[2].code, c.distance[3].code);
}

TEST(PngRleCodes, EveryWholePixelRunHasALengthCode) {
  const PngRleCodes& c = png_rle_codes();
  // Runs consist of whole 3-byte pixels and stop at 255 bytes. The 258-byte length is also a
  // multiple of 3 but lies beyond that limit, so symbol 285 is not required here.
  for (int len = 3; len <= 255; len += 3) {
    EXPECT_GT(c.literal_length[257 + length_symbol(len)].length, 0) << "run of " << len;
  }
}

// ---------------------------------------------------------------------------
// Checksums.

TEST(PngChecksums, MatchZlibOnVectorAndScalarPaths) {
  // The short lengths sit on and beside 16, 32 and 64 bytes, where block loops hand over to their
  // tails. 5552 is zlib's limit for the bytes Adler-32 can add up before its sums must be reduced
  // to stay within 32 bits.
  const size_t lengths[] = {0,    1,    2,    3,    4,     7,         15,
                            16,   17,   31,   32,   33,    63,        64,
                            65,   255,  4096 + 3,   5552,  5552 * 16, 5552 * 16 + 17,
                            100000, (size_t{1} << 20) + 5};
  // The longest length plus 16 spare bytes, so that reading from offset 3 stays inside the
  // buffers. Raise it together with the longest entry above.
  const size_t max_len = (size_t{1} << 20) + 5 + 16;
  const std::vector<uint8_t> noise = random_bytes(max_len, 1234);
  const std::vector<uint8_t> ones(max_len, 0xFF);  // largest sums for Adler-32
  struct Data {
    const char* name;
    const std::vector<uint8_t>* bytes;
  };
  const Data datas[] = {{"noise", &noise}, {"0xFF", &ones}};

  for (const PathMode& mode : kPathModes) {
    ScopedScalar scalar(mode.force_scalar);
    for (const Data& d : datas) {
      for (size_t len : lengths) {
        for (size_t misalign : {size_t{0}, size_t{3}}) {
          SCOPED_TRACE(::testing::Message() << mode.name << " " << d.name << " len " << len
                                            << " offset " << misalign);
          const uint8_t* p = d.bytes->data() + misalign;
          const uint32_t want_crc = static_cast<uint32_t>(::crc32(0, p, len));
          const uint32_t want_adler = static_cast<uint32_t>(::adler32(1, p, len));
          EXPECT_EQ(crc32_update(p, len), want_crc);
          EXPECT_EQ(adler32_update(p, len), want_adler);
          // Chained in two uneven parts.
          const size_t half = len / 3;
          EXPECT_EQ(crc32_update(p + half, len - half, crc32_update(p, half)), want_crc);
          EXPECT_EQ(adler32_update(p + half, len - half, adler32_update(p, half)), want_adler);
        }
      }
    }
  }
}

TEST(PngChecksums, CpuProbeIsConsistentAcrossThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, because each thread writes its own element without a lock and
  // a reallocation would pull the storage from under them.
  std::vector<CpuFeatures> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      cpu_features_probe();
      seen[i] = cpu_features_detected();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const CpuFeatures ref = cpu_features_detected();
  for (const CpuFeatures& f : seen) {
    EXPECT_EQ(std::memcmp(&f, &ref, sizeof(f)), 0);
  }
  {
    // While the switch is on, cpu_features() must report each of these instruction sets as absent,
    // whatever was detected. The inner block ends the forcing before the checks that follow.
    ScopedScalar scalar(true);
    const CpuFeatures off = cpu_features();
    EXPECT_FALSE(off.sse || off.sse2 || off.sse3 || off.ssse3 || off.sse41 || off.pclmulqdq);
  }
  EXPECT_EQ(std::memcmp(&ref, &seen[0], sizeof(ref)), 0);
  if (!(ref.sse41 && ref.pclmulqdq)) {
    std::printf("note: this processor lacks SSE4.1/PCLMULQDQ; only scalar paths were compared\n");
  }
}

// ---------------------------------------------------------------------------
// Row filters.

TEST(PngFilterRow, VectorAndScalarGiveTheDefinedBytes) {
  // In bytes these rows are 3, 6, 15, 18, 33, 48, 63 and up. They fall just below, on and just
  // above multiples of 16, so whole blocks, tails and rows shorter than a block are all run.
  const uint32_t widths[] = {1, 2, 5, 6, 11, 16, 21, 100, 1000, 1921};
  for (uint32_t w : widths) {
    const size_t n = size_t{w} * 3;
    const std::vector<uint8_t> row = random_bytes(n, w);
    const std::vector<uint8_t> prev = random_bytes(n, w + 77);
    for (int type : {0, 2}) {
      std::vector<uint8_t> want(n + 1);
      want[0] = static_cast<uint8_t>(type);
      for (size_t i = 0; i < n; ++i) {
        // Filter 2 subtracts the byte above, modulo 256: 5 below 10 gives -5, stored as 251.
        // Filter 0 copies the row and must ignore prev. The filter type itself goes in front of
        // the bytes.
        want[i + 1] = static_cast<uint8_t>(type == 2 ? row[i] - prev[i] : row[i]);
      }
      for (const PathMode& mode : kPathModes) {
        ScopedScalar scalar(mode.force_scalar);
        // One filter byte, n data bytes and one guard byte. The guard at index n + 1 must keep its
        // 0xCD, which catches a vector store that spills over the end of the row.
        std::vector<uint8_t> got(n + 2, 0xCD);
        ASSERT_TRUE(png_filter_row(type, w, n, row.data(), prev.data(), got.data()));
        EXPECT_EQ(got[n + 1], 0xCD) << "wrote past the row";
        got.resize(n + 1);
        EXPECT_EQ(got, want) << mode.name << " width " << w << " type " << type;
      }
    }
  }
}

TEST_F(PngWriterTest, FilterRowRefusesUnknownTypesAndMismatchedLengths) {
  const std::vector<uint8_t> row(30, 9);
  struct Case {
    int type;
    uint32_t width;
    size_t bytes;
  };
  // Types 1, 3 and 4 are real PNG filters that this function does not offer. The last two cases
  // use supported types, but width 10 needs exactly 30 bytes, so 29 and 31 are refused.
  const Case cases[] = {{1, 10, 30}, {3, 10, 30}, {4, 10, 30}, {-1, 10, 30}, {2, 10, 29}, {0, 10, 31}};
  for (const Case& c : cases) {
    std::vector<uint8_t> dst(32, 0xAB);
    EXPECT_FALSE(png_filter_row(c.type, c.width, c.bytes, row.data(), row.data(), dst.data()));
    // A refusal must come before the first store: not even the filter byte may be written.
    EXPECT_EQ(dst, std::vector<uint8_t>(32, 0xAB)) << "type " << c.type;
  }
  EXPECT_NE(log_text().find("Unsupported PNG row filter"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The deflate streams.

TEST(PngDeflate, OnePixelRowIsFourLiteralsAndEndOfBlock) {
  const uint8_t row[4] = {0, 200, 17, 255};
  std::vector<uint8_t> out(256);
  const size_t n = png_deflate_rle(row, 1, 1, out.data(), out.size());
  // The header of the dynamic block does not end on a byte boundary. Its last 7 bits follow the 62
  // fixed bytes and share a byte with the first code, so they count towards the bits that are
  // rounded up. The final 4 bytes are the Adler-32.
  int bits = 7 + png_rle_codes().literal_length[256].length;
  for (uint8_t b : row) {
    bits += literal_bits(b);
  }
  EXPECT_EQ(n, 62u + (bits + 7) / 8 + 4);
  out.resize(n);
  EXPECT_EQ(inflate_all(out.data(), out.size(), 4), std::vector<uint8_t>(row, row + 4));
}

TEST(PngDeflate, RleStreamStartsWithTheFixedHeader) {
  static const uint8_t kPrefix[62] = {
      0x78, 0x01, 0xed, 0xc3, 0x03, 0xb0, 0x6e, 0x59, 0x7a, 0x80, 0xe1, 0xf7, 0xfb,
      0xd6, 0xda, 0xf8, 0x71, 0x7c, 0xad, 0xbe, 0x6d, 0x0c, 0x32, 0xc9, 0xc4, 0xb6,
      0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xc9, 0x24, 0x93, 0x99, 0x69,
      0xeb, 0xf6, 0x35, 0x8e, 0xcf, 0x8f, 0x8d, 0xb5, 0xd6, 0x97, 0x5d, 0x75, 0xaa,
      0x4e, 0x75, 0x75, 0x3a, 0xce, 0x4d, 0xd2, 0xd9, 0xa9, 0x7a};
  // A filter byte and two equal pixels, the smallest row that holds a run: the second pixel can be
  // coded as a 3-byte match at distance 3.
  const uint8_t row[7] = {0, 1, 2, 3, 1, 2, 3};
  std::vector<uint8_t> out(256);
  const size_t n = png_deflate_rle(row, 2, 1, out.data(), out.size());
  ASSERT_GT(n, 62u);
  EXPECT_EQ(0, std::memcmp(out.data(), kPrefix, 62));
  // The 7 pending header bits 0,1,1,1,1,0,0 come first after the prefix.
  EXPECT_EQ(out[62] & 0x7F, 30);
  EXPECT_EQ(inflate_all(out.data(), n, 7), std::vector<uint8_t>(row, row + 7));
}

TEST(PngDeflate, RleRefusesTooSmallCapacities) {
  // Three rows of one filter byte and 40 random pixels, 363 bytes. The first call, with ample
  // room, measures the length that the capacities below are derived from.
  const std::vector<uint8_t> rows = random_bytes(3 * (1 + 3 * 40), 5);
  std::vector<uint8_t> out(4096);
  const size_t need = png_deflate_rle(rows.data(), 40, 3, out.data(), out.size());
  ASSERT_GT(need, 62u);
  // Every store is 8 bytes wide, so the exact length plus 7 bytes always fits.
  const size_t capacities[] = {0, 1, 61, 62, 63, need / 2, need - 1};
  for (size_t cap : capacities) {
    // The buffer is 16 bytes larger than the capacity passed in, so an overrun lands in bytes the
    // test owns and can inspect. Bytes below the capacity may hold partial output after a refusal.
    std::vector<uint8_t> small(cap + 16, 0xEE);
    EXPECT_EQ(png_deflate_rle(rows.data(), 40, 3, small.data(), cap), 0u) << "capacity " << cap;
    for (size_t i = cap; i < small.size(); ++i) {
      ASSERT_EQ(small[i], 0xEE) << "wrote past capacity " << cap;
    }
  }
  EXPECT_EQ(png_deflate_rle(rows.data(), 40, 3, out.data(), need + 7), need);
}

TEST(PngDeflate, StoredStreamsInflateAndRespectCapacity) {
  const size_t lengths[] = {0, 1, 65534, 65535, 65536, 65535 * 2 + 10};
  const std::vector<uint8_t> data = random_bytes(65535 * 2 + 10, 9);
  for (size_t len : lengths) {
    // A stored block carries at most 65535 bytes, so the count rounds up: 65536 bytes need 2
    // blocks. Empty input would round to 0, yet a stream needs at least one final block.
    const size_t blocks = len == 0 ? 1 : (len + 65534) / 65535;
    // Two bytes of zlib header, 5 bytes per block for its type and its two length fields, and 4 of
    // Adler-32. For 65536 bytes that is 2 + 65536 + 10 + 4 = 65552. Unlike the run-length writer,
    // this one must succeed with exactly that capacity.
    const size_t need = 2 + len + 5 * blocks + 4;
    std::vector<uint8_t> out(need + 8, 0xEE);
    ASSERT_EQ(png_deflate_stored(data.data(), len, out.data(), need), need) << "length " << len;
    EXPECT_EQ(out[need], 0xEE);
    EXPECT_EQ(inflate_all(out.data(), need, len), std::vector<uint8_t>(data.begin(), data.begin() + len));
    for (size_t cap : {size_t{0}, size_t{1}, size_t{2}, need - 1}) {
      std::vector<uint8_t> small(cap + 8, 0xEE);
      EXPECT_EQ(png_deflate_stored(data.data(), len, small.data(), cap), 0u)
          << "length " << len << " capacity " << cap;
      for (size_t i = cap; i < small.size(); ++i) {
        ASSERT_EQ(small[i], 0xEE) << "wrote past capacity " << cap;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Whole files.

struct FileCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  PixelFn pixel;
  bool stored;  // the dynamic table cannot fit; the file must use stored blocks
};

// Pictures chosen for how they compress and for their shapes. With one filter byte per row, noise
// of 128 x 96 makes 96 * 385 = 36960 bytes and fits one stored block, while 300 x 100 makes 90100
// and needs two. The wide picture has more columns than 16 bits can count.
std::vector<FileCase> file_cases() {
  // Mixes the coordinates into scattered bits without any state, so the picture is the same on
  // each call and does not depend on the order in which pixels are visited.
  auto noise = [](uint32_t x, uint32_t y, uint8_t* p) {
    uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u);
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    h *= 0x297A2D39u;
    h ^= h >> 16;
    p[0] = static_cast<uint8_t>(h);
    p[1] = static_cast<uint8_t>(h >> 8);
    p[2] = static_cast<uint8_t>(h >> 16);
  };
  return {
      // A lone pixel: the table's 62-byte header cannot pay off; stored.
      {"one_pixel", 1, 1, [](uint32_t, uint32_t, uint8_t* p) { p[0] = 12; p[1] = 250; p[2] = 99; }, true},
      {"solid", 200, 50, [](uint32_t, uint32_t, uint8_t* p) { p[0] = 10; p[1] = 20; p[2] = 30; }, false},
      {"gradient", 300, 200,
       [](uint32_t x, uint32_t y, uint8_t* p) {
         p[0] = static_cast<uint8_t>(x * 255 / 299);
         p[1] = static_cast<uint8_t>(y * 255 / 199);
         p[2] = static_cast<uint8_t>((x + y) / 2);
       },
       false},
      {"bands", 97, 61,
       [](uint32_t x, uint32_t y, uint8_t* p) {
         p[0] = static_cast<uint8_t>((x / 30) * 60);
         p[1] = static_cast<uint8_t>((y / 7) * 20);
         p[2] = 128;
       },
       false},
      {"noise", 128, 96, noise, true},
      {"noise_multi_block", 300, 100, noise, true},
      {"wide", 70001, 3,
       [](uint32_t x, uint32_t y, uint8_t* p) {
         p[0] = static_cast<uint8_t>(x / 300);
         p[1] = static_cast<uint8_t>(y * 40);
         p[2] = static_cast<uint8_t>(x / 1000);
       },
       false},
      {"tall_column", 1, 400,
       [](uint32_t, uint32_t y, uint8_t* p) { p[0] = static_cast<uint8_t>(y); p[1] = 3; p[2] = 200; }, false},
  };
}

TEST_F(PngWriterTest, SavedFilesDecodeToTheInputPixels) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.name);
    const Picture pic = make_picture(c.width, c.height, c.pixel);
    const std::filesystem::path path = dir_.path() / (std::string(c.name) + ".png");
    ASSERT_TRUE(saveImagePNG(path.string(), pic.rgba.data(), c.width, c.height));
    const std::vector<uint8_t> file = read_file(path);

    // Layout: IHDR, the private chunk, one IDAT, IEND; IHDR holds the full size.
    const std::vector<Chunk> chunks = parse_chunks(file);
    // Four chunks also means that the image data sits in one IDAT. The 8-byte signature and the 25
    // bytes of IHDR put the second chunk at 33; its 12 + 5 bytes put IDAT at 50. first_block_type
    // depends on these offsets.
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "fdEC");
    EXPECT_EQ(chunks[2].type, "IDAT");
    EXPECT_EQ(chunks[3].type, "IEND");
    EXPECT_EQ(chunks[1].offset, 33u);
    EXPECT_EQ(chunks[2].offset, 50u);
    ASSERT_EQ(chunks[0].data.size(), 13u);
    EXPECT_EQ(be32(&chunks[0].data[0]), c.width);
    EXPECT_EQ(be32(&chunks[0].data[4]), c.height);
    // The rest of IHDR: 8 bits per sample, colour type 2 (RGB without alpha), then compression,
    // filter and interlace methods, all 0.
    EXPECT_EQ(std::vector<uint8_t>(chunks[0].data.begin() + 8, chunks[0].data.end()),
              (std::vector<uint8_t>{8, 2, 0, 0, 0}));
    EXPECT_EQ(chunks[1].data, (std::vector<uint8_t>{0x52, 0x24, 0x93, 0xE3, 0x00}));
    // The CRC field of the private chunk: 33 + 8 bytes of length and type + 5 of data = 46.
    // parse_chunks has already checked it with zlib; this also pins the value.
    EXPECT_EQ(be32(&file[46]), 0xE5AB6299u);
    EXPECT_EQ(first_block_type(file), c.stored ? 0 : 2);

    uint32_t w = 0;
    uint32_t h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(decode_png(file, w, h, rgb));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    ASSERT_EQ(rgb.size(), pic.rgb_td.size());
    EXPECT_TRUE(rgb == pic.rgb_td) << "decoded pixels differ";
    // The first row of the file is the last row in memory, without alpha.
    const uint8_t* bottom = &pic.rgba[size_t{c.height - 1} * c.width * 4];
    // Samples at most seven pixels across the row: width 200 steps by 29 and visits x = 0 to 174.
    // The added 1 keeps the step above zero for widths under 7.
    for (uint32_t x = 0; x < c.width; x += 1 + c.width / 7) {
      EXPECT_EQ(0, std::memcmp(&rgb[size_t{x} * 3], bottom + size_t{x} * 4, 3)) << "x " << x;
    }
  }
  EXPECT_EQ(log_text(), "") << "a successful save logs nothing";
}

// Top-down input (the read-back's own order) makes the same file, byte for byte,
// as the same picture given bottom-up; the reader is told once, before the save
// returns, that the input is no longer needed.
TEST_F(PngWriterTest, TopDownRowsWriteTheSameFileAsBottomUp) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.name);
    const Picture pic = make_picture(c.width, c.height, c.pixel);
    std::vector<uint8_t> top_down(pic.rgba.size());
    const size_t row = size_t{c.width} * 4;
    for (uint32_t y = 0; y < c.height; ++y) {
      std::memcpy(&top_down[size_t{y} * row], &pic.rgba[size_t{c.height - 1 - y} * row], row);
    }
    const std::filesystem::path up = dir_.path() / (std::string(c.name) + "_up.png");
    const std::filesystem::path down = dir_.path() / (std::string(c.name) + "_down.png");
    ASSERT_TRUE(saveImagePNG(up.string(), pic.rgba.data(), c.width, c.height));
    int reads = 0;
    // The callback takes a plain pointer, so the lambda captures nothing and reaches the counter
    // through the last argument. Reading the counter straight after the call is valid because the
    // notice arrives before the save returns.
    ASSERT_TRUE(saveImagePNG(down.string(), top_down.data(), c.width, c.height, PngRowOrder::kTopDown,
                             [](void* n) { ++*static_cast<int*>(n); }, &reads));
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(read_file(up) == read_file(down)) << "the files differ";
  }
  // A refused size never reads the pixels, so the notice is not sent.
  int reads = 0;
  uint8_t pixel[4] = {};
  EXPECT_FALSE(saveImagePNG((dir_.path() / "empty.png").string(), pixel, 0, 1, PngRowOrder::kTopDown,
                            [](void* n) { ++*static_cast<int*>(n); }, &reads));
  EXPECT_EQ(reads, 0);
}

// Compares complete files, so the two paths must agree on filters, run lengths, checksums and the
// choice between stored and dynamic blocks. Equal files alone would not show that the pixels are
// right; the libpng test covers that.
TEST(PngEncode, VectorAndScalarPathsWriteIdenticalFiles) {
  for (const FileCase& c : file_cases()) {
    const Picture pic = make_picture(c.width, c.height, c.pixel);
    std::vector<uint8_t> files[2];
    for (size_t m = 0; m < kPathModes.size(); ++m) {
      ScopedScalar scalar(kPathModes[m].force_scalar);
      ASSERT_TRUE(png_encode_rgb(pic.rgb_td.data(), c.width, c.height, files[m])) << c.name;
    }
    EXPECT_TRUE(files[0] == files[1]) << c.name;
  }
}

TEST(PngEncode, SolidColourIsOneLiteralPixelThenFullRuns) {
  // Widths around the 85-pixel (255-byte) run limit.
  const uint32_t widths[] = {2, 85, 86, 87, 171, 256, 1000};
  const uint32_t h = 50;
  const uint8_t colour[3] = {10, 20, 30};
  // Each row: the filter byte and the first pixel as literals, then the other
  // pixels as runs of at most 85 pixels (255 bytes).
  auto runs_bits = [](uint32_t pixels) {
    // Width 87 leaves 86 pixels after the first: one run of 85 and one of a single pixel, 12 + 7 =
    // 19 bits. Width 86 leaves exactly one full run, and no empty run may follow it.
    int bits = 0;
    for (; pixels >= 85; pixels -= 85) {
      bits += match_bits(255);
    }
    if (pixels > 0) {
      bits += match_bits(static_cast<int>(pixels) * 3);
    }
    return bits;
  };
  for (uint32_t w : widths) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    std::vector<uint8_t> rgb(size_t{w} * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
      rgb[i] = colour[i % 3];
    }
    std::vector<uint8_t> file;
    ASSERT_TRUE(png_encode_rgb(rgb.data(), w, h, file));
    ASSERT_EQ(first_block_type(file), 2);

    int64_t bits = 7;
    bits += literal_bits(0) + literal_bits(colour[0]) + literal_bits(colour[1]) +
            literal_bits(colour[2]);
    bits += runs_bits(w - 1);
    // Later rows use filter 2, and the row above is identical, so their pixel bytes are all 0. The
    // filter byte 2 stands before them, so the first pixel still has to be written as three
    // literals before a run can copy it.
    bits += int64_t{h - 1} * (literal_bits(2) + 3 * literal_bits(0) + runs_bits(w - 1));
    bits += png_rle_codes().literal_length[256].length;
    const size_t stream = 62 + static_cast<size_t>((bits + 7) / 8) + 4;
    EXPECT_EQ(be32(&file[50]), stream);
    // Before the stream lie 58 bytes, ending with the IDAT type. After it come 4 bytes of IDAT CRC
    // and the 12 bytes of the empty IEND chunk.
    EXPECT_EQ(file.size(), 58 + stream + 16);
    std::vector<uint8_t> want;
    for (uint32_t y = 0; y < h; ++y) {
      want.push_back(y == 0 ? 0 : 2);
      for (uint32_t x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) {
          want.push_back(y == 0 ? colour[k] : 0);
        }
      }
    }
    EXPECT_TRUE(inflate_all(&file[58], stream, want.size()) == want);
  }
}

TEST(PngEncode, AcceptsTheLargestWidth) {
  const uint32_t w = kPngMaxDimension;
  std::vector<uint8_t> rgb(size_t{w} * 3);
  for (size_t i = 0; i < rgb.size(); ++i) {
    // The value changes every 3000 bytes, that is every 1000 pixels, so long runs are broken at
    // many places along the row. The cast lets it wrap past 255.
    rgb[i] = static_cast<uint8_t>(i / 3000);
  }
  std::vector<uint8_t> file;
  ASSERT_TRUE(png_encode_rgb(rgb.data(), w, 1, file));
  // The width is the first field of the IHDR data: 8 bytes of signature, 4 of length and 4 of type
  // put it at byte 16.
  EXPECT_EQ(be32(&file[16]), w);
  const std::vector<Chunk> chunks = parse_chunks(file);
  ASSERT_EQ(chunks.size(), 4u);
  std::vector<uint8_t> want(rgb.size() + 1);
  want[0] = 0;
  std::memcpy(want.data() + 1, rgb.data(), rgb.size());
  EXPECT_TRUE(inflate_all(chunks[2].data.data(), chunks[2].data.size(), want.size()) == want);
}

TEST(PngEncode, ConcurrentEncodesAgree) {
  const Picture pic = make_picture(640, 360, [](uint32_t x, uint32_t y, uint8_t* p) {
    p[0] = static_cast<uint8_t>(x);
    p[1] = static_cast<uint8_t>(y);
    p[2] = static_cast<uint8_t>((x * y) >> 6);
  });
  std::vector<uint8_t> reference;
  ASSERT_TRUE(png_encode_rgb(pic.rgb_td.data(), pic.width, pic.height, reference));
  std::vector<std::vector<uint8_t>> results(6);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    // Each thread writes to its own vector and shares only the input, which nobody changes. The
    // returned flag is not looked at here; a failed encode shows up as a result that differs from
    // the reference.
    threads.emplace_back([&pic, &r] { png_encode_rgb(pic.rgb_td.data(), pic.width, pic.height, r); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& r : results) {
    EXPECT_TRUE(r == reference);
  }
}

// ---------------------------------------------------------------------------
// Refusals and failures.

TEST_F(PngWriterTest, InvalidSizesAreRefusedLoggedAndWriteNothing) {
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
  };
  const Case cases[] = {
      {"zero_width", 0, 10},
      {"zero_height", 10, 0},
      {"zero_both", 0, 0},
      {"width_above_max", kPngMaxDimension + 1, 1},
      {"height_above_max", 1, kPngMaxDimension + 1},
      {"width_huge", 0xFFFFFFFFu, 1},
      {"too_many_pixels", 65536, 65536},  // 2^32 pixels
  };
  // Far fewer bytes than the sizes below claim, so the refusal has to come before any pixel is
  // read. The 65536 x 65536 case is 2^32 pixels, a product that wraps to 0 in 32 bits.
  const std::vector<uint8_t> pixels(64, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_.path() / (std::string(c.name) + ".png")).string();
    EXPECT_FALSE(saveImagePNG(path, pixels.data(), c.width, c.height));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(log_text().find(path), std::string::npos) << "the log names the path";

    // Starts with content on purpose: a refused encode must empty the vector, so a caller cannot
    // take an earlier result for the new file.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(png_encode_rgb(pixels.data(), c.width, c.height, out));
    EXPECT_TRUE(out.empty());
  }
  EXPECT_NE(log_text().find("Cannot encode PNG"), std::string::npos);
}

TEST_F(PngWriterTest, MissingPixelsAreRefused) {
  const std::string path = (dir_.path() / "null.png").string();
  // The size 4 x 4 is valid, which leaves the null pointer as the one reason to refuse.
  EXPECT_FALSE(saveImagePNG(path, nullptr, 4, 4));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::vector<uint8_t> out;
  EXPECT_FALSE(png_encode_rgb(nullptr, 4, 4, out));
  EXPECT_NE(log_text().find("no pixel data"), std::string::npos);
}

TEST_F(PngWriterTest, UnopenableAndUnwritableFilesAreReported) {
  const Picture pic = make_picture(64, 64, [](uint32_t x, uint32_t y, uint8_t* p) {
    p[0] = static_cast<uint8_t>(x * 3);
    p[1] = static_cast<uint8_t>(y * 5);
    p[2] = static_cast<uint8_t>(x ^ y);
  });
  // The parent folder does not exist, so opening fails: the writer must not create folders, and
  // the log must name the path it was given.
  const std::string missing_dir = (dir_.path() / "no_such_folder" / "frame.png").string();
  EXPECT_FALSE(saveImagePNG(missing_dir, pic.rgba.data(), pic.width, pic.height));
  EXPECT_FALSE(std::filesystem::exists(missing_dir));
  EXPECT_NE(log_text().find(missing_dir), std::string::npos);

  // A device that accepts the open and fails every write: the loss must show.
  if (std::filesystem::exists("/dev/full")) {
    // With buffered output a write error may surface only when the buffer is flushed or the file
    // closed, so success must not be reported before that. The path has to exist afterwards too:
    // clearing up after a failure must not remove something that is not a regular file.
    EXPECT_FALSE(saveImagePNG("/dev/full", pic.rgba.data(), pic.width, pic.height));
    EXPECT_NE(log_text().find("Failed to write PNG file </dev/full>"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  }
}

}  // namespace
