/*
 * Exercises a recorder that turns frames into numbered PNG files, taking them either as pixel
 * buffers with the bottom row first or as textures to read back. A pattern computed from a seed
 * serves as both input and expected output, so a file in the wrong order, upside down or mixed up
 * shows as a colour mismatch. Tests queue or capture frames, then drain the recorder before
 * checking its final counters, or destroy it before checking the files. Loading a file back
 * changes the data base path, which outlives the call, so both fixtures save it and put it back.
 */
#include "shell/frame_recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_files.h"
#include "engine/api/image/png_writer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "support/gpu_test_env.h"
#include "support/test_env.h"
#include "system/data.h"

namespace fs = std::filesystem;

namespace {

// The colour of pixel (x, y) (y = 0 the top row) of test picture `seed`: every
// pixel differs from its neighbours and from the same pixel of other seeds.
void pattern_pixel(uint32_t seed, uint32_t x, uint32_t y, uint8_t* rgba) {
  // Red depends on x alone and green on y alone, so a vertical flip shows up in green. The casts
  // keep the low 8 bits: seed 1 at (4, 4) gives 59, 37, 1, 201.
  rgba[0] = static_cast<uint8_t>(x * 7 + seed * 31);
  rgba[1] = static_cast<uint8_t>(y * 5 + seed * 17);
  rgba[2] = static_cast<uint8_t>((x ^ y) * 3 + seed);
  rgba[3] = static_cast<uint8_t>(200 + seed);
}

// The picture as the recorder takes it: bottom row first.
FramePixels bottom_up_pattern(FrameRecorder* recorder, uint32_t seed, uint32_t width, uint32_t height) {
  // Taking the buffer from the recorder lets it hand back memory of an earlier frame; the loops
  // overwrite every pixel, so old contents don't matter.
  FramePixels pixels = frame_recorder_buffer(recorder, width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Picture row y lands in buffer row height - 1 - y. For a 37 x 23 frame, the top row starts
      // at byte 22 * 37 * 4 = 3256.
      pattern_pixel(seed, x, y, pixels.data.get() + ((height - 1 - y) * width + x) * 4);
    }
  }
  return pixels;
}

// Loads a written frame (path relative to `folder`'s parent) and compares it with
// the pattern, alpha excepted (the files hold RGB). `tolerance` per channel.
void expect_file_shows(const fs::path& root, const std::string& relative, uint32_t seed, uint32_t width,
                       uint32_t height, int tolerance = 0) {
  SCOPED_TRACE(relative);
  // The loader is given only the relative name, so the base path has to point at the root first.
  // It stays changed after this returns; the fixture's TearDown restores it.
  dataSetBasePath(root.string() + "/");
  CpuImagePtr image = GFXAPI::imgLoad(relative);
  // A failed ASSERT leaves only this helper, so a caller's loop still goes on to check the
  // remaining files.
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->width, width);
  ASSERT_EQ(image->height, height);
  ASSERT_EQ(image->image_type, IMAGE_TYPE_RGBA8);
  int mismatches = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t want[4];
      pattern_pixel(seed, x, y, want);
      const uint8_t* got = image->row(y) + x * 4;
      for (int c = 0; c < 3; ++c) {
        // The increment runs only for channels beyond the tolerance, so the first four mismatches
        // are printed and later ones are just counted for the check at the end.
        if (std::abs(int(got[c]) - int(want[c])) > tolerance && ++mismatches < 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << int(got[c]) << " vs "
                        << int(want[c]);
        }
      }
      // The pattern's own alpha (200 + seed) is not in the file, so a loaded pixel must come back
      // opaque.
      EXPECT_EQ(got[3], 255);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A file that cannot be opened yields an empty vector rather than an error.
std::vector<uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fields not set here, such as first_number and readback_slots, keep their defaults unless a test
// changes them afterwards.
FrameRecorderDesc desc_in(const fs::path& folder, uint32_t workers, std::size_t capacity) {
  FrameRecorderDesc desc;
  desc.folder = folder.string();
  desc.worker_count = workers;
  desc.queue_capacity = capacity;
  desc.print_paths = false;
  return desc;
}

