// The screenshot accumulation effect at a small render size (32 x 24, so a
// 128 x 96 target): the pass-through copy, the running average and its reset,
// "temp.png" (size, orientation, both buttons in one frame, a failed write), the
// node without its shader, the target size the device's memory allows, and the
// targets made on first use within the budget all screenshot nodes share.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/gpu_memory.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_files.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_file.h"
#include "fx/texture/postscreenshotfx.h"
#include "post_test_env.h"
#include "support/status_log.h"
#include "support/test_env.h"
#include "system/data.h"

namespace {

using posttest::Picture;
using posttest::PostTest;

Picture uniform(int w, int h, float r, float g, float b) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) p.set(x, y, r, g, b, 1.0f);
  }
  return p;
}

// The RGBA32F texels of the accumulation target.
std::vector<float> read_target(const Texture* t) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(texture_read_level_now(t->id, 0, 0, &bytes));
  std::vector<float> texels(bytes.size() / 4);
  std::memcpy(texels.data(), bytes.data(), texels.size() * 4);
  return texels;
}

// Every texel holds the colour (r, g, b) averaged over `frames` frames.
void expect_target(const Texture* t, float value, float frames, const char* what) {
  SCOPED_TRACE(what);
  const std::vector<float> texels = read_target(t);
  ASSERT_EQ(texels.size(), static_cast<std::size_t>(t->width) * t->height * 4);
  for (std::size_t i = 0; i < texels.size(); i += 4) {
    ASSERT_NEAR(texels[i + 0], value, 2e-3f) << "texel " << i / 4;
    ASSERT_NEAR(texels[i + 1], value, 2e-3f) << "texel " << i / 4;
    ASSERT_EQ(texels[i + 3], frames) << "texel " << i / 4;
  }
}

CpuImagePtr load_png(const std::filesystem::path& path) {
  const std::string bytes = testenv::read_text_file(path);
  DataFile* file = dataFileOpenMemory(bytes.data(), bytes.size());
  std::vector<std::string> messages;
  CpuImagePtr image = imgLoadTypePNG(file, messages);
  dataFileClose(file);
  return image;
}

}  // namespace

class PostScreenshotTest : public PostTest {
 protected:
  void SetUp() override {
    PostTest::SetUp();
    node_ = make<postscreenshotfx>("PostScreenshot", "shot");
    ASSERT_NE(node_, nullptr);
    component_status_listener_add(&status_);
  }
  // One use of the node with a picture; the buttons as given for this frame.
  Picture frame(const Picture& picture, bool screenshot = false, bool reset = false) {
    node_->param(PostScreenshotParam::Screenshot)->value[0] = screenshot ? 1.0f : 0.0f;
    node_->param(PostScreenshotParam::Reset)->value[0] = reset ? 1.0f : 0.0f;
    const Pair p = pair(picture);
    Picture out = apply(node_, p);
    node_->param(PostScreenshotParam::Screenshot)->value[0] = 0.0f;
    node_->param(PostScreenshotParam::Reset)->value[0] = 0.0f;
    return out;
  }
  std::filesystem::path png_path() const { return work_.path() / kPostScreenshotFile; }

  testenv::TempDir work_;
  testenv::LogCapture log_{work_.path()};  // also the working folder "temp.png" goes to
  postscreenshotfx* node_ = nullptr;
  StatusLog status_;
};

TEST_F(PostScreenshotTest, AFrameWithoutRequestsPassesTheSourceThroughAndAccumulates) {
  Picture input(32, 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) input.set(x, y, x / 32.0f, y / 24.0f, ((x ^ y) & 3) / 3.0f, 0.5f);
  }
  EXPECT_EQ(node_->supersampled, nullptr) << "made by the first use";
  const Picture out = frame(input);
  ASSERT_NE(node_->supersampled, nullptr);
  EXPECT_EQ(node_->supersampled->width, 128);
  EXPECT_EQ(node_->supersampled->height, 96);
  for (std::size_t i = 0; i < input.rgba.size(); ++i) ASSERT_NEAR(out.rgba[i], input.rgba[i], 2.5e-3f) << i;
  EXPECT_EQ(node_->last_reset_sent, 0);
  // The target's texel (4x + 1, 4y + 1) lies between source pixels x - 1 and x
  // (an eighth of a pixel left of and above x's centre), linearly filtered.
  const std::vector<float> texels = read_target(node_->supersampled);
  for (int y = 1; y < 24; ++y) {
    for (int x = 1; x < 32; ++x) {
      const float* t = texels.data() + ((4 * y + 1) * 128 + 4 * x + 1) * 4;
      const float want_r = (x - 0.125f) / 32.0f;
      const float want_g = (y - 0.125f) / 24.0f;
      ASSERT_NEAR(t[0], want_r, 2e-3f) << x << "," << y;
      ASSERT_NEAR(t[1], want_g, 2e-3f) << x << "," << y;
      ASSERT_EQ(t[3], 1.0f) << x << "," << y;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(png_path()));
}

