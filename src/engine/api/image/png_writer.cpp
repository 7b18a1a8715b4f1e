/*
 * Turns 8-bit RGB or RGBA pixels into a complete PNG in memory and, when asked, into a file on
 * disk. Rows are filtered first, then packed by a run-length encoder that writes one deflate block
 * with a fixed Huffman header. The encoder's codes are obtained at compile time by decoding that
 * same header, so the two cannot disagree. If the packed stream does not fit the room reserved for
 * it, the rows are filtered again with type 0 and stored uncompressed. Filters and checksums
 * choose between vector and scalar code by CPU feature, with identical results.
 */
#include "engine/api/image/png_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "system/cpu_features.h"
#include "system/log.h"

#if defined(__x86_64__) || defined(__i386__)
// Says that the x86 paths can be compiled; whether one runs is decided per call from the
// CpuFeatures passed in.
#define KESTRUNE_PNG_X86 1
#include <immintrin.h>
#else
#define KESTRUNE_PNG_X86 0
#endif

namespace {

// ---------------------------------------------------------------------------
// The fixed dynamic-Huffman block.
//
// The zlib header 78 01 and the start of one final deflate block with dynamic
// codes (HLIT 286, HDIST 4, HCLEN 18). The block header is 487 bits long: these 60
// bytes after the zlib header, then 7 more bits that the encoder keeps pending in
// its bit buffer.
constexpr std::array<uint8_t, 62> kRlePrefix = {
    0x78, 0x01, 0xed, 0xc3, 0x03, 0xb0, 0x6e, 0x59, 0x7a, 0x80, 0xe1, 0xf7, 0xfb,
    0xd6, 0xda, 0xf8, 0x71, 0x7c, 0xad, 0xbe, 0x6d, 0x0c, 0x32, 0xc9, 0xc4, 0xb6,
    0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xc9, 0x24, 0x93, 0x99, 0x69,
    0xeb, 0xf6, 0x35, 0x8e, 0xcf, 0x8f, 0x8d, 0xb5, 0xd6, 0x97, 0x5d, 0x75, 0xaa,
    0x4e, 0x75, 0x75, 0x3a, 0xce, 0x4d, 0xd2, 0xd9, 0xa9, 0x7a};
constexpr uint64_t kRlePendingBits = 30;  // 0,1,1,1,1,0,0 in stream order
constexpr unsigned kRlePendingBitCount = 7;

constexpr int kMaxCodeBits = 15;

// Reads the header bits least significant bit first, as deflate packs them.
struct HeaderBitReader {
  size_t pos = 16;  // skip the two zlib header bytes
  // 62 prefix bytes and 7 pending bits end at bit 503; less the 16 skipped bits that leaves the
  // 487 bits of the block header.
  size_t end = kRlePrefix.size() * 8 + kRlePendingBitCount;

  constexpr int bit() {
    if (pos >= end) {
      ++pos;  // overrun; noticed by the caller through pos > end
      return 0;
    }
    const size_t byte = pos >> 3;
    const unsigned shift = pos & 7;
    ++pos;
    // From bit 496 on the bits come from the pending value. 496 is a multiple of 8, so the shift
    // within the byte is also the index into the pending bits.
    if (byte < kRlePrefix.size()) {
      return (kRlePrefix[byte] >> shift) & 1;
    }
    return static_cast<int>((kRlePendingBits >> shift) & 1);
  }

  // Plain numbers in deflate arrive lowest bit first: the stream bits 1, 1, 0 read as 3. Huffman
  // codes arrive the other way round and go through decode_symbol instead.
  constexpr unsigned bits(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      v |= static_cast<unsigned>(bit()) << i;
    }
    return v;
  }
};

// Canonical decoding table (counts per length and symbols ordered by code).
template <size_t N>
struct DecodeTable {
  std::array<uint16_t, kMaxCodeBits + 1> count{};
  std::array<uint16_t, N> symbol{};
};

// Sorts the symbols by code length and, within one length, by symbol number, which is the order of
// canonical codes. Lengths {1, 2, 2} give one code of length 1, two of length 2 and the symbol
// list 0, 1, 2.
template <size_t N>
constexpr DecodeTable<N> make_decode_table(const std::array<uint8_t, N>& lengths) {
  DecodeTable<N> t;
  for (size_t s = 0; s < N; ++s) {
    t.count[lengths[s]]++;
  }
  // Length 0 marks an unused symbol. Left in, those would be taken for codes of no bits.
  t.count[0] = 0;
  // Start of each length's group in the symbol list. The extra element is needed because the loop
  // also writes the entry after the longest length.
  std::array<uint16_t, kMaxCodeBits + 2> offs{};
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    offs[len + 1] = static_cast<uint16_t>(offs[len] + t.count[len]);
  }
  for (size_t s = 0; s < N; ++s) {
    if (lengths[s] != 0) {
      t.symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
    }
  }
  return t;
}

