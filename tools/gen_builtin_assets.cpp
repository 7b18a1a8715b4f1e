// Writes the built-in asset files the program reads at start-up into an asset
// folder:
//   internal/brdf_256_256_halffloat.raw             split-sum GGX BRDF table
//   internal/textures/bluenoise/128/LDR_RGBA_{0}.png  16 blue-noise images
//   sorvek_images/dummy.png                          the loader image
//
// Usage: gen_builtin_assets <asset folder> [thread count]
// Everything is deterministic; the build runs it whenever the tool changes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lookup_gen/blue_noise.h"
#include "lookup_gen/brdf_lut.h"
#include "lookup_gen/loader_image.h"
#include "lookup_gen/png_rgba.h"

namespace {

// Creates the folder with any missing parents. A folder that already exists sets no error, so the
// tool can run again over the same assets.
bool make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "gen_builtin_assets: could not create %s: %s\n", folder.string().c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <asset folder> [thread count]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // hardware_concurrency() may return 0 when the count is unknown, and atoi gives 0 for text that
  // is not a number. The clamp below turns both into one thread; with none, the pool would compute
  // no images.
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  if (argc >= 3) {
    threads = std::atoi(argv[2]);
  }
  threads = std::max(1, threads);
  const auto start = std::chrono::steady_clock::now();

  const std::filesystem::path internal = root / "internal";
  const std::filesystem::path noise_folder = internal / "textures" / "bluenoise" / "128";
  const std::filesystem::path loader_folder = root / "sorvek_images";
  if (!make_folder(internal) || !make_folder(noise_folder) || !make_folder(loader_folder)) {
    return 1;
  }

  // BRDF table: half floats, little-endian.
  const std::vector<uint16_t> brdf = lookup_gen::brdf_table_halves(threads);
  std::vector<uint8_t> brdf_bytes(brdf.size() * 2);
  // Splitting by value puts the low byte first whatever the host's byte order: 0x3C00 is stored as
  // 00, then 3C.
  for (size_t i = 0; i < brdf.size(); ++i) {
    brdf_bytes[2 * i] = static_cast<uint8_t>(brdf[i] & 0xFF);
    brdf_bytes[2 * i + 1] = static_cast<uint8_t>(brdf[i] >> 8);
  }
  if (!lookup_gen::write_file_atomic((internal / "brdf_256_256_halffloat.raw").string(), brdf_bytes.data(),
                                     brdf_bytes.size())) {
    return 1;
  }

  // Blue noise: the 16 images are independent, so they share the threads.
  std::vector<std::vector<uint8_t>> images(lookup_gen::kBlueNoiseImages);
  {
    // The images vector has its full size before a worker starts and is not resized while they
    // run. Each worker assigns only its own elements, so no lock is needed.
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w) {
      // w is captured by value because the loop changes it while workers run.
      pool.emplace_back([&, w] {
        // Strided split: with 4 threads, worker 1 takes images 1, 5, 9 and 13. Workers numbered 16
        // or higher have nothing to do.
        for (int i = w; i < lookup_gen::kBlueNoiseImages; i += threads) {
          images[i] = lookup_gen::blue_noise_rgba(lookup_gen::kBlueNoiseSize, i);
        }
      });
    }
    for (std::thread& t : pool) {
      t.join();
    }
  }
  // Reading the images is valid only after the joins above. A failed write ends the run with code
  // 1 and leaves the files already written in place.
  for (int i = 0; i < lookup_gen::kBlueNoiseImages; ++i) {
    const std::string name = "LDR_RGBA_" + std::to_string(i) + ".png";
    if (!lookup_gen::write_png_rgba((noise_folder / name).string(), images[i].data(), lookup_gen::kBlueNoiseSize,
                                    lookup_gen::kBlueNoiseSize)) {
      return 1;
    }
  }

  const std::vector<uint8_t> loader =
      lookup_gen::loader_image_rgba(lookup_gen::kLoaderImageWidth, lookup_gen::kLoaderImageHeight);
  if (!lookup_gen::write_png_rgba((loader_folder / "dummy.png").string(), loader.data(),
                                  lookup_gen::kLoaderImageWidth, lookup_gen::kLoaderImageHeight)) {
    return 1;
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("gen_builtin_assets: wrote the built-in assets into %s in %.2f s on %d threads\n",
              root.string().c_str(), seconds, threads);
  return 0;
}
