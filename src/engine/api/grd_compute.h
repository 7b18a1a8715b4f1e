// Render contexts: the per-pass recording object. A pass constructs one on the stack,
// begins it for plain work (copies, clears, fills, uploads, labels), for a graphics
// pass into a framebuffer with a fixed-function RenderState, or for a compute pass;
// binds resources by their GLSL names (binding.h); dispatches or draws; ends it.
//
// Contexts do not own a command buffer each. The first context begun while no root is
// registered becomes the frame's root and owns a command buffer of the current frame
// slot; every context constructed while a root is registered records into the root's
// command buffer. Only a context without a root submits at its end: the root when it
// ends, or the main loop through render_context_submit_pending after the frame.
//
// Also here: the per-texture layout transitions every pass uses, and the process-wide
// render-state stack that gives nested passes the state of the pass around them.
//
// Safety beyond the plain recording rules:
// - Dynamic rendering is open on at most one context of a command buffer at a time;
//   any other recording on that command buffer (a child's begin, a barrier, a
//   one-shot transfer) ends it first, and the owner's next draw begins it again, with
//   its attachments moved back into their layouts when something moved them.
// - A draw or dispatch runs only when every name its program uses was written into
//   the descriptor sets it binds; otherwise "Missing:<name>" is reported once per
//   program and set of names, and the command is skipped.
// - Destroying a context that is still active ends it first (logged); destroying a
//   root detaches the contexts that record into it, so none is left pointing at it.
//
// Main thread only; the root pointer and the render-state stack are process-wide.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/api/pipeline.h"
#include "engine/api/render_state.h"

struct Program;
struct Texture;
struct TextureGpuRecord;
struct GpuBuffer;
struct BufferBinding;
struct GpuRecording;
namespace GFXAPI {
struct Framebuffer;
}

enum RenderContextKind : uint32_t {
  kRenderContextNone = 0,
  kRenderContextPlain = 1,
  kRenderContextGraphics = 2,
  kRenderContextCompute = 3,
};

// Topology of the draw operations: 0 triangle list, 1 triangle list drawn as lines,
// 2 triangle strip, 3 point list, 4 line list.
enum RenderTopology : int32_t {
  kTopologyTriangles = 0,
  kTopologyWireframe = 1,
  kTopologyTriangleStrip = 2,
  kTopologyPoints = 3,
  kTopologyLines = 4,
};