// Reads one code bit by bit, keeping the first code of the current length and the number of
// symbols with shorter codes. With lengths {1, 2, 2} and bits 1, 0: after one bit, code 1 is past
// the single code 0; after two, code 2 is the first of its length, so the result is symbol 1.
// Gives -1 when 15 bits match no code.
template <size_t N>
constexpr int decode_symbol(HeaderBitReader& br, const DecodeTable<N>& t) {
  int code = 0;
  int first = 0;
  int index = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    code |= br.bit();
    const int count = t.count[len];
    if (code - count < first) {
      return t.symbol[index + (code - first)];
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

// Canonical codes of a set of code lengths (RFC 1951, 3.2.2).
template <size_t N>
constexpr std::array<PngHuffmanCode, N> canonical_codes(const std::array<uint8_t, N>& lengths) {
  // The first code of each length follows from the number of shorter codes: lengths {1, 2, 2} give
  // 0, 10 and 11 in binary. Symbols of one length then take consecutive codes in symbol order. An
  // unused symbol keeps length 0, which the emission tables check for.
  std::array<int, kMaxCodeBits + 1> bl_count{};
  for (size_t s = 0; s < N; ++s) {
    bl_count[lengths[s]]++;
  }
  bl_count[0] = 0;
  std::array<int, kMaxCodeBits + 1> next_code{};
  int code = 0;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = code;
  }
  std::array<PngHuffmanCode, N> out{};
  for (size_t s = 0; s < N; ++s) {
    const int len = lengths[s];
    if (len != 0) {
      out[s].code = static_cast<uint16_t>(next_code[len]++);
      out[s].length = static_cast<uint8_t>(len);
    }
  }
  return out;
}

// Kraft sum scaled by 2^15: a complete prefix code sums to exactly 1 << 15.
template <size_t N>
constexpr int kraft_sum(const std::array<uint8_t, N>& lengths) {
  // Each code of length n takes 2^(15-n) of the code space: lengths {1, 2, 2} add 16384 + 8192 +
  // 8192 = 32768, a full code. A larger sum means that codes overlap.
  int sum = 0;
  for (uint8_t len : lengths) {
    if (len != 0) {
      sum += 1 << (kMaxCodeBits - len);
    }
  }
  return sum;
}

struct DecodedHeader {
  bool ok = false;
  PngRleCodes codes;
};

// Decodes the block header the encoder writes, exactly as an inflater would, and
// returns the codes it declares. Runs at compile time.
constexpr DecodedHeader decode_rle_header() {
  DecodedHeader out;
  HeaderBitReader br;
  const unsigned bfinal = br.bits(1);
  const unsigned btype = br.bits(2);
  const unsigned hlit = br.bits(5) + 257;
  const unsigned hdist = br.bits(5) + 1;
  const unsigned hclen = br.bits(4) + 4;
  // Accepts just a final block with dynamic codes. The count limits also keep the writes below
  // inside arrays of 286 and 30 lengths.
  if (bfinal != 1 || btype != 2 || hlit > 286 || hdist > 30) {
    return out;
  }
  // Deflate sends the lengths of the code-length code in this order, so that rarely used ones come
  // last and can be left off. Those left off stay 0.
  constexpr std::array<uint8_t, 19> order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                             11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, 19> cl_lengths{};
  for (unsigned i = 0; i < hclen; ++i) {
    cl_lengths[order[i]] = static_cast<uint8_t>(br.bits(3));
  }
  // Unlike the literal and distance codes further down, which must merely not overlap, this code
  // has to be complete.
  if (kraft_sum(cl_lengths) != (1 << kMaxCodeBits)) {
    return out;
  }
  const auto cl_table = make_decode_table(cl_lengths);

  // Literal and distance lengths form one sequence, so a repeat may run from the first alphabet
  // into the second. They are split after the whole sequence has been read.
  std::array<uint8_t, 286 + 30> lengths{};
  unsigned n = 0;
  while (n < hlit + hdist) {
    const int sym = decode_symbol(br, cl_table);
    if (sym < 0) {
      return out;
    }
    if (sym < 16) {
      lengths[n++] = static_cast<uint8_t>(sym);
      continue;
    }
    unsigned repeat = 0;
    uint8_t value = 0;
    // Symbol 16 repeats the previous length 3 to 6 times and so needs one before it. Symbol 17
    // writes 3 to 10 zeros and symbol 18 writes 11 to 138.
    if (sym == 16) {
      if (n == 0) {
        return out;
      }
      value = lengths[n - 1];
      repeat = 3 + br.bits(2);
    } else if (sym == 17) {
      repeat = 3 + br.bits(3);
    } else {
      repeat = 11 + br.bits(7);
    }
    if (n + repeat > hlit + hdist) {
      return out;
    }
    for (unsigned i = 0; i < repeat; ++i) {
      lengths[n++] = value;
    }
  }
  // Also catches an overrun, because the reader keeps counting past the end while returning zeros.
  // With the position exact, the encoder's first symbol lands directly behind the header.
  if (br.pos != br.end) {
    return out;  // the header must end exactly where the pending bits end
  }

  std::array<uint8_t, 286> lit{};
  std::array<uint8_t, 30> dist{};
  for (unsigned i = 0; i < hlit; ++i) {
    lit[i] = lengths[i];
  }
  for (unsigned i = 0; i < hdist; ++i) {
    dist[i] = lengths[hlit + i];
  }
  // The end-of-block symbol needs a code, since the encoder closes its block with it.
  if (lit[256] == 0 || kraft_sum(lit) > (1 << kMaxCodeBits) ||
      kraft_sum(dist) > (1 << kMaxCodeBits)) {
    return out;
  }
  out.codes.literal_length = canonical_codes(lit);
  out.codes.distance = canonical_codes(dist);
  out.ok = true;
  return out;
}

constexpr DecodedHeader kDecodedHeader = decode_rle_header();
// Editing a prefix byte or the pending bits so that the header no longer parses stops the build
// here instead of producing unreadable images.
static_assert(kDecodedHeader.ok, "the fixed block header must decode to complete codes");

// ---------------------------------------------------------------------------
// Emission tables: one entry per symbol group, the bits already reversed for the
// least-significant-bit-first stream. Entry = bits | (bit count << 24).

constexpr uint32_t reverse_bits(uint32_t v, int n) {
  // Huffman codes enter the stream highest bit first while the bit buffer fills from the lowest,
  // so each code is mirrored once here: 110 becomes 011.
  uint32_t r = 0;
  for (int i = 0; i < n; ++i) {
    r = (r << 1) | ((v >> i) & 1u);
  }
  return r;
}

// The low 24 bits hold the payload, so a complete group, length code, extra bits and distance code
// together, has to fit in 24 bits.
constexpr uint32_t make_entry(uint32_t bits, uint32_t count) { return bits | (count << 24); }

struct EmitTables {
  bool ok = false;
  std::array<uint32_t, 256> literal{};
  uint32_t end_of_block = 0;
  // Match of length L at distance 3, indexed by L (multiples of 3 up to 255).
  std::array<uint32_t, 256> match{};
};

// Builds the entries from the decoded header. A missing code returns early with ok still false,
// which fails the build, so the encoder can emit any byte and any run without testing for a code
// at run time.
constexpr EmitTables make_emit_tables() {
  EmitTables t;
  const PngRleCodes& c = kDecodedHeader.codes;
  for (int s = 0; s < 256; ++s) {
    const PngHuffmanCode h = c.literal_length[s];
    if (h.length == 0) {
      return t;
    }
    t.literal[s] = make_entry(reverse_bits(h.code, h.length), h.length);
  }
  const PngHuffmanCode eob = c.literal_length[256];
  t.end_of_block = make_entry(reverse_bits(eob.code, eob.length), eob.length);

  // Distance 3 is distance symbol 2 with no extra bits.
  const PngHuffmanCode d = c.distance[2];
  if (d.length == 0) {
    return t;
  }
  const uint32_t dist_bits = reverse_bits(d.code, d.length);

  // Lowest match length of each length symbol from 257 on; the next array holds the number of
  // extra bits that select a length within the symbol's range.
  constexpr std::array<uint16_t, 29> base = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                             15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr std::array<uint8_t, 29> extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  // Runs consist of whole 3-byte pixels, so other lengths stay unset. For length 12 the search
  // stops at base 11, index 8: symbol 265, one extra bit with value 1, then the distance code.
  for (int len = 3; len <= 255; len += 3) {
    int idx = 28;
    while (base[idx] > len) {
      --idx;
    }
    const PngHuffmanCode h = c.literal_length[257 + idx];
    if (h.length == 0) {
      return t;
    }
    uint32_t bits = reverse_bits(h.code, h.length);
    uint32_t count = h.length;
    // Extra bits go in above the length code and are not mirrored, being a plain number.
    bits |= static_cast<uint32_t>(len - base[idx]) << count;
    count += extra[idx];
    bits |= dist_bits << count;
    count += d.length;
    t.match[len] = make_entry(bits, count);
  }
  t.ok = true;
  return t;
}

constexpr EmitTables kEmit = make_emit_tables();
static_assert(kEmit.ok, "every literal and every run length of whole pixels needs a code");

// ---------------------------------------------------------------------------
// Small helpers.

inline void store_be32(uint8_t* p, uint32_t v) {
  // PNG fields and the Adler-32 at the end of a zlib stream are stored highest byte first.
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t load_le32(const uint8_t* p) {
  // Assembled byte by byte, so the first byte lands in the low bits on any machine and the pointer
  // needs no alignment. The CRC tables rely on that order.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void store_le64(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, 8);
#else
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
#endif
}

inline bool has_sse_to_sse41(const CpuFeatures& f) {
  // A function built for SSE4.1 may contain instructions of every earlier level, so all of them
  // must be present, not just the last.
  return f.sse && f.sse2 && f.sse3 && f.ssse3 && f.sse41;
}

inline bool has_clmul(const CpuFeatures& f) { return has_sse_to_sse41(f) && f.pclmulqdq; }

// ---------------------------------------------------------------------------
// CRC-32.

struct CrcTables {
  std::array<std::array<uint32_t, 256>, 4> t{};
};

// Table 0 advances the register by one byte. Table k gives the effect of a byte followed by k zero
// bytes, derived by pushing the entry of table k-1 through one more zero byte.
constexpr CrcTables make_crc_tables() {
  CrcTables c;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int k = 0; k < 8; ++k) {
      v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    }
    c.t[0][i] = v;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int k = 1; k < 4; ++k) {
      const uint32_t prev = c.t[k - 1][i];
      c.t[k][i] = (prev >> 8) ^ c.t[0][prev & 0xFF];
    }
  }
  return c;
}