class FrameRecorderFiles : public ::testing::Test {
 protected:
  void TearDown() override { dataSetBasePath(saved_base_); }
  // Read when the fixture is constructed, before the test body can change the path.
  std::string saved_base_ = dataBasePath();
  testenv::TempDir dir_;
};

TEST(FrameFilePath, EightDigitsZeroPadded) {
  struct Case {
    const char* folder;
    uint32_t number;
    const char* want;
  };
  // Eight digits is a minimum width, not a limit: 123456789 keeps all nine digits.
  const Case cases[] = {
      {"frames", 0, "frames/frame00000000.png"},
      {"frames", 7, "frames/frame00000007.png"},
      {"frames", 12345678, "frames/frame12345678.png"},
      {"frames", 123456789, "frames/frame123456789.png"},
      {"/tmp/out", 42, "/tmp/out/frame00000042.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_file_path(c.folder, c.number), c.want);
  }
}

// With three workers, files may finish in any order. Frame i is drawn with seed i, so checking
// file i against seed i proves that the number given at queuing stays with its pixels.
TEST_F(FrameRecorderFiles, QueuedFramesAreWrittenUprightInNumberOrder) {
  const fs::path folder = dir_.path() / "frames";  // made by the recorder
  FrameRecorder* recorder = frame_recorder_create(desc_in(folder, 3, 4));
  ASSERT_TRUE(fs::is_directory(folder));
  constexpr uint32_t kWidth = 37, kHeight = 23, kFrames = 9;
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frame_recorder_queue(recorder, bottom_up_pattern(recorder, i, kWidth, kHeight), kWidth, kHeight), i);
  }
  // The written count is final only once the workers have emptied the queue.
  frame_recorder_drain(recorder);
  const FrameRecorderStats stats = frame_recorder_stats(recorder);
  EXPECT_EQ(stats.queued, kFrames);
  EXPECT_EQ(stats.written, kFrames);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(stats.next_number, kFrames);
  frame_recorder_destroy(recorder);

  for (uint32_t i = 0; i < kFrames; ++i) {
    expect_file_shows(dir_.path(), frame_file_path("frames", i), i, kWidth, kHeight);
  }
  // Nine frames use numbers 0 to 8, so 9 is the first name that must not exist.
  EXPECT_FALSE(fs::exists(folder / "frame00000009.png"));
}

TEST_F(FrameRecorderFiles, NumberingStartsWhereAsked) {
  FrameRecorderDesc desc = desc_in(dir_.path() / "frames", 1, 1);
  desc.first_number = 41;
  FrameRecorder* recorder = frame_recorder_create(desc);
  EXPECT_EQ(frame_recorder_queue(recorder, bottom_up_pattern(recorder, 1, 4, 4), 4, 4), 41);
  EXPECT_EQ(frame_recorder_queue(recorder, bottom_up_pattern(recorder, 2, 4, 4), 4, 4), 42);
  // There is no drain before this, so the file checks below rely on destroy finishing the queued
  // frames.
  frame_recorder_destroy(recorder);
  EXPECT_TRUE(fs::exists(dir_.path() / "frames" / "frame00000041.png"));
  EXPECT_TRUE(fs::exists(dir_.path() / "frames" / "frame00000042.png"));
}

TEST_F(FrameRecorderFiles, QueueStaysBoundedAndShutdownLosesNothing) {
  // One slow-ish writer, a queue of one: the producer must wait rather than pile
  // frames up, and destroying the recorder right after queuing still writes all.
  constexpr uint32_t kWidth = 160, kHeight = 120, kFrames = 24;
  const fs::path folder = dir_.path() / "frames";
  FrameRecorder* recorder = frame_recorder_create(desc_in(folder, 1, 1));
  for (uint32_t i = 0; i < kFrames; ++i) {
    // A refused frame returns -1, so any number from 0 up means the frame was accepted.
    ASSERT_GE(frame_recorder_queue(recorder, bottom_up_pattern(recorder, i, kWidth, kHeight), kWidth, kHeight), 0);
    const FrameRecorderStats stats = frame_recorder_stats(recorder);
    // Running (1 worker) + queued (capacity 1) + the one being handed over.
    EXPECT_LE(stats.max_pending, stats.queue_capacity + stats.worker_count + 1);
  }
  frame_recorder_destroy(recorder);
  for (uint32_t i = 0; i < kFrames; ++i) {
    // Builds the name without frame_file_path: for i = 12, six zeros and "12" give
    // frame00000012.png.
    EXPECT_TRUE(fs::exists(folder / ("frame" + std::string(8 - std::to_string(i).size(), '0') + std::to_string(i) +
                                     ".png")))
        << i;
  }
  // Only the last frame has its pixels compared; the earlier ones are checked for existence.
  expect_file_shows(dir_.path(), frame_file_path("frames", kFrames - 1), kFrames - 1, kWidth, kHeight);
}