// A set of GLSL names held as pointers to the pipeline record's own name strings (the
// keys of its reflection table, which live as long as the record): inserting and
// testing a name costs no allocation and no string hashing. A context's names always
// come from its current record.
class BoundNameSet {
 public:
  // Adds the record's key string (once).
  void insert(const std::string* name) {
    for (const std::string* n : names_) {
      if (n == name) return;
    }
    names_.push_back(name);
  }
  bool contains(const std::string* name) const {
    for (const std::string* n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  // By text, for callers that hold a name rather than the record's key.
  std::size_t count(std::string_view name) const {
    for (const std::string* n : names_) {
      if (*n == name) return 1;
    }
    return 0;
  }
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  void clear() { names_.clear(); }
  std::unordered_set<std::string> names() const {
    std::unordered_set<std::string> out;
    for (const std::string* n : names_) out.insert(*n);
    return out;
  }

 private:
  std::vector<const std::string*> names_;
};

// An image descriptor written into the context's current descriptor sets, kept so
// that every later write of the same texture agrees on one layout and the texture is
// back in that layout when the sets are used.
struct BoundImage {
  int32_t texture_id = 0;
  VkDescriptorSet set = VK_NULL_HANDLE;
  uint32_t binding = 0;
  uint32_t element = 0;
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  VkSampler sampler = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// The descriptor sets a context binds with and what has been written into them.
// The render context owns it; the binding calls fill it and the context's draws and
// dispatches use it (binding.h -> grd_compute.h, never the other way).
struct DescriptorState {
  std::vector<VkDescriptorSet> sets;  // one per set layout of the pipeline record
  // Names written into the sets now allocated (cleared with every fresh allocation):
  // a draw or dispatch needs all reflected names here.
  BoundNameSet names;
  std::vector<BoundImage> images;  // image descriptors of the current sets
  uint8_t valid = 0;               // sets exist for the record
  uint8_t stale = 0;               // the next binding call allocates fresh sets
  uint8_t uses_standard = 0;       // the program declares one of the standard texture names
};

struct RenderContext {
  PsoRecord* pipeline = nullptr;  // plain recordings point at the shared empty record
  Program* program = nullptr;     // null for plain recordings
  uint8_t active = 0;
  RenderContext* root = nullptr;  // the root it records into; null: it records on its own
  uint32_t kind = kRenderContextNone;
  // GLSL names written since the last indexed draw or end (what the bound-name
  // check compares against); dispatches and indirect draws keep them.
  BoundNameSet bound_names;
  std::unordered_set<int32_t> written_buffers;   // storage buffers bound for writing
  std::unordered_set<int32_t> written_textures;  // storage images bound for writing
  RenderState render_state{};
  uint8_t rendering_open = 0;
  Texture* depth_attachment = nullptr;    // the framebuffer's slot 0 texture
  Texture* stencil_attachment = nullptr;  // the framebuffer's slot 1 texture
  Texture* colour_attachments[6] = {};
  uint32_t colour_attachment_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  DescriptorState descriptors;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;  // its own, while it has no root

  // ----- beyond the plain record
  // The pass state graphics pipelines are made for (the depth attachment is left out
  // when the state neither tests nor writes depth nor uses stencil, see
  // BeginRenderGfx).
  PsoAttachments attachments;
  std::vector<VkRenderingAttachmentInfo> colour_infos;  // this pass's, not the shared record's
  VkRenderingAttachmentInfo depth_info{};
  uint8_t has_depth = 0;
  uint8_t has_stencil = 0;
  VkImageLayout depth_layout = VK_IMAGE_LAYOUT_UNDEFINED;  // what the depth attachment is kept in
  std::vector<RenderContext*> dependents;  // contexts whose root is this one

  RenderContext();   // render_context_zero + render_context_init
  ~RenderContext();  // render_context_destroy
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;
};

// ----- construction and lifecycle

// Resets every field (a root link is undone first).
void render_context_zero(RenderContext* ctx);
// Empty sets, default render state, no attachments, root = the registered root (null
// when none), no command buffer. The constructor already did this.
RenderContext* render_context_init(RenderContext* ctx);
// The same, with root = the given context's root, or the given context itself when it
// has none: the new context records into the same command buffer.
RenderContext* render_context_init_child(RenderContext* ctx, RenderContext* parent);

// Plain recording; false only when no command buffer could be had (logged).
bool render_context_begin(RenderContext* ctx);
// A graphics pass of the program into the framebuffer with the state. False (context
// left inactive) for a null program, one whose stages failed, a dirty or null
// framebuffer, or a pipeline layout that cannot be made. Pushes the state on the
// render-state stack (ending the context pops it) and moves the attachments into
// their layouts; dynamic rendering begins at the first draw.
bool BeginRenderGfx(RenderContext* ctx, Program* program, GFXAPI::Framebuffer* framebuffer,
                    const RenderState* state);
// A compute pass of the program. False (context inactive) for a null program, one
// whose stages failed or one that cannot become a compute pipeline.
bool BeginRenderCompute(RenderContext* ctx, Program* program);

// Dispatches the groups. Nothing when inactive or when a used name is unwritten
// (reported once, see above). An x count above the device's limit is split over y
// when y and z are 1: (ceil(x / k), k, 1) groups with k = ceil(x / limit), so shaders
// of large 1-D dispatches index by gl_WorkGroupID.y * gl_NumWorkGroups.x +
// gl_WorkGroupID.x and test the bound. Counts that cannot be split are refused (logged).
void render_context_dispatch(RenderContext* ctx, uint32_t x, uint32_t y, uint32_t z);
// Dispatches the three group counts (a VkDispatchIndirectCommand) read on the GPU
// from the argument binding's buffer at its offset. Refused (logged once) when that
// buffer cannot be read as indirect arguments there; nothing when a used name is
// unwritten. The counts are not checked against the device's limits.
void render_context_dispatch_indirect(RenderContext* ctx, const BufferBinding* arguments);
// An indexed draw (32-bit indices, offset 0) of index_count indices and instance_count
// instances; without index buffer a plain draw of index_count vertices. Afterwards
// the bound-name set is empty and the next binding call takes fresh sets.
void render_context_draw_indexed(RenderContext* ctx, int32_t topology, int32_t unused, GpuBuffer* index_buffer,
                                 uint32_t index_count, uint32_t instance_count);
// A plain draw of vertex_count vertices from first_vertex (gl_VertexIndex counts
// from first_vertex), one instance; the same checks and afterwards as the indexed
// draw. Nothing for a count of 0.
void render_context_draw_vertices(RenderContext* ctx, int32_t topology, uint32_t first_vertex,
                                  uint32_t vertex_count);
// One indexed indirect draw from the argument binding at (binding offset + extra
// offset). The command's first index counts from the start of the Vulkan buffer
// the index buffer lies in: for an index buffer that is a range of a shared
// buffer (gpu_buffer_create_holding) its indices start at
// gpu_buffer_first_index(index_buffer), which the command adds; for a buffer of
// its own that is 0. Refused (logged once) without index buffer or when the
// argument buffer cannot be read as indirect arguments. The bound-name set is
// kept.
void render_context_draw_indexed_indirect(RenderContext* ctx, int32_t topology, int32_t unused,
                                          GpuBuffer* index_buffer, const BufferBinding* arguments,
                                          uint32_t extra_offset);

// Steps of a draw, also for passes that record their own draw commands.
void render_context_begin_rendering(RenderContext* ctx);
// Ends dynamic rendering when it is open on this context.
void render_context_end_rendering(RenderContext* ctx);
// Viewport (0, height, width, -height), depth 0..1: a flipped viewport.
void render_context_set_viewport(RenderContext* ctx);
void render_context_set_topology(RenderContext* ctx, int32_t topology);
// Takes the framebuffer's size and attachment textures into the context.
void render_context_take_framebuffer(RenderContext* ctx, GFXAPI::Framebuffer* framebuffer);
// Views and attachment infos of the framebuffer's attachments; moves them into their
// layouts with one barrier.
void render_context_setup_attachments(RenderContext* ctx, GFXAPI::Framebuffer* framebuffer);

// Ends the pass: pops the render state of a graphics pass and ends rendering; a
// context without root submits its command buffer; the bound-name set is cleared and
// the root pointer when it names this context.
void render_context_end(RenderContext* ctx);
// As end, but submits with the given semaphore to signal and fence (either may be
// null). A context that records into a root submits the root's command buffer (so the
// fence always signals after this context's work).
void render_context_submit(RenderContext* ctx, int32_t unused, VkSemaphore signal, VkFence fence);
// Ends the pass, submits the command buffer it records into and waits for it and for
// the device to be idle ("GPUFlushAndWaitIdle!"); a root's command buffer is begun
// again under the same handle (grdFlushAndContinue), so whoever holds it goes on.
void EndRenderFlush(RenderContext* ctx);
// Frees the sets; an active context is ended first (logged as a caller error).
void render_context_destroy(RenderContext* ctx);

// The main loop's end of frame: submits the root's command buffer when there is a root
// holding one; the root stays registered and takes a new one at the next begin.
void render_context_submit_pending();

// The registered root (null when none).
RenderContext* render_context_root();
// The command buffer the context records into (its root's, or its own); null when it
// is not active. An active context whose root's buffer was submitted gets a new one.
VkCommandBuffer render_context_command_buffer(RenderContext* ctx);
// A GpuRecording over the context's command buffer: code written against GpuRecording
// (buffer uploads, texture transfers) records into the pass. Dynamic rendering open
// on that command buffer is ended first (copies cannot be recorded inside it). Its
// flush submits and waits as EndRenderFlush does and continues on the same handle.
GpuRecording render_context_recording(RenderContext* ctx);
// Ends dynamic rendering of whichever context has it open on the context's command
// buffer (barriers and transfers cannot be recorded inside it).
void render_context_interrupt_rendering(RenderContext* ctx);

// One descriptor set per set layout of the context's pipeline record from the current
// frame slot's pool, replacing the context's sets; the sets-stale flag is cleared.
// While the validation layer runs, each set is named "Layout for PSO {0:x} Stage {1}"
// (naming every set costs more than the rest of a binding call). False (logged) when
// the pool is exhausted.
bool descriptor_sets_allocate(RenderContext* ctx);

// Moves every texture of the current descriptor sets back into the layout its
// descriptors name (the dispatch and draw operations call it before using the sets).
void descriptor_state_restore_layouts(RenderContext* ctx);

// ----- bound-name check

// True when every name the context's pipeline reflects is written into its current
// descriptor sets. Otherwise (once per program and set of missing names) the stage
// files ("CS:%s", "VS:%s", "GS:%s", "FS:%s") and "Missing:<%s>" per missing name are
// logged, and false is returned.
bool render_context_check_bound(RenderContext* ctx);
// Logs the report above unconditionally.
void dump_missing_resources(const RenderContext* ctx, const std::vector<std::string>& missing);

// ----- render-state stack

void render_state_push(const RenderState* state);
// The newest entry, or the static default record when the stack is empty.
const RenderState* render_state_top();
// Removes the newest entry (nothing on an empty stack).
void render_state_pop();
std::size_t render_state_stack_size();

// ----- layout tracking

// One barrier (all commands to all commands) moving the whole image from its tracked
// layout and access to the new ones; nothing when it is already in the layout. Ends
// dynamic rendering first when the context has it open.
void image_layout_transition(RenderContext* ctx, TextureGpuRecord* record, VkImageLayout layout,
                             VkAccessFlags access);
// To GENERAL with MEMORY_READ | MEMORY_WRITE.
void image_layout_to_general(RenderContext* ctx, int32_t texture_id);
// The same barrier appended to a list; false when the image is already in the layout.
// The tracked layout and access change at once.
bool image_barrier_add(std::vector<VkImageMemoryBarrier>& barriers, TextureGpuRecord* record, VkImageLayout layout,
                       VkAccessFlags access);
// Records the list as one barrier (all commands), ending rendering first; nothing for
// an empty list.
void render_context_record_image_barriers(RenderContext* ctx, const std::vector<VkImageMemoryBarrier>& barriers);

// ----- fragment shading rate

// Fragment shading rate (width, height) with both combiners keeping; the context's
// render state must ask for it (logged otherwise); nothing without device support.
void render_context_set_shading_rate(RenderContext* ctx, uint32_t width, uint32_t height);

// The render contexts' process state let go alone (tests that restart the device or
// release their objects before the fixture's release): what a registered root still
// holds is submitted, then the root, the render-state stack, the reports and the
// compute-record cache are forgotten. The release of the process state does the same.
void render_context_test_clear();