constexpr CrcTables kCrc = make_crc_tables();

// Slice-by-4 on the raw (inverted) register.
uint32_t crc32_table(const uint8_t* p, size_t n, uint32_t c) {
  const auto& t = kCrc.t;
  while (n >= 4) {
    c ^= load_le32(p);
    // The lowest byte came first and has three more bytes behind it, hence table 3; the highest
    // came last and uses table 0.
    c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
    p += 4;
    n -= 4;
  }
  while (n-- > 0) {
    c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  }
  return c;
}

#if KESTRUNE_PNG_X86
// Carry-less multiplication folding for the reflected CRC-32 polynomial: one
// 128-bit accumulator folded across each further 16-byte block, then reduced to
// 64 and by Barrett reduction to 32 bits. `n` is a non-zero multiple of 16 and
// `c` the raw (inverted) register.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(const uint8_t* p, size_t n,
                                                               uint32_t c) {
  // x^(128+32) mod P and x^(128-32) mod P (bit-reflected, shifted by one), the
  // 96->64 reduction constant and the Barrett pair {P', mu}.
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly_mu = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  // The incoming register is mixed into the first four bytes, just as the table version does. This
  // is how a CRC continued from earlier data enters the folding.
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                            _mm_cvtsi32_si128(static_cast<int>(c)));
  p += 16;
  n -= 16;
  while (n >= 16) {
    // Both halves of the accumulator are moved 128 bits ahead, each with its own constant, and
    // added to the next block. In this arithmetic addition is XOR, so nothing carries between
    // bits.
    const __m128i lo = _mm_clmulepi64_si128(x, k3k4, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k3k4, 0x11);
    x = _mm_xor_si128(_mm_xor_si128(lo, hi),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }

  // 128 -> 64 bits.
  __m128i t = _mm_clmulepi64_si128(x, k3k4, 0x10);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
  t = _mm_srli_si128(x, 4);
  x = _mm_and_si128(x, low32);
  x = _mm_clmulepi64_si128(x, k5, 0x00);
  x = _mm_xor_si128(x, t);

  // Barrett reduction to 32 bits.
  t = _mm_and_si128(x, low32);
  t = _mm_clmulepi64_si128(t, poly_mu, 0x10);
  t = _mm_and_si128(t, low32);
  t = _mm_clmulepi64_si128(t, poly_mu, 0x00);
  x = _mm_xor_si128(x, t);
  // After the reduction the remainder sits in the second 32-bit lane.
  return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}