TEST_F(PostScreenshotTest, ResetSendsOneToTheNextPassAndZeroAfter) {
  struct Step {
    float value;
    bool reset;
    int32_t sent;     // the reset value this frame's pass receives
    float average;    // the target afterwards
    float frames;
  };
  const Step steps[] = {
      {0.2f, false, 0, 0.2f, 1.0f},  // a fresh target starts with the first frame
      {0.6f, true, 0, 0.4f, 2.0f},   // pressed now: this pass still accumulates
      {1.0f, false, 1, 1.0f, 1.0f},  // the next pass starts over
      {0.0f, false, 0, 0.5f, 2.0f},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    frame(uniform(32, 24, s.value, s.value, s.value), false, s.reset);
    EXPECT_EQ(node_->last_reset_sent, s.sent);
    expect_target(node_->supersampled, s.average, s.frames, "after the frame");
  }
  // The flag is shared: a reset on this node restarts the next screenshot node that runs.
  frame(uniform(32, 24, 0.0f, 0.0f, 0.0f), false, true);
  auto* other = make<postscreenshotfx>("PostScreenshot", "other");
  const Pair p = pair(uniform(32, 24, 0.3f, 0.3f, 0.3f));
  apply(other, p);
  EXPECT_EQ(other->last_reset_sent, 1);
  frame(uniform(32, 24, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(node_->last_reset_sent, 0);
}

TEST_F(PostScreenshotTest, TheScreenshotIsTheTargetWithItsRowZeroFirst) {
  Picture input = uniform(32, 24, 0.0f, 0.0f, 1.0f);
  for (int x = 0; x < 32; ++x) input.set(x, 0, 1.0f, 0.0f, 0.0f);
  frame(input, true);
  ASSERT_TRUE(std::filesystem::exists(png_path()));
  CpuImagePtr png = load_png(png_path());
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->width, 128u);
  EXPECT_EQ(png->height, 96u);
  // Target rows 0 and 1 sample the source's row 0 only (clamped at the edge);
  // the last rows the last source row.
  for (uint32_t row : {0u, 1u}) {
    for (uint32_t x = 0; x < 128; ++x) {
      const uint8_t* px = png->pixels + (row * 128 + x) * 4;
      ASSERT_EQ(px[0], 255) << row << "," << x;
      ASSERT_EQ(px[1], 0) << row << "," << x;
      ASSERT_EQ(px[2], 0) << row << "," << x;
    }
  }
  for (uint32_t x = 0; x < 128; ++x) {
    const uint8_t* px = png->pixels + (95 * 128 + x) * 4;
    ASSERT_EQ(px[0], 0) << x;
    ASSERT_EQ(px[2], 255) << x;
  }
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work_.path())) {
    if (entry.path().filename().string().rfind("temp.png", 0) == 0) ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(PostScreenshotTest, ScreenshotAndResetInOneFrame) {
  frame(uniform(32, 24, 0.2f, 0.2f, 0.2f));
  frame(uniform(32, 24, 0.6f, 0.6f, 0.6f), true, true);
  // The file holds the accumulation including this frame: (0.2 + 0.6) / 2.
  CpuImagePtr png = load_png(png_path());
  ASSERT_NE(png, nullptr);
  for (uint32_t i = 0; i < png->width * png->height; ++i) ASSERT_NEAR(png->pixels[i * 4], 102, 1) << i;
  // And the next frame starts over.
  frame(uniform(32, 24, 1.0f, 1.0f, 1.0f));
  EXPECT_EQ(node_->last_reset_sent, 1);
  expect_target(node_->supersampled, 1.0f, 1.0f, "restarted");
}

TEST_F(PostScreenshotTest, AFailedWriteIsLoggedAndLosesNothing) {
  testenv::write_text_file(png_path(), "the previous screenshot");
  frame(uniform(32, 24, 0.5f, 0.5f, 0.5f));
  dataTestFailWrites(true);
  frame(uniform(32, 24, 0.5f, 0.5f, 0.5f), true);
  dataTestFailWrites(false);
  EXPECT_TRUE(log_.contains("Failed to write <temp.png>")) << log_.text();
  EXPECT_EQ(testenv::read_text_file(png_path()), "the previous screenshot");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work_.path())) {
    if (entry.path().filename().string().rfind("temp.png", 0) == 0) ++files;
  }
  EXPECT_EQ(files, 1);
  // The accumulation goes on, and the next press writes it.
  frame(uniform(32, 24, 0.5f, 0.5f, 0.5f), true);
  expect_target(node_->supersampled, 0.5f, 3.0f, "kept");
  CpuImagePtr png = load_png(png_path());
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->width, 128u);
}

