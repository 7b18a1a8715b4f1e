// PNG encoding speed: the engine's writer against libpng, on one 1920 x 1080 RGB
// frame that looks rendered (smooth gradients with mild noise). Every run encodes
// to memory; MB/s counts the RGB input bytes, "bytes_out" is the file size.
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <vector>

#include "engine/api/image/png_writer.h"
#include "system/cpu_features.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// Limits the value before the cast, because converting a double outside 0 to 255 to uint8_t is
// undefined. The fraction is cut, not rounded: 254.9 gives 254.
uint8_t clamp_byte(double v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Deterministic frame: a sky-like vertical gradient, a soft radial light, slow
// waves, and +-2 of noise from a fixed-seed xorshift generator.
const std::vector<uint8_t>& rendered_frame() {
  // Built once, on the first call. The benchmarks fetch it before their timed loop, so generating
  // it is never measured.
  static const std::vector<uint8_t> frame = [] {
    std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
    // The seed must not be zero: xorshift maps zero to zero, and the noise would be constant.
    uint32_t state = 0x12345678u;
    auto noise = [&state]() {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // The remainder is 0 to 4. The cast to int comes before the subtraction, which would
      // otherwise wrap around in unsigned arithmetic.
      return static_cast<int>(state % 5) - 2;
    };
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const double fy = static_cast<double>(y) / kHeight;
        const double fx = static_cast<double>(x) / kWidth;
        const double dx = fx - 0.6;
        const double dy = fy - 0.35;
        const double light = 90.0 * std::exp(-(dx * dx + dy * dy) * 8.0);
        const double wave = 20.0 * std::sin(fx * 9.0 + fy * 4.0);
        uint8_t* p = &rgb[(size_t{y} * kWidth + x) * 3];
        // At the top left pixel light is about 1.9 and wave is 0, so red is 41.9 plus noise,
        // stored as 39 to 43. Each channel draws its own noise, so reordering these lines changes
        // the image.
        p[0] = clamp_byte(40 + 120 * fy + light + wave + noise());
        p[1] = clamp_byte(70 + 80 * fy + light * 0.8 + noise());
        p[2] = clamp_byte(160 - 90 * fy + light * 0.5 - wave + noise());
      }
    }
    return rgb;
  }();
  return frame;
}

void BM_EngineWriter(benchmark::State& state) {
  const std::vector<uint8_t>& rgb = rendered_frame();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (!png_encode_rgb(rgb.data(), kWidth, kHeight, out)) {
      state.SkipWithError("png_encode_rgb failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rgb.size()));
  state.counters["bytes_out"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EngineWriter)->Unit(benchmark::kMillisecond);

// Reuses the benchmark above with the scalar switch on. That function also returns normally on
// failure, so the switch is cleared before later benchmarks run.
void BM_EngineWriterScalar(benchmark::State& state) {
  cpu_features_test_force_scalar(true);
  BM_EngineWriter(state);
  cpu_features_test_force_scalar(false);
}
BENCHMARK(BM_EngineWriterScalar)->Unit(benchmark::kMillisecond);

void append_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Passing null instead would make libpng use its stdio flush, which would treat the vector pointer
// as a FILE.
void flush_nothing(png_structp) {}

// libpng with its own defaults (adaptive filters), at the given zlib level or
// at its default level when `level` is negative.
bool libpng_encode(const std::vector<uint8_t>& rgb, int level, std::vector<uint8_t>& out) {
  // The write callback only appends, so the previous image must go first. Clearing keeps the
  // capacity the caller reserved.
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // With no error handlers given, a libpng error jumps back here and setjmp returns non-zero, so
  // one branch cleans up for both failures. It must come before the calls below, which can raise
  // such errors.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append_to_vector, flush_nothing);
  if (level >= 0) {
    png_set_compression_level(png, level);
  }
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < kHeight; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rgb[size_t{y} * kWidth * 3]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void BM_Libpng(benchmark::State& state) {
  const std::vector<uint8_t>& rgb = rendered_frame();
  const int level = static_cast<int>(state.range(0));
  std::vector<uint8_t> out;
  // Reserves 6,220,800 + 777,600 bytes, so appends don't reallocate during timing while the file
  // fits.
  out.reserve(rgb.size() + rgb.size() / 8);
  for (auto _ : state) {
    if (!libpng_encode(rgb, level, out)) {
      state.SkipWithError("libpng failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rgb.size()));
  state.counters["bytes_out"] = static_cast<double>(out.size());
  state.SetLabel(level < 0 ? "default level" : "level " + std::to_string(level));
}
BENCHMARK(BM_Libpng)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond);

// The checksums on 1 MiB against zlib's.
const std::vector<uint8_t>& checksum_data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(size_t{1} << 20);
    uint32_t s = 99;
    for (auto& b : d) {
      // Unsigned overflow supplies the modulo 2^32. The top byte is taken because the low bits of
      // such a generator repeat after short periods.
      s = s * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(s >> 24);
    }
    return d;
  }();
  return data;
}

// Passing the result to DoNotOptimize keeps the compiler from dropping a checksum nobody reads.
template <typename Fn>
void run_checksum(benchmark::State& state, Fn fn) {
  const std::vector<uint8_t>& d = checksum_data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(d.data(), d.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_Crc32Engine(benchmark::State& s) {
  run_checksum(s, [](const uint8_t* p, size_t n) { return crc32_update(p, n); });
}
void BM_Crc32Zlib(benchmark::State& s) {
  // The leading :: selects zlib's global function, and 0 is the start value of a new CRC.
  run_checksum(s, [](const uint8_t* p, size_t n) { return ::crc32(0, p, static_cast<uInt>(n)); });
}
void BM_Adler32Engine(benchmark::State& s) {
  run_checksum(s, [](const uint8_t* p, size_t n) { return adler32_update(p, n); });
}
void BM_Adler32Zlib(benchmark::State& s) {
  // Adler-32 starts from 1, not 0 as the CRC does.
  run_checksum(s, [](const uint8_t* p, size_t n) { return ::adler32(1, p, static_cast<uInt>(n)); });
}
BENCHMARK(BM_Crc32Engine);
BENCHMARK(BM_Crc32Zlib);
BENCHMARK(BM_Adler32Engine);
BENCHMARK(BM_Adler32Zlib);

}  // namespace