#endif

// The register is inverted on entry and on exit, so a finished CRC can be passed back in to
// continue over further bytes; 0 starts a new one. For 100 bytes the folding code takes 96 and the
// table code the last 4. With n = 0 the value comes back unchanged.
uint32_t crc32_with([[maybe_unused]] const CpuFeatures& f, const uint8_t* p, size_t n, uint32_t crc) {
  uint32_t c = ~crc;
#if KESTRUNE_PNG_X86
  if (n >= 16 && has_clmul(f)) {
    const size_t blocks = n & ~static_cast<size_t>(15);
    c = crc32_clmul(p, blocks, c);
    p += blocks;
    n -= blocks;
  }
#endif
  return ~crc32_table(p, n, c);
}

// ---------------------------------------------------------------------------
// Adler-32.

constexpr uint32_t kAdlerMod = 65521;
// Most bytes (or 16-byte steps per lane) before the 32-bit sums must be reduced.
constexpr size_t kAdlerMaxRun = 5552;

// The low half of the checksum is the byte sum, the high half the sum of all its intermediate
// values. Taking the remainder is slow, so it is put off for as long as 32 bits suffice: from
// reduced sums, 5552 bytes of 255 bring the second to at most 4294690200, just below 2^32.
uint32_t adler32_scalar(const uint8_t* p, size_t n, uint32_t adler) {
  uint32_t a = adler & 0xFFFF;
  uint32_t b = adler >> 16;
  while (n > 0) {
    size_t run = n < kAdlerMaxRun ? n : kAdlerMaxRun;
    n -= run;
    while (run >= 8) {
      a += p[0]; b += a;
      a += p[1]; b += a;
      a += p[2]; b += a;
      a += p[3]; b += a;
      a += p[4]; b += a;
      a += p[5]; b += a;
      a += p[6]; b += a;
      a += p[7]; b += a;
      p += 8;
      run -= 8;
    }
    while (run-- > 0) {
      a += *p++;
      b += a;
    }
    a %= kAdlerMod;
    b %= kAdlerMod;
  }
  return (b << 16) | a;
}

#if KESTRUNE_PNG_X86
// 16 bytes per step. Per run of at most 5552 steps: s1 collects the byte sums,
// `prefix` the sum of s1 before each step (so each block is weighted by the steps
// that follow it) and `weighted` the in-block weights 16..1. Then
//   a' = a + sum(bytes)
//   b' = b + 16 * steps * a + 16 * prefix + weighted
__attribute__((target("sse4.1"))) uint32_t adler32_sse(const uint8_t* p, size_t n,
                                                       uint32_t adler) {
  uint64_t a = adler & 0xFFFF;
  uint64_t b = adler >> 16;
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones16 = _mm_set1_epi16(1);
  const __m128i weights =
      _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  // Two blocks of ones from a = 1, b = 0 give a byte sum of 32, a prefix of 16 and a weighted sum
  // of 272, so b becomes 32 + 256 + 272 = 560 and a becomes 33, as the scalar loop finds.
  while (n >= 16) {
    size_t steps = n / 16;
    if (steps > kAdlerMaxRun) {
      steps = kAdlerMaxRun;
    }
    n -= steps * 16;
    __m128i s1 = zero;        // two 64-bit lanes
    __m128i prefix = zero;    // two 64-bit lanes
    __m128i weighted = zero;  // four 32-bit lanes
    for (size_t i = 0; i < steps; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Must come before the byte sum is updated: a block counts again for the steps after it,
      // while its own share is in the weighted sum.
      prefix = _mm_add_epi64(prefix, s1);
      s1 = _mm_add_epi64(s1, _mm_sad_epu8(v, zero));
      // The data must be the first operand, which is read as unsigned. A pair reaches at most 255
      // * 31 = 7905 and so does not saturate 16 bits. A 32-bit lane gains at most 255 * 58 = 14790
      // per step, far from overflow after 5552 steps.
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(v, weights), ones16));
      p += 16;
    }
    const uint64_t sum1 = static_cast<uint64_t>(_mm_extract_epi64(s1, 0)) +
                          static_cast<uint64_t>(_mm_extract_epi64(s1, 1));
    const uint64_t sump = static_cast<uint64_t>(_mm_extract_epi64(prefix, 0)) +
                          static_cast<uint64_t>(_mm_extract_epi64(prefix, 1));
    const uint64_t sumw = static_cast<uint64_t>(static_cast<uint32_t>(_mm_extract_epi32(weighted, 0))) +
                          static_cast<uint32_t>(_mm_extract_epi32(weighted, 1)) +
                          static_cast<uint32_t>(_mm_extract_epi32(weighted, 2)) +
                          static_cast<uint32_t>(_mm_extract_epi32(weighted, 3));
    // Uses the byte sum from before this run, so it has to be computed ahead of the next line.
    b = (b + 16 * steps * a + 16 * sump + sumw) % kAdlerMod;
    a = (a + sum1) % kAdlerMod;
  }
  return adler32_scalar(p, n, static_cast<uint32_t>((b << 16) | a));
}
#endif

