/*
 * Accumulates the picture over many uses in a large float texture owned by each node and can save
 * that texture as a PNG. `Apply` makes sure the target exists, copies the source to the
 * destination, dispatches the accumulate shader over the whole target, and handles the two buttons
 * after the pass has ended. Target creation is limited by a budget that depends on a process-wide
 * list of live nodes, so constructor and destructor must keep that list exact. The reset flag is
 * process-wide as well and is consumed by the first node that dispatches.
 */
#include "fx/texture/postscreenshotfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_memory.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_type.h"
#include "engine/api/image/png_writer.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/render_size.h"

namespace {

using P = ParamType;

const std::array kPostScreenshotParams{
    NodeParam{.name = "Screenshot", .type = P::Button},
    NodeParam{.name = "Reset", .type = P::Button},
};

// Divides the target's width and height into dispatch groups in `Apply`.
constexpr uint32_t kPostScreenshotGroupSize = 8;

// One instance is shared through `process_state`; the accessors below return references into it,
// so assigning to their result changes the shared state.
struct PostScreenshotState {
  bool size_warned = false;
  uint64_t budget_override = 0;  // 0: the device's own budget
  // Every screenshot node alive, so that the budget counts what their targets hold.
  std::vector<postscreenshotfx*> live_nodes;
  int32_t reset_flag = 0;
};

bool& size_warned() { return process_state<PostScreenshotState>().size_warned; }

uint64_t& budget_override() { return process_state<PostScreenshotState>().budget_override; }

std::vector<postscreenshotfx*>& live_nodes() { return process_state<PostScreenshotState>().live_nodes; }

constexpr uint64_t kTargetTexelBytes = 16;  // RGBA32F

// Works in 64 bits and treats negative sizes as zero. A 7680 x 4320 target takes 530,841,600
// bytes, or 506.25 MB.
uint64_t target_bytes(int64_t width, int64_t height) {
  return static_cast<uint64_t>(std::max<int64_t>(width, 0)) * static_cast<uint64_t>(std::max<int64_t>(height, 0)) *
         kTargetTexelBytes;
}

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The largest device-local heap (0 when the device does not say).
uint64_t device_heap_bytes() {
  const DeviceContext& dc = GFXAPI::GetDeviceContext();
  // The resulting budget of 0 refuses every target, since even 1 x 1 needs 16 bytes.
  if (!dc.allocator) return 0;
  const VkPhysicalDeviceMemoryProperties& props = gpu_allocator_memory_properties(dc.allocator);
  uint64_t largest = 0;
  for (uint32_t h = 0; h < props.memoryHeapCount; ++h) {
    if (props.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
      // The largest heap counts, not the sum of them, because a single memory allocation comes
      // from one heap.
      largest = std::max<uint64_t>(largest, props.memoryHeaps[h].size);
    }
  }
  return largest;
}

}  // namespace

// With a 1 GiB heap and a 1920 x 1080 render size, the budget is 268,435,456 bytes and the
// fourfold size does not fit. The aspect reduces to 16 x 9, one unit costs 2304 bytes, and the
// largest factor is 341, giving 5456 x 3069.
PostScreenshotSize postscreenshot_target_size(int32_t render_width, int32_t render_height, uint64_t heap_bytes) {
  const int64_t w = std::max(1, render_width);
  const int64_t h = std::max(1, render_height);
  constexpr uint64_t kTexelBytes = 16;
  const uint64_t budget = heap_bytes / 4;
  if (static_cast<uint64_t>(4 * w) * static_cast<uint64_t>(4 * h) * kTexelBytes <= budget) {
    return {static_cast<int32_t>(4 * w), static_cast<int32_t>(4 * h)};
  }
  // Both sides are at least 1 here, so the divisor is never zero.
  const int64_t g = std::gcd(w, h);
  const int64_t aw = w / g;
  const int64_t ah = h / g;
  // The largest whole factor n with (aw n) x (ah n) texels inside the budget.
  const uint64_t unit = static_cast<uint64_t>(aw) * static_cast<uint64_t>(ah) * kTexelBytes;
  // The square root is only a first guess, as floating point may land one off; the two loops below
  // settle the exact factor with integer arithmetic.
  auto n = static_cast<int64_t>(std::sqrt(static_cast<double>(budget / unit)));
  while (n > 0 && static_cast<uint64_t>(aw * n) * static_cast<uint64_t>(ah * n) * kTexelBytes > budget) --n;
  while (static_cast<uint64_t>(aw * (n + 1)) * static_cast<uint64_t>(ah * (n + 1)) * kTexelBytes <= budget) ++n;
  // A factor of 4g is exactly four times the render size, so the result never exceeds that.
  n = std::min(n, 4 * g);
  // Sides with no common divisor make the unit as large as the render size itself: 1921 x 1080
  // needs 33,194,880 bytes, so a 64 MiB heap, with a budget of 16,777,216, ends here.
  if (n < 1) return {1, 1};
  return {static_cast<int32_t>(aw * n), static_cast<int32_t>(ah * n)};
}