TEST_F(FrameRecorderFiles, BuffersOfWrittenFramesAreReused) {
  FrameRecorder* recorder = frame_recorder_create(desc_in(dir_.path(), 1, 2));
  FramePixels first = bottom_up_pattern(recorder, 0, 8, 8);
  // The address must be noted before the move below gives the buffer away.
  const uint8_t* address = first.data.get();
  ASSERT_EQ(frame_recorder_queue(recorder, std::move(first), 8, 8), 0);
  // The buffer can be reused only after its frame is written, so asking for one without draining
  // would race with the worker.
  frame_recorder_drain(recorder);
  FramePixels again = frame_recorder_buffer(recorder, 8, 8);
  EXPECT_EQ(again.data.get(), address);
  EXPECT_EQ(again.size, 8u * 8u * 4u);
  // Another size never gets a buffer of the old one.
  FramePixels other = frame_recorder_buffer(recorder, 9, 8);
  EXPECT_EQ(other.size, 9u * 8u * 4u);
  frame_recorder_destroy(recorder);
}

TEST_F(FrameRecorderFiles, MalformedFramesAreRefusedWithoutANumber) {
  FrameRecorder* recorder = frame_recorder_create(desc_in(dir_.path(), 1, 1));
  struct Case {
    uint32_t buffer_width, buffer_height, width, height;
  };
  // A 4 x 4 buffer holds 64 bytes, while these sizes need 80, 48 and 0. So a buffer that is too
  // large is refused as well as one too small, and so is a zero width.
  const Case cases[] = {{4, 4, 5, 4}, {4, 4, 4, 3}, {4, 4, 0, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(frame_recorder_queue(recorder, frame_recorder_buffer(recorder, c.buffer_width, c.buffer_height),
                                   c.width, c.height),
              -1);
  }
  EXPECT_EQ(frame_recorder_queue(recorder, FramePixels{}, 4, 4), -1);
  // Refusals use up no number, so the next valid frame still becomes 0 and the sequence has no
  // gap.
  EXPECT_EQ(frame_recorder_stats(recorder).next_number, 0u);
  EXPECT_EQ(frame_recorder_queue(recorder, bottom_up_pattern(recorder, 0, 4, 4), 4, 4), 0);
  frame_recorder_destroy(recorder);
}

TEST_F(FrameRecorderFiles, UnwritableFolderCountsFailuresWithoutCrashing) {
  // A regular file stands where the parent folder should be, so the "frames" folder below it
  // cannot be created.
  const fs::path blocker = dir_.path() / "not_a_folder";
  testenv::write_text_file(blocker, "x");
  FrameRecorder* recorder = frame_recorder_create(desc_in(blocker / "frames", 2, 2));
  for (uint32_t i = 0; i < 3; ++i) {
    frame_recorder_queue(recorder, bottom_up_pattern(recorder, i, 4, 4), 4, 4);
  }
  // Drain has to return even though every write fails; failed frames count as finished.
  frame_recorder_drain(recorder);
  const FrameRecorderStats stats = frame_recorder_stats(recorder);
  EXPECT_EQ(stats.written, 0u);
  EXPECT_EQ(stats.failed, 3u);
  frame_recorder_destroy(recorder);
}

// ----- read-back from textures (headless device)

class FrameCaptureTest : public GpuTest {
 protected:
  // Textures are released before the base fixture's teardown runs.
  void TearDown() override {
    for (Texture* t : textures_) {
      txtRelease(t);
    }
    dataSetBasePath(saved_base_);
    GpuTest::TearDown();
  }

  // A texture showing pattern `seed`, uploaded in the texture's own type.
  Texture* pattern_texture(int32_t image_type, uint32_t width, uint32_t height, uint32_t seed) {
    Texture* t = txtCreate("capture", kTextureKind2D, static_cast<int32_t>(width), static_cast<int32_t>(height),
                           image_type);
    // Registered at once, so TearDown releases the texture even if a failed ASSERT ends the test
    // early.
    textures_.push_back(t);
    fill(t, seed);
    return t;
  }

  // Builds the picture top row first on the CPU and uploads it over the existing contents, so one
  // texture can show a new seed for each capture.
  void fill(Texture* t, uint32_t seed) {
    CpuImagePtr image = imgCreate(static_cast<uint32_t>(t->width), static_cast<uint32_t>(t->height), t->image_type);
    for (uint32_t y = 0; y < image->height; ++y) {
      for (uint32_t x = 0; x < image->width; ++x) {
        uint8_t rgba[4];
        pattern_pixel(seed, x, y, rgba);
        if (t->image_type == IMAGE_TYPE_RGBA8) {
          std::memcpy(image->row(y) + x * 4, rgba, 4);
        } else {  // rgba16f
          // Four 16-bit halves make 8 bytes per pixel, hence the x * 8 step.
          auto* h = reinterpret_cast<uint16_t*>(image->row(y) + x * 8);
          for (int c = 0; c < 4; ++c) {
            // Bytes are scaled to the range 0 to 1, so 200 becomes about 0.784. Converting back to
            // 8 bits may round differently, which the tolerance of 1 allows for.
            h[c] = image_half_from_float(rgba[c] / 255.0);
          }
        }
      }
    }
    txtUpdate(t, image.get(), 0);
  }

  std::string saved_base_ = dataBasePath();
  testenv::TempDir dir_;
  std::vector<Texture*> textures_;
};

TEST_F(FrameCaptureTest, CapturedTexturesBecomeUprightFilesInCaptureOrder) {
  struct Case {
    int32_t image_type;
    int tolerance;  // the half-float path is converted by a blit
  };
  const Case cases[] = {{IMAGE_TYPE_RGBA8, 0}, {IMAGE_TYPE_RGBA16F, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image_type);
    // Each image type gets its own folder, because both runs number their frames from 0.
    const fs::path folder = dir_.path() / ("frames" + std::to_string(c.image_type));
    FrameRecorderDesc desc = desc_in(folder, 2, 2);
    desc.readback_slots = 2;
    FrameRecorder* recorder = frame_recorder_create(desc);
    constexpr uint32_t kWidth = 48, kHeight = 30, kFrames = 5;  // more frames than read-back slots
    Texture* t = pattern_texture(c.image_type, kWidth, kHeight, 0);
    for (uint32_t i = 0; i < kFrames; ++i) {
      // The same texture is overwritten while earlier captures may still be in flight, so each
      // file must show the contents from the moment of its capture.
      fill(t, i);
      ASSERT_TRUE(frame_recorder_capture(recorder, t->id));
      EXPECT_LE(frame_recorder_stats(recorder).in_flight, 2u);
    }
    // Drain must also complete read-backs still in flight, not only queued writes; the counters
    // below check both.
    frame_recorder_drain(recorder);
    const FrameRecorderStats stats = frame_recorder_stats(recorder);
    EXPECT_EQ(stats.captured, kFrames);
    EXPECT_EQ(stats.written, kFrames);
    EXPECT_EQ(stats.in_flight, 0u);
    frame_recorder_destroy(recorder);
    // Pins the layout a captured texture is left in, which later users of the texture have to
    // start from.
    EXPECT_EQ(grdGetTextureRecord(t->id)->layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    for (uint32_t i = 0; i < kFrames; ++i) {
      expect_file_shows(dir_.path(), frame_file_path(folder.filename().string(), i), i, kWidth, kHeight,
                        c.tolerance);
    }
  }
}

// Writers read captured frames straight from the read-back slots: the files are
// the bytes the writer makes of the same pixels handed over bottom row first, no
// pixel buffer is made for them, and with one slow writer the frames whose pixels
// the writers hold never outnumber the slots (the capture waits for a slot instead).
TEST_F(FrameCaptureTest, CapturesAreWrittenFromTheSlotsWithoutPixelBuffers) {
  const fs::path folder = dir_.path() / "frames";
  // The queue capacity of 6 is larger than the 2 slots, so the slots are what limits the capture
  // here.
  FrameRecorderDesc desc = desc_in(folder, 1, 6);
  desc.readback_slots = 2;
  FrameRecorder* recorder = frame_recorder_create(desc);
  constexpr uint32_t kWidth = 160, kHeight = 90, kFrames = 8;
  Texture* t = pattern_texture(IMAGE_TYPE_RGBA8, kWidth, kHeight, 0);
  for (uint32_t i = 0; i < kFrames; ++i) {
    fill(t, i);
    ASSERT_TRUE(frame_recorder_capture(recorder, t->id));
  }
  frame_recorder_drain(recorder);
  const FrameRecorderStats stats = frame_recorder_stats(recorder);
  EXPECT_EQ(stats.written, kFrames);
  // Captures must not fall back to the pixel buffers that frame_recorder_buffer hands out.
  EXPECT_EQ(stats.buffers_made, 0u);
  // Unfinished frames: at most one per slot, plus the one the writer has taken
  // its rows out of (its slot already back) and is still encoding.
  EXPECT_LE(stats.max_pending, 3u);
  frame_recorder_destroy(recorder);
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> bottom_up(kWidth * kHeight * 4);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        pattern_pixel(i, x, y, &bottom_up[((kHeight - 1 - y) * kWidth + x) * 4]);
      }
    }
    const fs::path reference = dir_.path() / ("reference" + std::to_string(i) + ".png");
    // The reference writer also takes the bottom row first, so the picture is flipped when filling
    // the array above.
    ASSERT_TRUE(saveImagePNG(reference.string(), bottom_up.data(), kWidth, kHeight));
    const fs::path written = dir_.path() / frame_file_path("frames", i);
    // Compares the encoded files byte for byte, not just their pixels. Comparing inside
    // EXPECT_TRUE keeps a failure from printing both byte arrays.
    EXPECT_TRUE(file_bytes(written) == file_bytes(reference)) << written;
  }
}