uint32_t adler32_with([[maybe_unused]] const CpuFeatures& f, const uint8_t* p, size_t n, uint32_t adler) {
#if KESTRUNE_PNG_X86
  if (n >= 16 && has_sse_to_sse41(f)) {
    return adler32_sse(p, n, adler);
  }
#endif
  return adler32_scalar(p, n, adler);
}

// ---------------------------------------------------------------------------
// Row filters.

void filter_up_scalar(uint32_t width, const uint8_t* row, const uint8_t* prev, uint8_t* d) {
  // Differences wrap modulo 256, as the PNG filter demands: 10 below 20 is stored as 246, and the
  // decoder's addition wraps back to 10.
  for (uint32_t x = 0; x < width; ++x) {
    d[0] = static_cast<uint8_t>(row[0] - prev[0]);
    d[1] = static_cast<uint8_t>(row[1] - prev[1]);
    d[2] = static_cast<uint8_t>(row[2] - prev[2]);
    row += 3;
    prev += 3;
    d += 3;
  }
}

#if KESTRUNE_PNG_X86
// Works on bytes, not pixels, since the filter treats each byte alike. A row of 10 pixels is 30
// bytes: one vector step, then 14 single bytes.
__attribute__((target("sse4.1"))) void filter_up_sse(size_t n, const uint8_t* row,
                                                     const uint8_t* prev, uint8_t* d) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_sub_epi8(r, u));
  }
  for (; i < n; ++i) {
    d[i] = static_cast<uint8_t>(row[i] - prev[i]);
  }
}
#endif

// Filters one row; `type` and the sizes are already checked.
void filter_row_with([[maybe_unused]] const CpuFeatures& f, int type, uint32_t width, size_t row_bytes,
                     const uint8_t* row, const uint8_t* prev, uint8_t* dst) {
  // The destination holds one byte more than the row, the filter type in front. Type 0 does not
  // touch the previous row, so null may be passed for it; any other type is handled as type 2, the
  // difference to the row above.
  dst[0] = static_cast<uint8_t>(type);
  if (type == 0) {
    std::memcpy(dst + 1, row, row_bytes);
    return;
  }
#if KESTRUNE_PNG_X86
  if (has_sse_to_sse41(f)) {
    filter_up_sse(row_bytes, row, prev, dst + 1);
    return;
  }
#endif
  filter_up_scalar(width, row, prev, dst + 1);
}

// ---------------------------------------------------------------------------
// The dynamic-block encoder.

inline uint32_t pixel_at(const uint8_t* p) {
  // Packs a pixel into one word so that a single comparison tells whether two pixels are equal.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16);
}

// Collects emission entries in a 64-bit buffer and writes them out as bytes. Bytes before pos are
// final, and count tells how many low bits of the buffer are still waiting.
struct BitWriter {
  uint8_t* dst;
  size_t capacity;
  size_t pos;
  uint64_t bits;
  unsigned count;

  void put(uint32_t entry) {
    bits |= static_cast<uint64_t>(entry & 0xFFFFFF) << count;
    count += entry >> 24;
  }

  // Stores the whole buffer (8 bytes) and keeps the bits of an unfinished byte.
  // A symbol group adds at most 48 bits to fewer than 8 pending ones, so the
  // buffer never overflows between flushes.
  bool flush() {
    // Eight bytes are stored however few are complete, so that much room is needed even for the
    // last symbol. The surplus is overwritten by the next flush. With 29 bits waiting, pos
    // advances by 3 bytes and 5 bits stay.
    if (capacity - pos < 8) {
      return false;
    }
    store_le64(dst + pos, bits);
    const unsigned whole = count & ~7u;
    pos += whole >> 3;
    bits >>= whole;
    count &= 7;
    return true;
  }
};