uint64_t postscreenshot_budget_bytes() {
  if (budget_override() != 0) return budget_override();
  return device_heap_bytes() / 4;
}

// Adds up real texture sizes rather than a running counter, so releasing a target needs no
// bookkeeping.
uint64_t postscreenshot_bytes_in_use() {
  uint64_t bytes = 0;
  for (const postscreenshotfx* node : live_nodes()) {
    if (node->supersampled && node->supersampled->id != 0) {
      bytes += target_bytes(node->supersampled->width, node->supersampled->height);
    }
  }
  return bytes;
}

void postscreenshot_budget_test_set(uint64_t bytes) { budget_override() = bytes; }

int32_t& postscreenshot_reset_flag() { return process_state<PostScreenshotState>().reset_flag; }

const PostClass& postscreenshot_class() {
  static const PostClass cls{
      .type_key = postscreenshotfx::kTypeKey, .class_name = "postscreenshotfx", .params = kPostScreenshotParams};
  return cls;
}

postscreenshotfx::postscreenshotfx(const std::string& node_name) : PostNode(postscreenshot_class(), node_name) {
  program = post_compute_program(kPostScreenshotShader);
  // The list holds plain pointers without ownership; the destructor takes this one out again.
  live_nodes().push_back(this);
}

postscreenshotfx::~postscreenshotfx() {
  // Must happen before the node goes away, or the next budget sum would read a destroyed node.
  std::erase(live_nodes(), this);
  txtRelease(supersampled);
  supersampled = nullptr;
}

// Returns early for an existing target, which therefore keeps its size when the render size
// changes later. Otherwise it sizes the target, checks the shared budget, creates it and clears
// it, in that order.
bool postscreenshotfx::ensure_target() {
  if (supersampled && supersampled->id != 0) return true;
  // The target's size is the one a quarter of the device's memory allows, the
  // same for every node; the budget then decides whether one more fits.
  const uint64_t budget = postscreenshot_budget_bytes();
  const RenderSize render = render_size();
  // The callee divides its heap argument by four, so passing four times the budget makes it work
  // with exactly this budget, including one set by the test hook.
  const PostScreenshotSize size = postscreenshot_target_size(render.width, render.height, 4 * budget);
  // This warning appears once per process, whereas the refusals below are tracked per node.
  if ((size.width != 4 * render.width || size.height != 4 * render.height) && !size_warned()) {
    size_warned() = true;
    LOG_WARN("Screenshot target: %d x %d RGBA32F does not fit in a quarter of the device's memory; %d x %d is used",
             4 * render.width, 4 * render.height, size.width, size.height);
  }
  const uint64_t bytes = target_bytes(size.width, size.height);
  const uint64_t in_use = postscreenshot_bytes_in_use();
  // This node holds no valid target at this point, so `in_use` covers only the others. With a
  // budget of 2048 MB, four targets of 506.25 MB fit (2025 MB) and a fifth is refused.
  if (in_use + bytes > budget) {
    // `Apply` tries again at each use; the flag keeps that from repeating the same message every
    // time.
    if (!refused) {
      refused = true;
      const std::string status = fmt::format(
          "{0}: its {1} x {2} accumulation target ({3:.1f} MB) does not fit beside the other screenshot targets "
          "({4:.1f} MB of the {5:.1f} MB they share, a quarter of the device's memory); the node accumulates "
          "nothing and passes the picture on",
          label(), size.width, size.height, megabytes(bytes), megabytes(in_use), megabytes(budget));
      component_status_notify(this, 2, status);
      LOG_ERROR("%s", status.c_str());
      EventLog::AddLogLine("%s", status.c_str());
    }
    return false;
  }
  // Drops a texture object that exists but has id 0, so the assignment below does not lose it.
  txtRelease(supersampled);
  supersampled =
      txtCreate(fmt::format("{0}/supersampled", name), kTextureKind2D, size.width, size.height, IMAGE_TYPE_RGBA32F);
  if (!supersampled || supersampled->id == 0) {
    txtRelease(supersampled);
    supersampled = nullptr;
    // Shares the flag with the budget refusal, so a node already reported for one reason stays
    // quiet about the other until it succeeds.
    if (!refused) {
      refused = true;
      const std::string status =
          fmt::format("{0}: the {1} x {2} accumulation target could not be made; the node accumulates nothing", label(),
                      size.width, size.height);
      component_status_notify(this, 2, status);
      LOG_ERROR("%s", status.c_str());
      EventLog::AddLogLine("%s", status.c_str());
    }
    return false;
  }
  // Accumulation has to start from zero rather than from the undefined contents of a new image.
  texture_clear_color_now(supersampled, VkClearColorValue{});
  if (refused) {
    refused = false;
    component_status_notify(this, 0, std::string());
  }
  return true;
}