TEST_F(PostScreenshotTest, WithoutItsShaderNothingIsRecordedAtAll) {
  post_programs_forget();  // the programs load again, without the file
  std::filesystem::remove(asset(kPostScreenshotShader));
  auto* lost = make<postscreenshotfx>("PostScreenshot", "lost");
  EXPECT_FALSE(post_program_ok(lost->program));
  const Pair p = pair(uniform(32, 24, 0.5f, 0.5f, 0.5f), VkClearColorValue{{0.0f, 0.0f, 1.0f, 1.0f}});
  lost->param(PostScreenshotParam::Screenshot)->value[0] = 1.0f;
  const Picture out = apply(lost, p);
  EXPECT_EQ(lost->supersampled, nullptr) << "a node that cannot accumulate makes no target";
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(out.at(x, y)[0], 0.0f);
      ASSERT_EQ(out.at(x, y)[2], 1.0f);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(png_path()));
}

// Device memory the allocator has handed out, over every heap.
uint64_t allocated_device_bytes() {
  GpuAllocator* allocator = GFXAPI::GetDeviceContext().allocator;
  uint64_t bytes = 0;
  for (uint32_t h = 0; h < gpu_memory_heap_count(allocator); ++h) {
    bytes += gpu_memory_heap_stats(allocator, h).allocation_bytes;
  }
  return bytes;
}