// Packs rows of one filter byte and 3 * width pixel bytes into a zlib stream and returns its
// length, or 0 when the stream does not fit. The width must be at least 1, because the first pixel
// of each row is read unconditionally. The pixels A A A A B become the literals of A, one match of
// 9 bytes at distance 3 and the literals of B.
size_t deflate_rle_with(const CpuFeatures& f, const uint8_t* filtered, uint32_t width,
                        uint32_t height, uint8_t* dst, size_t capacity) {
  if (capacity < kRlePrefix.size()) {
    return 0;
  }
  std::memcpy(dst, kRlePrefix.data(), kRlePrefix.size());
  BitWriter w{dst, capacity, kRlePrefix.size(), kRlePendingBits, kRlePendingBitCount};
  const size_t row_len = 1 + 3 * static_cast<size_t>(width);
  const auto& lit = kEmit.literal;
  const auto& match = kEmit.match;
  uint32_t adler = 1;

  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = filtered + static_cast<size_t>(y) * row_len;
    const uint8_t* end = row + row_len;
    // The checksum runs row by row while the row is in cache.
    adler = adler32_with(f, row, row_len, adler);

    // The filter byte and the first pixel always go out as literals. A match copies from 3 bytes
    // back, so it needs a whole pixel of the same row before it; the filter byte would break the
    // pattern across rows.
    w.put(lit[row[0]]);
    w.put(lit[row[1]]);
    w.put(lit[row[2]]);
    w.put(lit[row[3]]);
    if (!w.flush()) {
      return 0;
    }
    uint32_t current = pixel_at(row + 1);
    const uint8_t* p = row + 4;
    while (p < end) {
      const uint32_t next = pixel_at(p);
      if (next == current) {
        unsigned run = 3;
        p += 3;
        // A match stops at 255 bytes, 85 pixels, the last index of the match table. A longer
        // repeat continues in the next round, as current still holds the same pixel: 300 bytes
        // become matches of 255 and 45.
        while (run < 255 && p < end && pixel_at(p) == current) {
          run += 3;
          p += 3;
        }
        w.put(match[run]);
      } else {
        w.put(lit[p[0]]);
        w.put(lit[p[1]]);
        w.put(lit[p[2]]);
        current = next;
        p += 3;
      }
      if (!w.flush()) {
        return 0;
      }
    }
  }

  w.put(kEmit.end_of_block);
  if (!w.flush()) {
    return 0;
  }
  size_t pos = w.pos + (w.count != 0 ? 1 : 0);  // the padded last byte is already stored
  if (capacity - pos < 4) {
    return 0;
  }
  store_be32(dst + pos, adler);
  return pos + 4;
}

// Wraps the data uncompressed in blocks of at most 65535 bytes, the limit of the 16-bit length
// field. 100000 bytes take two blocks and 2 + 10 + 100000 + 4 = 100016 bytes. Returns 0 when the
// capacity is too small.
size_t deflate_stored_with(const CpuFeatures& f, const uint8_t* data, size_t length,
                           uint8_t* dst, size_t capacity) {
  if (capacity < 2) {
    return 0;
  }
  dst[0] = 0x78;
  dst[1] = 0x01;
  size_t pos = 2;
  size_t done = 0;
  // The body runs at least once, so empty input still yields the final block that a valid stream
  // must have.
  do {
    const size_t n = length - done < 65535 ? length - done : 65535;
    const bool last = done + n == length;
    // Tested in two steps so that the subtraction cannot wrap around when fewer than 5 bytes are
    // left.
    if (capacity - pos < 5 || capacity - pos - 5 < n) {
      return 0;
    }
    // The lowest bit marks the final block and the two type bits are 0 for stored data. The length
    // follows low byte first, then its complement, by which a decoder checks it.
    dst[pos] = last ? 1 : 0;
    dst[pos + 1] = static_cast<uint8_t>(n);
    dst[pos + 2] = static_cast<uint8_t>(n >> 8);
    dst[pos + 3] = static_cast<uint8_t>(~n);
    dst[pos + 4] = static_cast<uint8_t>(~n >> 8);
    if (n > 0) {
      std::memcpy(dst + pos + 5, data + done, n);
    }
    pos += 5 + n;
    done += n;
  } while (done < length);
  const uint32_t adler = adler32_with(f, data, length, 1);
  for (int i = 0; i < 4; ++i) {
    if (pos >= capacity) {
      return 0;
    }
    dst[pos++] = static_cast<uint8_t>(adler >> (24 - 8 * i));
  }
  return pos;
}

// ---------------------------------------------------------------------------
// The file.

constexpr std::array<uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// The private ancillary chunk every file carries: length, type, data, CRC.
constexpr std::array<uint8_t, 17> kPrivateChunk = {0x00, 0x00, 0x00, 0x05, 'f',  'd',
                                                   'E',  'C',  0x52, 0x24, 0x93, 0xE3,
                                                   0x00, 0xE5, 0xAB, 0x62, 0x99};
constexpr std::array<uint8_t, 12> kIend = {0x00, 0x00, 0x00, 0x00, 'I',  'E',
                                           'N',  'D',  0xAE, 0x42, 0x60, 0x82};
// 8 bytes of signature, 25 of IHDR and 17 of the private chunk, then the IDAT length and type: 8 +
// 25 + 17 + 8 = 58. The fixed offsets in encode_rgb follow from the same layout.
constexpr size_t kStreamOffset = 58;
constexpr size_t kTrailerSize = 4 + kIend.size();  // IDAT CRC + IEND
// A PNG chunk holds at most 2^31 - 1 bytes.
constexpr uint64_t kMaxChunkLength = 0x7FFFFFFF;

// Empty when the size is accepted, else the reason.
std::string check_size(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) {
    return fmt::format("invalid size {}x{}: width and height must not be 0", width, height);
  }
  if (width > kPngMaxDimension || height > kPngMaxDimension) {
    return fmt::format("invalid size {}x{}: width and height must not exceed {}", width, height,
                       kPngMaxDimension);
  }
  // Widened before multiplying, as the product of two 32-bit sides can exceed 32 bits.
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels > 0xFFFFFFFFull) {
    return fmt::format("invalid size {}x{}: more than 4294967295 pixels", width, height);
  }
  // Largest buffer the writer needs: the stored stream of the filtered data plus
  // the chunks around it. It must be addressable on this platform.
  const uint64_t filtered = static_cast<uint64_t>(height) * (1 + 3 * static_cast<uint64_t>(width));
  const uint64_t largest = filtered + 5 * (filtered / 65535 + 1) + 128;
  // The second test covers the four-byte pixels that saveImagePNG reads. Later size_t products
  // rely on both having passed.
  if (largest > std::numeric_limits<size_t>::max() ||
      pixels * 4 > std::numeric_limits<size_t>::max()) {
    return fmt::format("invalid size {}x{}: too large for this platform's memory", width, height);
  }
  return {};
}