bool postscreenshotfx::write_png(const std::string& path) const {
  if (!supersampled || supersampled->id == 0) return false;
  const auto w = static_cast<uint32_t>(supersampled->width);
  const auto h = static_cast<uint32_t>(supersampled->height);
  // The buffer takes four bytes per texel, and the product is widened first so that large targets
  // do not overflow 32 bits.
  std::vector<uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  if (!texture_readback(supersampled, rgba.data())) {
    LOG_ERROR("Screenshot <%s>: the accumulated picture could not be read back; <%s> not written", name.c_str(),
              path.c_str());
    return false;
  }
  // The read-back is bottom-up (texture row 0 last); the file starts with row 0.
  std::vector<uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    // For h = 4320, output row 0 comes from read-back row 4319.
    const uint8_t* src = rgba.data() + static_cast<std::size_t>(h - 1 - y) * w * 4;
    uint8_t* dst = rgb.data() + static_cast<std::size_t>(y) * w * 3;
    for (uint32_t x = 0; x < w; ++x) {
      dst[x * 3 + 0] = src[x * 4 + 0];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }
  rgba = {};
  std::vector<uint8_t> png;
  if (!png_encode_rgb(rgb.data(), w, h, png)) {
    LOG_ERROR("Screenshot <%s>: the picture could not be encoded; <%s> not written", name.c_str(), path.c_str());
    return false;
  }
  const bool written =
      dataWriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  if (written) LOG_INFO("Screenshot <%s>: %u x %u written to <%s>", name.c_str(), w, h, path.c_str());
  return written;
}

// Returns false before recording anything when an image, the program or the target is missing. A
// failed PNG write does not change the result.
bool postscreenshotfx::Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep) {
  Texture* source_colour = post_source_colour(source);
  Texture* destination_colour = post_source_colour(destination);
  // A node without its program makes no target.
  if (!source_colour || !destination_colour || !post_program_ok(program) || !ensure_target()) return false;
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) return false;
  {
    ProfileScope scope(&ctx, label());
    std::array<uint8_t, kPostScreenshotRecordBytes> record{};
    // Read here but cleared only after the dispatch, so a use that returns early leaves a
    // requested reset pending.
    const int32_t reset = postscreenshot_reset_flag();
    record_put_int(RecordWriter{record, kPostScreenshotLayout, name}, "reset", reset);
    // The picture passes through unchanged.
    texture_copy(&ctx, source_colour->id, destination_colour->id);
    TextureBindingMap textures;
    binding_descriptor_init_mip0(&textures["sAlbedo"], source_colour, 0, kSamplerLinearClamp);
    binding_descriptor_init_level(&textures["imTarget"], supersampled, 0);
    BindingMap buffers = global_property_bindings();
    buffers["PostScreenshotAccumulateParamsBuffer"] = buffer_binding_inline(record.data(), kPostScreenshotRecordBytes);
    // The copy above has just used the source and the shader samples it next, so a barrier goes
    // between them.
    render_context_image_barrier(&ctx, source_colour->id);
    const auto w = static_cast<uint32_t>(supersampled->width);
    const auto h = static_cast<uint32_t>(supersampled->height);
    // Groups cover the supersampled target, not the screen: 7680 x 4320 gives 960 x 540 groups.
    deferred_params_bind(ctx, deferred(), w, h, deferred_group_count(w, kPostScreenshotGroupSize),
                         deferred_group_count(h, kPostScreenshotGroupSize), camera, textures, buffers, true);
    last_reset_sent = reset;
    postscreenshot_reset_flag() = 0;
  }
  render_context_end(&ctx);
  // Outside the pass: the read-back submits what was recorded so far and waits.
  if (param(PostScreenshotParam::Screenshot)->value[0] > 0.5f) write_png(kPostScreenshotFile);
  // Raised after this use has cleared the flag; set any earlier, the request would be wiped before
  // any pass sent it.
  if (param(PostScreenshotParam::Reset)->value[0] > 0.5f) postscreenshot_reset_flag() = 1;
  return true;
}