// A graph file with a dozen screenshot nodes loads without a single target
// (measured in the allocator's statistics); each node makes its target at its
// first use. All targets share one budget: a node that would take them past it
// reports once, makes nothing and passes the picture on, and makes its target
// once a deleted node has made room. With the device's budget all twelve fit.
TEST_F(PostScreenshotTest, ADozenNodesLoadWithoutTargetsAndShareOneBudget) {
  constexpr int kNodes = 12;
  constexpr uint64_t kTargetBytes = 128ull * 96 * 16;
  nlohmann::json components = nlohmann::json::array();
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = "dozen" + std::to_string(i);
    components.push_back({{"id", 2 * i + 1},
                          {"name", name},
                          {"outputs", nlohmann::json::array({{{"id", 2 * i + 2}}})},
                          {"parent_id", 0},
                          {"type", "PostScreenshot"},
                          {"uuid", 7000 + i},
                          {"variables", {{"branch_name", name}, {"variables", nlohmann::json::array()}}}});
  }
  write_asset("projects/p/graph.json", nlohmann::json{{"components", components}}.dump(2));
  const uint64_t before_load = allocated_device_bytes();
  ASSERT_TRUE(Load("projects/p/graph.json"));
  std::vector<postscreenshotfx*> nodes;
  for (EngineComponent* c : *project_->components) {
    auto* shot = dynamic_cast<postscreenshotfx*>(c);
    if (shot && shot != node_) nodes.push_back(shot);
  }
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kNodes));
  EXPECT_LT(allocated_device_bytes() - before_load, kTargetBytes) << "loading made accumulation targets";
  for (const postscreenshotfx* n : nodes) EXPECT_EQ(n->supersampled, nullptr) << n->name;
  EXPECT_EQ(postscreenshot_bytes_in_use(), 0u);

  // Room for two targets and a half.
  postscreenshot_budget_test_set(kTargetBytes * 5 / 2);
  const Picture input = uniform(32, 24, 0.25f, 0.5f, 0.75f);
  const Pair p = pair(input);
  const uint64_t before_use = allocated_device_bytes();
  for (int i = 0; i < 2; ++i) {
    apply(nodes[i], p);
    ASSERT_NE(nodes[i]->supersampled, nullptr) << i;
  }
  EXPECT_EQ(postscreenshot_bytes_in_use(), 2 * kTargetBytes);
  auto reports_of = [&](const postscreenshotfx* n) {
    std::vector<StatusLog::Entry> found;
    for (const StatusLog::Entry& e : status_.seen) {
      if (e.uuid == n->uuid) found.push_back(e);
    }
    return found;
  };
  postscreenshotfx* third = nodes[2];
  for (int use = 0; use < 3; ++use) {
    texture_clear_color_now(p.destination_colour, VkClearColorValue{});
    EXPECT_FALSE(third->effect.apply(&camera_, p.source, p.destination, Renderer::Deferred, Timestep{}))
        << "nothing written: the chain passes the picture on";
  }
  EXPECT_EQ(third->supersampled, nullptr);
  EXPECT_EQ(third->last_reset_sent, -1) << "nothing accumulated";
  const std::vector<StatusLog::Entry> reports = reports_of(third);
  ASSERT_EQ(reports.size(), 1u) << "one report, not one per use";
  EXPECT_EQ(reports[0].status, 2);
  EXPECT_NE(reports[0].text.find("does not fit"), std::string::npos) << reports[0].text;
  EXPECT_TRUE(log_.contains("postscreenshotfx:dozen2")) << log_.text();
  EXPECT_LE(allocated_device_bytes() - before_use, kTargetBytes * 5 / 2) << "the targets stay within the budget";

  // A deleted node makes room: the next use makes the target and clears the status.
  auto& list = *project_->components;
  list.erase(std::remove(list.begin(), list.end(), nodes[0]), list.end());
  delete nodes[0];
  nodes.erase(nodes.begin());
  EXPECT_EQ(postscreenshot_bytes_in_use(), kTargetBytes);
  const Picture out = apply(third, p);
  ASSERT_NE(third->supersampled, nullptr);
  EXPECT_EQ(reports_of(third).back().status, 0);
  for (std::size_t i = 0; i < input.rgba.size(); ++i) ASSERT_NEAR(out.rgba[i], input.rgba[i], 2.5e-3f) << i;

  // With the device's budget (a quarter of its memory) every node gets its target.
  postscreenshot_budget_test_set(0);
  for (postscreenshotfx* n : nodes) {
    apply(n, p);
    EXPECT_NE(n->supersampled, nullptr) << n->name;
  }
  EXPECT_EQ(postscreenshot_bytes_in_use(), static_cast<uint64_t>(nodes.size()) * kTargetBytes);
  EXPECT_LE(postscreenshot_bytes_in_use(), postscreenshot_budget_bytes());
}

TEST(PostScreenshotSize, FourTimesTheRenderSizeWhereTheMemoryAllows) {
  struct Case {
    int32_t w, h;
    uint64_t heap;
    int32_t want_w, want_h;
  };
  constexpr uint64_t kGiB = 1ull << 30;
  const Case cases[] = {
      {1920, 1080, 16 * kGiB, 7680, 4320},
      {1920, 1080, 4ull * 16 * 7680 * 4320, 7680, 4320},             // exactly a quarter
      {1920, 1080, 4ull * 16 * 3840 * 2160, 3840, 2160},             // 16:9 steps of 16 x 9
      {1920, 1080, 4ull * 16 * 7680 * 4320 - 1, 7664, 4311},        // one step smaller
      {32, 24, 16 * kGiB, 128, 96},
      {32, 24, 0, 1, 1},
  };
  for (const Case& c : cases) {
    const PostScreenshotSize size = postscreenshot_target_size(c.w, c.h, c.heap);
    EXPECT_EQ(size.width, c.want_w) << c.w << "x" << c.h << " heap " << c.heap;
    EXPECT_EQ(size.height, c.want_h) << c.w << "x" << c.h << " heap " << c.heap;
  }
}