// Encodes into `out`; empty on success, else the reason.
std::string encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height,
                       std::vector<uint8_t>& out) {
  if (std::string reason = check_size(width, height); !reason.empty()) {
    return reason;
  }
  if (rgb == nullptr) {
    return "no pixel data";
  }
  const CpuFeatures f = cpu_features();
  const size_t row_bytes = 3 * static_cast<size_t>(width);
  const size_t row_len = 1 + row_bytes;
  const size_t total = row_len * height;

  try {
    // The buffer starts uninitialised; the filter calls that follow write every byte of it.
    auto filtered = std::make_unique_for_overwrite<uint8_t[]>(total);
    // The first row has no row above and is stored as it is. Later rows become differences, so
    // areas that repeat vertically turn into zeros, which the run-length encoder packs well.
    filter_row_with(f, 0, width, row_bytes, rgb, nullptr, filtered.get());
    for (uint32_t y = 1; y < height; ++y) {
      const uint8_t* row = rgb + static_cast<size_t>(y) * row_bytes;
      filter_row_with(f, 2, width, row_bytes, row, row - row_bytes,
                      filtered.get() + static_cast<size_t>(y) * row_len);
    }

    // Leaves the compressed stream about as much room as the raw rows take, so a picture that
    // would grow fails to fit and is stored instead. For one pixel, 4 filtered bytes reserve 64;
    // the 6 behind the offset cannot hold the 62-byte prefix, so that picture is stored.
    const size_t reserved = (total + 65) & ~static_cast<size_t>(7);
    out.clear();
    // Room for the trailer is set aside now, so the final resize after successful compression does
    // not move the data.
    out.reserve(reserved + kTrailerSize);
    out.resize(reserved);
    size_t length = reserved > kStreamOffset
                        ? deflate_rle_with(f, filtered.get(), width, height,
                                           out.data() + kStreamOffset, reserved - kStreamOffset)
                        : 0;
    if (length == 0) {
      // The fixed table does not pay off for this picture: store the rows.
      if (total > kMaxChunkLength) {
        return fmt::format("{}x{} pixels do not compress into one IDAT chunk", width, height);
      }
      // Differences bring nothing without compression, so the buffer is refilled with the plain
      // rows and filter type 0.
      for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = filtered.get() + static_cast<size_t>(y) * row_len;
        filter_row_with(f, 0, width, row_bytes, rgb + static_cast<size_t>(y) * row_bytes, nullptr,
                        row);
      }
      // Exactly what the stored stream takes behind the offset: one pixel, 4 filtered bytes, gives
      // 3 + 5 + 65 = 73, and 73 - 58 = 15 is 2 + 5 + 4 + 4. A change to the stored format must
      // change this sum as well.
      const size_t stored_size = (total - 1) + 5 * ((total - 1) / 65535 + 1) + 65;
      out.resize(stored_size);
      length = deflate_stored_with(f, filtered.get(), total, out.data() + kStreamOffset,
                                   stored_size - kStreamOffset);
      if (length == 0) {
        return "stored deflate stream did not fit its buffer";
      }
    }
    // Stored data just under the chunk limit can pass it through its block headers, hence a second
    // check on the finished length.
    if (length > kMaxChunkLength) {
      return fmt::format("compressed data of {} bytes does not fit in one IDAT chunk", length);
    }
    out.resize(kStreamOffset + length + kTrailerSize);
  } catch (const std::bad_alloc&) {
    out.clear();
    return fmt::format("out of memory encoding {}x{} pixels", width, height);
  }

  const size_t length = out.size() - kStreamOffset - kTrailerSize;
  uint8_t* o = out.data();
  std::memcpy(o, kSignature.data(), kSignature.size());
  store_be32(o + 8, 13);
  std::memcpy(o + 12, "IHDR", 4);
  store_be32(o + 16, width);
  store_be32(o + 20, height);
  o[24] = 8;  // bit depth
  o[25] = 2;  // colour type RGB
  o[26] = 0;  // compression
  o[27] = 0;  // filter method
  o[28] = 0;  // interlace
  // A chunk's CRC covers its type and data but not its length field: 4 + 13 bytes here. The fields
  // above must be filled in first.
  store_be32(o + 29, crc32_with(f, o + 12, 17, 0));
  std::memcpy(o + 33, kPrivateChunk.data(), kPrivateChunk.size());
  store_be32(o + 50, static_cast<uint32_t>(length));
  std::memcpy(o + 54, "IDAT", 4);
  store_be32(o + kStreamOffset + length, crc32_with(f, o + 54, 4 + length, 0));
  std::memcpy(o + kStreamOffset + length + 4, kIend.data(), kIend.size());
  return {};
}

// Removes what a failed write left behind, but only an ordinary file: the path
// may name a device or something else that must stay.
void remove_partial_file(const std::string& path) {
  // Errors are swallowed here: the caller has already logged the failed write, and a failed
  // removal adds no message.
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    std::filesystem::remove(path, ec);
  }
}

}  // namespace