TEST_F(FrameCaptureTest, DestroyTakesOutCapturesStillInFlight) {
  const fs::path folder = dir_.path() / "frames";
  FrameRecorder* recorder = frame_recorder_create(desc_in(folder, 1, 1));
  Texture* t = pattern_texture(IMAGE_TYPE_RGBA8, 16, 8, 3);
  ASSERT_TRUE(frame_recorder_capture(recorder, t->id));
  // The read-back is still pending right after the capture, so destroy has to finish it, queue it
  // and write it without a drain.
  EXPECT_EQ(frame_recorder_stats(recorder).in_flight, 1u);
  frame_recorder_destroy(recorder);
  expect_file_shows(dir_.path(), frame_file_path("frames", 0), 3, 16, 8);
}

TEST_F(FrameCaptureTest, TexturesThatCannotBeReadBackAreRefused) {
  FrameRecorder* recorder = frame_recorder_create(desc_in(dir_.path(), 1, 1));
  Texture* depth = txtCreate("depth", kTextureKind2D, 8, 8, IMAGE_TYPE_DEPTH32F_TARGET);
  textures_.push_back(depth);
  // Three refusals: a depth format, id 0 and an id that no texture here was given. Each must
  // return false and leave the captured count and the numbering untouched.
  EXPECT_FALSE(frame_recorder_capture(recorder, depth->id));
  EXPECT_FALSE(frame_recorder_capture(recorder, 0));
  EXPECT_FALSE(frame_recorder_capture(recorder, 999999));
  const FrameRecorderStats stats = frame_recorder_stats(recorder);
  EXPECT_EQ(stats.captured, 0u);
  EXPECT_EQ(stats.next_number, 0u);
  frame_recorder_destroy(recorder);
}

}  // namespace