bool png_filter_row(int filter_type, uint32_t width, size_t row_bytes, const uint8_t* row,
                    const uint8_t* prev, uint8_t* dst) {
  // Accepts filter 0, which ignores prev, and filter 2, which reads row_bytes from it. The
  // destination must hold row_bytes + 1 bytes.
  if ((filter_type != 0 && filter_type != 2) || row_bytes != 3 * static_cast<size_t>(width)) {
    LOG_ERROR("Unsupported PNG row filter %d for %u pixels in %zu bytes", filter_type, width,
              row_bytes);
    return false;
  }
  filter_row_with(cpu_features(), filter_type, width, row_bytes, row, prev, dst);
  return true;
}

size_t png_deflate_rle(const uint8_t* filtered, uint32_t width, uint32_t height, uint8_t* dst,
                       size_t capacity) {
  return deflate_rle_with(cpu_features(), filtered, width, height, dst, capacity);
}

size_t png_deflate_stored(const uint8_t* data, size_t length, uint8_t* dst, size_t capacity) {
  return deflate_stored_with(cpu_features(), data, length, dst, capacity);
}

// Start with 0 and pass each result into the next call to cover data that arrives in pieces.
uint32_t crc32_update(const uint8_t* bytes, size_t length, uint32_t crc) {
  return crc32_with(cpu_features(), bytes, length, crc);
}

// Continues like the CRC, but a new checksum starts from 1, not 0.
uint32_t adler32_update(const uint8_t* bytes, size_t length, uint32_t adler) {
  return adler32_with(cpu_features(), bytes, length, adler);
}

// The reference is to a compile-time constant and stays valid for the whole run of the program.
const PngRleCodes& png_rle_codes() { return kDecodedHeader.codes; }

bool png_encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  const std::string reason = encode_rgb(rgb, width, height, out);
  if (!reason.empty()) {
    LOG_ERROR("Cannot encode PNG: %s", reason.c_str());
    // A late failure can leave a sized but unfinished buffer, so the caller is handed an empty
    // one.
    out.clear();
    return false;
  }
  return true;
}

// Drops alpha, puts the rows in top-down order, encodes in memory and only then opens the file.
// When the size or the pixel pointer is refused, pixels_read is not called; past those checks it
// is called once, whether or not the save succeeds.
bool saveImagePNG(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height, PngRowOrder order,
                  void (*pixels_read)(void*), void* pixels_read_arg) {
  cpu_features_probe();
  if (std::string reason = check_size(width, height); !reason.empty()) {
    LOG_ERROR("Cannot save PNG <%s>: %s", path.c_str(), reason.c_str());
    return false;
  }
  if (rgba == nullptr) {
    LOG_ERROR("Cannot save PNG <%s>: no pixel data", path.c_str());
    return false;
  }

  // The caller's pixels are released on every way out from here on.
  struct ReadNotice {
    void (*fn)(void*);
    void* arg;
    void done() {
      if (fn) fn(arg);
      // Cleared after the call, so the destructor does not report a second time.
      fn = nullptr;
    }
    ~ReadNotice() { done(); }
  } notice{pixels_read, pixels_read_arg};

  std::vector<uint8_t> png;
  try {
    // Top-down rows without alpha.
    const size_t row_bytes = 3 * static_cast<size_t>(width);
    auto rgb = std::make_unique_for_overwrite<uint8_t[]>(row_bytes * height);
    for (uint32_t r = 0; r < height; ++r) {
      // For bottom-up input of height 4, output row 0 comes from source row 3.
      const uint32_t source_row = order == PngRowOrder::kTopDown ? r : height - 1 - r;
      const uint8_t* s = rgba + static_cast<size_t>(source_row) * width * 4;
      uint8_t* d = rgb.get() + static_cast<size_t>(r) * row_bytes;
      for (uint32_t x = 0; x < width; ++x) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        s += 4;
        d += 3;
      }
    }
    // The private copy is complete, so the caller may reuse its pixels before the slower encoding
    // and disk work begin.
    notice.done();
    const std::string reason = encode_rgb(rgb.get(), width, height, png);
    if (!reason.empty()) {
      LOG_ERROR("Cannot save PNG <%s>: %s", path.c_str(), reason.c_str());
      return false;
    }
  } catch (const std::bad_alloc&) {
    LOG_ERROR("Cannot save PNG <%s>: out of memory for %ux%u pixels", path.c_str(), width, height);
    return false;
  }

  // Opening truncates an existing file. It happens after encoding so that a picture which cannot
  // be encoded leaves the old file intact.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    LOG_ERROR("Cannot open PNG file <%s> for writing: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  errno = 0;
  const size_t written = std::fwrite(png.data(), 1, png.size(), file);
  // Saved at once, because closing the file may overwrite errno. It was zeroed before the write so
  // that an older error is not reported as this one.
  const int write_errno = errno;
  const bool write_ok = written == png.size();
  errno = 0;
  const int close_result = std::fclose(file);
  const int close_errno = errno;
  // Closing can fail even when every byte was accepted, since buffered data may reach the disk
  // only then. Either failure removes the file, so no truncated PNG stays behind.
  if (!write_ok || close_result != 0) {
    const int err = !write_ok ? write_errno : close_errno;
    const char* why = err != 0 ? std::strerror(err) : "short write";
    LOG_ERROR("Failed to write PNG file <%s> (%zu of %zu bytes): %s", path.c_str(),
              !write_ok ? written : png.size(), png.size(), why);
    remove_partial_file(path);
    return false;
  }
  return true;
}
