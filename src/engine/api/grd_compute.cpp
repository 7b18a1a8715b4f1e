/*
 * Records compute dispatches, draws and image barriers into Vulkan command buffers and hands those
 * buffers to the queue. A begin picks a pipeline record and secures a command buffer; draws and
 * dispatches then check the bound names, bring images back to the layouts their descriptors expect
 * and record; an end, submit or flush closes the pass. A context attached to a root records into
 * the root's buffer, so one buffer can carry the work of several contexts in order. Process-wide
 * state holds the current root, the stack of render states and the contexts with dynamic rendering
 * open. Barriers and submissions are not allowed inside dynamic rendering, so rendering is
 * interrupted before them and the next draw opens it again, loading what was there.
 */
#include "engine/api/grd_compute.h"
#include "engine/api/draw_indirect.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>

#include "engine/api/binding.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/api/vk_setup.h"
#include "engine/api/work_marks.h"
#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

// The compute record a program got last: compute begins are frequent, and the full
// pipeline-key build costs more than the rest of a begin. The entry is used only
// while the program still has the same compute stage and the pipeline cache still
// holds the record under its key.
struct ComputeCacheEntry {
  // Compared with the id of the program's present compute stage; a program whose stage was
  // replaced by one with another id misses the entry.
  int32_t stage_id = 0;
  // Looked up in the pipeline cache before the record is used: the stored pointer is only compared
  // with the result, so a record that has gone is not read through.
  uint64_t key = 0;
  PsoRecord* record = nullptr;
  // Result of uses_standard_names for this record, kept so that a hit skips the name lookups too.
  uint8_t uses_standard = 0;
};

// The render contexts' process state. Going, it hands the work a root still holds
// (a context begun and not ended) to the queue while there is a device to take it;
// at the end of a run the device is gone by then and nothing is recorded any more.
struct ContextState {
  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState();

  // Not owned. Set by a begin of a context that records on its own while no root is registered,
  // and taken back when that context is ended, submitted, flushed or zeroed.
  RenderContext* root = nullptr;
  std::unordered_map<const Program*, ComputeCacheEntry> compute_records;
  uint64_t compute_records_generation = 0;  // of the shader pipeline the programs belong to
  // Contexts with dynamic rendering open; at most one per command buffer.
  std::vector<RenderContext*> rendering_owners;
  // A deque, because render_state_top hands out a pointer to the last entry: later pushes leave
  // that pointer valid, where a vector could move its elements. It ends with the pop of its entry.
  std::deque<RenderState> stack;
  // Pipeline key plus the sorted missing names, so a pass that lacks the same bindings on each
  // frame is dumped once.
  std::set<std::string> missing_reported;
  std::set<std::string> reported;
  // Goes back to false when the state is dropped, so the first begin after that installs the
  // provider again.
  bool provider_installed = false;
};

// Makes the state when there is none yet. Code that may run after its release asks
// process_state_find instead, as render_context_zero does.
ContextState& state() { return process_state<ContextState>(); }

// The key decides what counts as the same report, not the message. With the key "indirect args 7",
// a bad offset 6 is logged and a later bad offset 10 in the same buffer is not.
void report_once(const std::string& key, const std::string& message) {
  if (state().reported.insert(key).second) {
    LOG_ERROR("%s", message.c_str());
  }
}

// Declared ahead because install_provider takes its address, while its body needs helpers defined
// further down.
bool provide_root_recording(GpuRecording* rec);

void install_provider() {
  ContextState& s = state();
  if (!s.provider_installed) {
    grdSetRecordingProvider(&provide_root_recording);
    s.provider_installed = true;
  }
}

// Keeps both ends of the link in step. An entry left in the root's dependents would be written
// through by render_context_zero when the root goes, even if this context no longer exists.
void detach_from_root(RenderContext* ctx) {
  if (!ctx->root) {
    return;
  }
  auto& list = ctx->root->dependents;
  list.erase(std::remove(list.begin(), list.end(), ctx), list.end());
  ctx->root = nullptr;
}

// Detaches first, so a context stands in at most one dependents list. A null root, or the context
// itself as root, leaves it recording on its own.
void attach_to_root(RenderContext* ctx, RenderContext* root) {
  detach_from_root(ctx);
  if (root && root != ctx) {
    ctx->root = root;
    root->dependents.push_back(ctx);
  }
}

void forget_rendering_owner(ContextState& s, RenderContext* ctx) {
  auto& owners = s.rendering_owners;
  owners.erase(std::remove(owners.begin(), owners.end(), ctx), owners.end());
}

// The command buffer without creating one.
VkCommandBuffer current_cmd(const RenderContext* ctx) {
  // May be null, and is read whether or not the context is active, so ending rendering never
  // starts a new buffer just to close something in it.
  return ctx->root ? ctx->root->command_buffer : ctx->command_buffer;
}

// Takes the state as an argument because ~ContextState gets here through submit_root_work, at a
// time when state() must not be asked for the object being destroyed.
void end_rendering_in(ContextState& s, RenderContext* ctx) {
  if (!ctx->rendering_open) {
    return;
  }
  VkCommandBuffer cmd = current_cmd(ctx);
  if (cmd != VK_NULL_HANDLE) {
    vkCmdEndRendering(cmd);
  }
  // Cleared even without a command buffer: the buffer the rendering was opened in is no longer
  // held, and the next draw has to open rendering anew.
  ctx->rendering_open = 0;
  forget_rendering_owner(s, ctx);
}

void end_rendering_now(RenderContext* ctx) { end_rendering_in(state(), ctx); }

// Ends rendering of every context that has it open on this command buffer.
void interrupt_rendering_in(ContextState& s, VkCommandBuffer cmd) {
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  auto owners = s.rendering_owners;  // end_rendering_in edits the list
  for (RenderContext* owner : owners) {
    if (current_cmd(owner) == cmd) {
      end_rendering_in(s, owner);
    }
  }
}

void interrupt_rendering_on(VkCommandBuffer cmd) { interrupt_rendering_in(state(), cmd); }

// Submits what the registered root has recorded and not yet submitted.
void submit_root_work(ContextState& s) {
  RenderContext* root = s.root;
  if (root && root->command_buffer != VK_NULL_HANDLE) {
    // vkEndCommandBuffer is not allowed while dynamic rendering is open, and the open one may
    // belong to a dependent rather than to the root.
    interrupt_rendering_in(s, root->command_buffer);
    grdSubmitCommandBuffer(root->command_buffer);
    // The root stays registered and active; render_context_command_buffer begins a fresh buffer
    // for whoever records next.
    root->command_buffer = VK_NULL_HANDLE;
  }
}

ContextState::~ContextState() {
  if (root && root->command_buffer != VK_NULL_HANDLE && GFXAPI::GetDeviceContext().vk_device() != VK_NULL_HANDLE) {
    submit_root_work(*this);
  }
}

// Logs a failure under the caller's name but still returns the null handle, so each caller has to
// test it.
VkCommandBuffer new_command_buffer(const char* who) {
  VkCommandBuffer cmd = grdBeginCommandBuffer();
  if (cmd == VK_NULL_HANDLE) {
    LOG_ERROR("%s: no command buffer to record into", who);
  }
  return cmd;
}

// Kind-independent part of every begin.
bool begin_common(RenderContext* ctx) {
  install_provider();
  if (ctx->root) {
    RenderContext* root = ctx->root;
    if (root->command_buffer == VK_NULL_HANDLE) {
      // The new buffer is stored in the root, not in this context, so that siblings attached to
      // the same root go on in it and the order of recording is the order of execution.
      root->command_buffer = new_command_buffer("Render context begin");
      if (root->command_buffer == VK_NULL_HANDLE) {
        return false;
      }
    } else {
      // Another context may have left its rendering open here; this pass has to start outside it,
      // since barriers may come first.
      interrupt_rendering_on(root->command_buffer);
    }
  } else if (ctx->command_buffer == VK_NULL_HANDLE) {
    ctx->command_buffer = new_command_buffer("Render context begin");
    if (ctx->command_buffer == VK_NULL_HANDLE) {
      return false;
    }
  }
  // Set only once a command buffer is there, so a failed begin leaves the context inactive and
  // later commands on it do nothing.
  ctx->active = 1;
  ContextState& s = state();
  // Only a context recording on its own becomes the root: one that records into
  // another's command buffer cannot lend that buffer to others as theirs.
  if (!s.root && !ctx->root) {
    s.root = ctx;
  }
  return true;
}

// Resets what a begin sets up; the command buffer, the root link, the bound names and the
// descriptor sets are left alone. It clears rendering_open without recording vkCmdEndRendering, so
// rendering must have been ended before the call.
void clear_pass_state(RenderContext* ctx) {
  ctx->program = nullptr;
  ctx->pipeline = nullptr;
  ctx->rendering_open = 0;
  ctx->depth_attachment = nullptr;
  ctx->stencil_attachment = nullptr;
  std::fill(std::begin(ctx->colour_attachments), std::end(ctx->colour_attachments), nullptr);
  ctx->colour_attachment_count = 0;
  ctx->width = 0;
  ctx->height = 0;
  ctx->attachments = PsoAttachments{};
  ctx->colour_infos.clear();
  ctx->depth_info = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ctx->has_depth = 0;
  ctx->has_stencil = 0;
  ctx->depth_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  ctx->descriptors.names.clear();
  // With valid at 0, render_context_check_bound counts every reflected name as missing until
  // bindings have been written for this pass.
  ctx->descriptors.valid = 0;
  ctx->descriptors.uses_standard = 0;
}

// Ending instead of just resetting keeps what was recorded: an own buffer goes to the queue, and
// the state pushed by a graphics begin leaves the stack.
void end_if_active_before_begin(RenderContext* ctx, const char* what) {
  if (ctx->active) {
    LOG_ERROR("%s on a context that is still active: it is ended first", what);
    render_context_end(ctx);
  }
}

bool uses_standard_names(const PsoRecord* record) {
  if (!record) {
    return false;
  }
  for (const char* name : kStandardTextureNames) {
    if (record->reflected_names.count(name)) {
      return true;
    }
  }
  return false;
}

// Submits the root's leftover work when the root ended while this context still
// recorded into it (nobody else would submit it).
void submit_orphaned_root_work(RenderContext* ctx) {
  RenderContext* root = ctx->root;
  // A root that is still active will submit this buffer itself, so nothing is done for it here.
  if (root && !root->active && root->command_buffer != VK_NULL_HANDLE) {
    interrupt_rendering_on(root->command_buffer);
    grdSubmitCommandBuffer(root->command_buffer);
    root->command_buffer = VK_NULL_HANDLE;
  }
}

// First step of end, submit and flush. It must run while active is still set, because that flag
// together with the graphics kind tells that the begin pushed a render state. The pop takes the
// top entry whoever pushed it, so nested graphics contexts have to end in the reverse order of
// their begins.
void finish_common(RenderContext* ctx) {
  if (ctx->kind == kRenderContextGraphics && ctx->active) {
    render_state_pop();
  }
  end_rendering_now(ctx);
}

// Only the registration goes: contexts already attached keep their link, and the next begin of a
// context recording on its own may become the root.
void clear_root_if(RenderContext* ctx) {
  if (state().root == ctx) {
    state().root = nullptr;
  }
}

// Ends and submits a buffer with the caller's semaphore and fence, either of which may be null.
// The buffer must have no rendering open; render_context_submit sees to that first.
VkResult submit_with(VkCommandBuffer cmd, VkSemaphore signal, VkFence fence) {
  DeviceContext& dc = GFXAPI::GetDeviceContext();
  // Keeps the count of begun and not yet submitted buffers from going below zero.
  if (dc.command_ring.pending > 0) {
    --dc.command_ring.pending;
  }
  VkResult r = vkEndCommandBuffer(cmd);
  // A buffer that could not be ended must not be submitted, so the error goes back before the
  // queue is touched.
  if (!VK_CHECK_RESULT(r)) {
    return r;
  }
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  if (signal != VK_NULL_HANDLE) {
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &signal;
  }
  r = vkQueueSubmit(dc.graphics_queue, 1, &submit, fence);
  // The observer hears of a submission only when the queue has accepted it.
  if (VK_CHECK_RESULT(r) && dc.command_observer) {
    dc.command_observer(GpuCommandEvent::Submit, cmd, nullptr);
  }
  return r;
}

// Submits the command buffer, waits for it and for the device, and returns the one to
// go on with: the same handle begun again, so that every context and recording that
// holds it may go on recording into it (grdFlushAndContinue).
VkCommandBuffer flush_and_wait(VkCommandBuffer cmd) {
  if (cmd != VK_NULL_HANDLE) {
    // Rendering cannot go on across a submission; contexts that had it open here open it again at
    // their next draw.
    interrupt_rendering_on(cmd);
  }
  return grdFlushAndContinue(cmd, "a render context flushed");
}

// The flush of a recording over a context: the context's command buffer is replaced.
VkCommandBuffer flush_context_buffer(RenderContext* ctx) {
  RenderContext* owner = ctx->root ? ctx->root : ctx;
  // Written back to the owner, so that contexts attached to it pick up the same handle through
  // their root.
  owner->command_buffer = flush_and_wait(owner->command_buffer);
  return owner->command_buffer;
}

// Lends the active root's command buffer to a recording started elsewhere. On false, with no
// active root or no buffer to be had, rec is left untouched.
bool provide_root_recording(GpuRecording* rec) {
  RenderContext* root = state().root;
  if (!root || !root->active) {
    return false;
  }
  VkCommandBuffer cmd = render_context_command_buffer(root);
  if (cmd == VK_NULL_HANDLE) {
    return false;
  }
  // The borrower may record copies or barriers, which are not allowed inside dynamic rendering.
  interrupt_rendering_on(cmd);
  rec->cmd = cmd;
  // Captures the bare root pointer, so the root has to outlive the recording.
  rec->flush = [root]() { return flush_context_buffer(root); };
  return true;
}

// The format with stencil needs a layout that covers both aspects, because
// render_context_setup_attachments uses one attachment info for depth and stencil. The same format
// test decides has_stencil there.
VkImageLayout depth_attachment_layout(const TextureGpuRecord& record) {
  return record.format == VK_FORMAT_D32_SFLOAT_S8_UINT ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                                       : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
}

// Both directions are needed: the load and the depth test read the image, the store and depth
// writes change it.
constexpr VkAccessFlags kDepthAttachmentAccess =
    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// Queues the moves of the pass's attachments into their layouts.
void queue_attachment_layouts(RenderContext* ctx, std::vector<VkImageMemoryBarrier>& barriers) {
  // Colour only; the caller adds depth itself, as its layout depends on the pass. Empty entries
  // and textures without a record are skipped.
  for (uint32_t i = 0; i < ctx->colour_attachment_count; ++i) {
    Texture* t = ctx->colour_attachments[i];
    TextureGpuRecord* record = t ? texture_record_find(t->id) : nullptr;
    if (record) {
      image_barrier_add(barriers, record, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    }
  }
}

// The result indexes graphics_pipelines of a pipeline record; a negative one means the draw has to
// be refused. Each unknown topology value is logged once.
int32_t variant_checked(int32_t topology) {
  const int32_t variant = pso_variant_for_topology(topology);
  if (variant < 0) {
    report_once(fmt::format("topology {0}", topology), fmt::format("Draw with topology {0} refused: no such topology",
                                                                   topology));
  }
  return variant;
}

// A stage built from a project's text is the one kind of work that can hold the
// device for good: the mark of the node whose work this is says so (a wait on
// the device then tells a hang from a slow frame by it).
void note_project_text(const RenderContext* ctx) {
  if (ctx->program && program_runs_project_text(*ctx->program)) {
    work_mark_runs_project_text();
  }
}

// Steps 1 to 5 of both draws; false when the draw must not be recorded.
bool prepare_draw(RenderContext* ctx, int32_t topology, VkCommandBuffer* out) {
  if (!ctx->active) {
    return false;
  }
  if (ctx->kind != kRenderContextGraphics || !ctx->pipeline || !ctx->program) {
    report_once("draw on non-graphics", "Draw on a context that was not begun for graphics refused");
    return false;
  }
  // The tests that can refuse the draw come before the first recorded command, so a refused draw
  // leaves no half-set state behind in the buffer.
  if (!render_context_check_bound(ctx)) {
    return false;
  }
  const int32_t variant = variant_checked(topology);
  if (variant < 0) {
    return false;
  }
  // Uses the attachments as render_context_setup_attachments left them: when it took the depth
  // attachment out, this pipeline is made without depth as well and so agrees with the rendering
  // opened below.
  if (!graphics_pipeline_create(*ctx->pipeline, variant, *ctx->program, ctx->render_state, ctx->attachments)) {
    return false;
  }
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  if (cmd == VK_NULL_HANDLE) {
    return false;
  }
  descriptor_state_restore_layouts(ctx);  // ends rendering when it must move something
  // Has to follow the layout restore. Were rendering opened first, a barrier would end it again
  // and the draw would be recorded outside any rendering.
  if (!ctx->rendering_open) {
    render_context_begin_rendering(ctx);
  }
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, ctx->pipeline->graphics_pipelines[variant]);
  note_project_text(ctx);
  // Topology and viewport are dynamic state of the command buffer, and another context drawing
  // into the same buffer may have left its own values, so both are set for every draw.
  render_context_set_topology(ctx, topology);
  render_context_set_viewport(ctx);
  // Vulkan does not accept a bind of zero sets, and a pipeline that reflects no bindings has none.
  if (!ctx->descriptors.sets.empty()) {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, ctx->pipeline->pipeline_layout, 0,
                            static_cast<uint32_t>(ctx->descriptors.sets.size()), ctx->descriptors.sets.data(), 0,
                            nullptr);
  }
  *out = cmd;
  return true;
}

// Null for no buffer, which is not logged, and for a buffer without index usage, which is logged
// once per buffer id. Callers that accept a draw without indices test for a null buffer before
// calling.
const GpuBufferRecord* index_buffer_record(GpuBuffer* buffer) {
  if (!buffer) {
    return nullptr;
  }
  const GpuBufferRecord* record = gpu_buffer_record(buffer->id);
  if (!record || !(record->usage & VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
    report_once(fmt::format("index {0}", buffer->id),
                fmt::format("Buffer {0} cannot be used as an index buffer: draw refused", buffer->id));
    return nullptr;
  }
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Construction

RenderContext::RenderContext() { render_context_init(this); }

RenderContext::~RenderContext() { render_context_destroy(this); }

void render_context_zero(RenderContext* ctx) {
  if (!ctx) {
    return;
  }
  detach_from_root(ctx);
  // Dependents live on and record on their own from now on; their link must not outlast this
  // context.
  for (RenderContext* dependent : ctx->dependents) {
    dependent->root = nullptr;
  }
  // A context may go after the release of the process state (at the end of a run):
  // the lists it would leave are gone with it, and are not made again for it.
  if (ContextState* s = process_state_find<ContextState>()) {
    forget_rendering_owner(*s, ctx);
    if (s->root == ctx) {
      s->root = nullptr;
    }
  }
  ctx->dependents.clear();
  clear_pass_state(ctx);
  ctx->active = 0;
  ctx->kind = kRenderContextNone;
  ctx->bound_names.clear();
  ctx->written_buffers.clear();
  ctx->written_textures.clear();
  render_state_default(&ctx->render_state);
  ctx->descriptors.sets.clear();
  // Drops the handle without submitting it. A buffer that holds work has to go to the queue before
  // this, as render_context_destroy does.
  ctx->command_buffer = VK_NULL_HANDLE;
  ctx->descriptors.stale = 0;
}

RenderContext* render_context_init(RenderContext* ctx) {
  if (!ctx) {
    return ctx;
  }
  if (ctx->active) {
    LOG_ERROR("Render context initialised while active: it is ended first");
    render_context_end(ctx);
  }
  // Read after the end above, which takes the registration back if this context was the root.
  // Attaching comes after zeroing, since zeroing detaches.
  RenderContext* root = state().root;
  render_context_zero(ctx);
  attach_to_root(ctx, root);
  return ctx;
}

RenderContext* render_context_init_child(RenderContext* ctx, RenderContext* parent) {
  render_context_init(ctx);
  if (ctx && parent && parent != ctx) {
    // Links to the parent's root rather than to the parent, so links are one step deep: command
    // buffer lookups follow root once and no further. With a null parent, the attachment made by
    // render_context_init stands.
    attach_to_root(ctx, parent->root ? parent->root : parent);
  }
  return ctx;
}

// ---------------------------------------------------------------------------------
// Begin

bool render_context_begin(RenderContext* ctx) {
  if (!ctx) {
    return false;
  }
  end_if_active_before_begin(ctx, "Plain begin");
  clear_pass_state(ctx);
  // A plain context has no program; its kind makes draws and dispatches refuse it, while
  // recordings and barriers work on it.
  ctx->pipeline = pso_empty_record();
  ctx->kind = kRenderContextPlain;
  return begin_common(ctx);
}

bool BeginRenderGfx(RenderContext* ctx, Program* program, GFXAPI::Framebuffer* framebuffer, const RenderState* rs) {
  if (!ctx) {
    return false;
  }
  end_if_active_before_begin(ctx, "Graphics begin");
  clear_pass_state(ctx);
  // Stays at none until the checks have passed, so after a refused begin no draw can take the
  // context for a graphics one.
  ctx->kind = kRenderContextNone;
  if (!program || program->invalid) {
    pso_get_graphics(program, framebuffer, rs ? *rs : *render_state_top(), std::string());  // logs once
    return false;
  }
  if (!framebuffer) {
    report_once(fmt::format("nofb {0}", program->name),
                fmt::format("Graphics pass of <{0}> without framebuffer refused", program->name));
    return false;
  }
  if (framebuffer->dirty) {
    LOG_ERROR("Graphics pass of <%s> refused: framebuffer <%s> changed since it was made current",
              program->name.c_str(), framebuffer->name.c_str());
    return false;
  }
  // Copied into the context: without an explicit state the pass inherits the innermost one pushed,
  // which is that of an enclosing graphics pass if there is one. It must be in place before the
  // pipeline lookup and the attachment setup, which both read it.
  ctx->render_state = rs ? *rs : *render_state_top();
  render_context_take_framebuffer(ctx, framebuffer);
  // Width and height are known only after the framebuffer has been taken. A pass without area is
  // refused because its viewport and render area would be empty.
  if (ctx->width == 0 || ctx->height == 0) {
    LOG_ERROR("Graphics pass of <%s> refused: framebuffer <%s> has no size", program->name.c_str(),
              framebuffer->name.c_str());
    clear_pass_state(ctx);
    return false;
  }
  const std::string name = program->fragment ? program->fragment->name : program->name;
  PsoRecord* record = pso_get_graphics(program, framebuffer, ctx->render_state, name);
  if (!record) {
    clear_pass_state(ctx);
    return false;
  }
  ctx->kind = kRenderContextGraphics;
  ctx->program = program;
  ctx->pipeline = record;
  // Takes the command buffer last among the steps that can fail; on failure the fields set above
  // are undone.
  if (!begin_common(ctx)) {
    clear_pass_state(ctx);
    ctx->kind = kRenderContextNone;
    return false;
  }
  // Pushed after the last step that can fail, so each push is matched by the pop in finish_common,
  // which runs for active graphics contexts only.
  render_state_push(&ctx->render_state);
  // Makes the first binding of this pass start new descriptor sets instead of writing into those
  // of an earlier pass.
  ctx->descriptors.stale = 1;
  ctx->descriptors.uses_standard = uses_standard_names(record) ? 1 : 0;
  // Needs the active context and its command buffer, because it records the barriers that move the
  // attachments into their layouts.
  render_context_setup_attachments(ctx, framebuffer);
  return true;
}

bool BeginRenderCompute(RenderContext* ctx, Program* program) {
  if (!ctx) {
    return false;
  }
  end_if_active_before_begin(ctx, "Compute begin");
  clear_pass_state(ctx);
  ctx->kind = kRenderContextNone;
  PsoRecord* record = nullptr;
  uint8_t uses_standard = 0;
  auto& cache = state().compute_records;
  if (state().compute_records_generation != shader_pipeline_generation()) {
    cache.clear();  // keyed by programs a reset of the shader pipeline freed
    state().compute_records_generation = shader_pipeline_generation();
  }
  if (program && !program->invalid && program->compute && program->id != 0) {
    auto it = cache.find(program);
    if (it != cache.end() && it->second.stage_id == program->compute->id &&
        pso_cache_find(it->second.key) == it->second.record) {
      record = it->second.record;
      uses_standard = it->second.uses_standard;
    }
  }
  if (!record) {
    record = pso_get_compute(program);  // null program, failed stages, id 0: logged once
    if (!record) {
      return false;
    }
    uses_standard = uses_standard_names(record) ? 1 : 0;
    // Also replaces an outdated entry. If it held stage id 4 and the program's stage now has id 9,
    // the lookup above missed, the record was fetched anew, and 9 is stored here for the next
    // begin.
    cache[program] = ComputeCacheEntry{program->compute->id, record->key, record, uses_standard};
  }
  ctx->kind = kRenderContextCompute;
  ctx->program = program;
  ctx->pipeline = record;
  if (!begin_common(ctx)) {
    clear_pass_state(ctx);
    ctx->kind = kRenderContextNone;
    return false;
  }
  ctx->descriptors.stale = 1;
  ctx->descriptors.uses_standard = uses_standard;
  return true;
}

void render_context_take_framebuffer(RenderContext* ctx, GFXAPI::Framebuffer* fb) {
  if (!ctx || !fb) {
    return;
  }
  // A negative size becomes 0, which the graphics begin refuses; cast directly, -1 would turn into
  // 4294967295.
  ctx->width = static_cast<uint32_t>(std::max(0, fbGetWidth(fb)));
  ctx->height = static_cast<uint32_t>(std::max(0, fbGetHeight(fb)));
  ctx->depth_attachment = fb->slots[kFramebufferSlotDepth].texture;
  ctx->stencil_attachment = fb->slots[kFramebufferSlotStencil].texture;
  ctx->colour_attachment_count = 0;
  // Packs the bound slots without gaps: the first and third colour slots become attachments 0 and
  // 1. A slot number outside the colour range is skipped, and at most six are taken.
  for (int32_t i = 0; i < fb->bound_colour_count && i < 6; ++i) {
    const int32_t slot = fb->bound_colour_slots[i];
    if (slot >= kFramebufferSlotColour0 && slot < kFramebufferSlotCount) {
      ctx->colour_attachments[ctx->colour_attachment_count++] = fb->slots[slot].texture;
    }
  }
  ctx->attachments = pso_attachments_from_framebuffer(fb);
}

void render_context_setup_attachments(RenderContext* ctx, GFXAPI::Framebuffer* fb) {
  if (!ctx || !fb) {
    return;
  }
  std::vector<VkImageMemoryBarrier> barriers;
  ctx->colour_infos.clear();
  ctx->has_depth = 0;
  ctx->has_stencil = 0;
  // Walks the slots with the same limits and the same range test as
  // render_context_take_framebuffer, so index i means the same attachment in colour_infos and
  // colour_attachments.
  for (int32_t i = 0; i < fb->bound_colour_count && i < 6; ++i) {
    const int32_t slot_number = fb->bound_colour_slots[i];
    if (slot_number < kFramebufferSlotColour0 || slot_number >= kFramebufferSlotCount) {
      continue;
    }
    const GFXAPI::FramebufferSlot& slot = fb->slots[slot_number];
    VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    // The layout the image is moved to: COLOR_ATTACHMENT_OPTIMAL, which is what the
    // rendering must name (ATTACHMENT_OPTIMAL is a different layout to the tracking).
    info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Rendering may be opened several times within one pass, after each interruption; a clear here
    // would wipe what earlier draws of the pass have written.
    info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Has no effect while the load operation is LOAD; it would show as opaque magenta if that were
    // changed to a clear.
    info.clearValue.color = {{1.0f, 0.0f, 1.0f, 1.0f}};
    info.resolveMode = VK_RESOLVE_MODE_NONE;
    TextureGpuRecord* record = slot.texture ? texture_record_find(slot.texture->id) : nullptr;
    if (record && record->image != VK_NULL_HANDLE && !(record->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
      // Its pipeline cannot be made (logged there); the image must not be moved to a
      // layout its usage does not allow.
      LOG_ERROR("Framebuffer <%s>: texture <%s> in colour slot %d cannot be a colour attachment", fb->name.c_str(),
                record->name.c_str(), slot_number);
    } else if (record && record->image != VK_NULL_HANDLE) {
      const TextureViewKey key{slot.mip, 1, slot.layer, kViewStorage};
      info.imageView = texture_view_get(slot.texture->id, &key);
      image_barrier_add(barriers, record, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    } else {
      LOG_ERROR("Framebuffer <%s>: colour slot %d has no image", fb->name.c_str(), slot_number);
    }
    // Added even when the slot had no usable image, so later attachments keep their index. Its
    // view is then null, and Vulkan discards writes to such an attachment.
    ctx->colour_infos.push_back(info);
  }

  Texture* depth = fb_depth_attachment(fb);
  TextureGpuRecord* record = depth ? texture_record_find(depth->id) : nullptr;
  if (record && !(record->usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
    LOG_ERROR("Framebuffer <%s>: texture <%s> cannot be a depth attachment", fb->name.c_str(), record->name.c_str());
    record = nullptr;
    // Both are cleared, so neither branch below runs: no barrier for an unsuitable image and no
    // second error about a missing one.
    depth = nullptr;
  }
  if (record && record->image != VK_NULL_HANDLE) {
    const RenderState& rs = ctx->render_state;
    // Any one of these fields is enough to need the attachment. A pass that tests depth without
    // writing it still has depth in its rendering and its pipeline.
    if (rs.depth_write || rs.depth_test || rs.stencil_state || rs.stencil_test) {
      const TextureViewKey key{0, 1, -1, kViewStorage};
      VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      info.imageView = texture_view_get(depth->id, &key);
      info.imageLayout = depth_attachment_layout(*record);
      info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      info.clearValue.depthStencil = {1.0f, 0};
      // Kept for the whole pass: each opening of rendering uses this info again, and depth_layout
      // tells which layout to bring the image back to.
      ctx->depth_info = info;
      ctx->depth_layout = info.imageLayout;
      ctx->has_depth = 1;
      ctx->has_stencil = record->format == VK_FORMAT_D32_SFLOAT_S8_UINT ? 1 : 0;
      image_barrier_add(barriers, record, info.imageLayout, kDepthAttachmentAccess);
    } else {
      // Neither tested nor written: the pass may sample it, so it goes to
      // SHADER_READ_ONLY_OPTIMAL and the rendering (and the pipeline) have no depth
      // attachment, which keeps the image's one layout valid for both.
      ctx->attachments.depth_attachment = nullptr;
      ctx->depth_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      image_barrier_add(barriers, record, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT);
    }
  } else if (depth) {
    LOG_ERROR("Framebuffer <%s>: the depth attachment has no image", fb->name.c_str());
  }
  // Records the collected barriers in one call, before any rendering is open for this pass.
  render_context_record_image_barriers(ctx, barriers);
}

// ---------------------------------------------------------------------------------
// Rendering steps

void render_context_begin_rendering(RenderContext* ctx) {
  // An open rendering is left as it is, since Vulkan does not allow one to be begun inside
  // another.
  if (!ctx || !ctx->active || ctx->kind != kRenderContextGraphics || ctx->rendering_open) {
    return;
  }
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  // A command buffer can have one rendering open at a time, so that of another context sharing the
  // buffer ends here.
  interrupt_rendering_on(cmd);
  // Something between the begin and this draw may have moved an attachment (a
  // binding that samples it, a copy): bring them back first.
  std::vector<VkImageMemoryBarrier> barriers;
  queue_attachment_layouts(ctx, barriers);
  // Both conditions matter: a pass that may only sample its depth image has has_depth at 0, and
  // the image must then stay in the layout for reading.
  if (ctx->has_depth && ctx->attachments.depth_attachment) {
    if (TextureGpuRecord* record = texture_record_find(ctx->attachments.depth_attachment->id)) {
      image_barrier_add(barriers, record, ctx->depth_layout, kDepthAttachmentAccess);
    }
  }
  if (!barriers.empty()) {
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                         0, nullptr, static_cast<uint32_t>(barriers.size()), barriers.data());
  }
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  // Covers the whole framebuffer, with the size taken at the begin.
  info.renderArea = {{0, 0}, {ctx->width, ctx->height}};
  info.layerCount = 1;
  info.viewMask = 0;
  info.colorAttachmentCount = static_cast<uint32_t>(ctx->colour_infos.size());
  info.pColorAttachments = ctx->colour_infos.data();
  if (ctx->has_depth) {
    info.pDepthAttachment = &ctx->depth_info;
  }
  // Depth and stencil share one info because Vulkan wants the same image view for both when both
  // are given. Without stencil the pointer stays null.
  if (ctx->has_stencil) {
    info.pStencilAttachment = &ctx->depth_info;
  }
  vkCmdBeginRendering(cmd, &info);
  const VkRect2D scissor{{0, 0}, {ctx->width, ctx->height}};
  // The scissor is set here and not per draw: another context that draws into this buffer ends
  // this rendering first, so the value is set again when it is reopened.
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  ctx->rendering_open = 1;
  // Lets interrupt_rendering_in find this context when anyone needs the command buffer outside
  // rendering.
  state().rendering_owners.push_back(ctx);
}

void render_context_end_rendering(RenderContext* ctx) {
  if (ctx) {
    end_rendering_now(ctx);
  }
}

void render_context_set_viewport(RenderContext* ctx) {
  VkCommandBuffer cmd = ctx ? render_context_command_buffer(ctx) : VK_NULL_HANDLE;
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  // The negative height turns the image over so that +Y in clip space points up. With height 600
  // the viewport starts at 600 and its centre lies at 300: y = +1 lands on row 0, the top, and y =
  // -1 on row 600.
  const VkViewport viewport{0.0f, static_cast<float>(ctx->height), static_cast<float>(ctx->width),
                            -static_cast<float>(ctx->height), 0.0f, 1.0f};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
}

void render_context_set_topology(RenderContext* ctx, int32_t topology) {
  VkCommandBuffer cmd = ctx ? render_context_command_buffer(ctx) : VK_NULL_HANDLE;
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  // Also holds for wireframe, which draws triangles and differs in polygon mode only.
  VkPrimitiveTopology vk = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  switch (topology) {
    case kTopologyTriangleStrip: vk = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP; break;
    case kTopologyPoints: vk = VK_PRIMITIVE_TOPOLOGY_POINT_LIST; break;
    case kTopologyLines: vk = VK_PRIMITIVE_TOPOLOGY_LINE_LIST; break;
    default: break;
  }
  vkCmdSetPrimitiveTopology(cmd, vk);
  // Where the device can set the polygon mode dynamically, it is set for every draw: the value
  // stays in the command buffer, and a filled draw after a wireframe one would otherwise come out
  // as lines.
  if (pso_device_caps().polygon_mode_dynamic) {
    GFXAPI::GetDeviceContext().cmd_set_polygon_mode(
        cmd, topology == kTopologyWireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL);
  }
}

// ---------------------------------------------------------------------------------
// Commands

void render_context_dispatch(RenderContext* ctx, uint32_t x, uint32_t y, uint32_t z) {
  if (!ctx || !ctx->active) {
    return;
  }
  if (ctx->kind != kRenderContextCompute || !ctx->pipeline || ctx->pipeline->compute_pipeline == VK_NULL_HANDLE) {
    report_once("dispatch on non-compute", "Dispatch on a context that was not begun for compute refused");
    return;
  }
  if (!render_context_check_bound(ctx)) {
    return;
  }
  // No groups means no work, but the sets count as used, just as after a recorded dispatch, so the
  // next binding starts fresh ones.
  if (x == 0 || y == 0 || z == 0) {
    ctx->descriptors.stale = 1;
    return;
  }
  const DeviceContext& dc = GFXAPI::GetDeviceContext();
  const uint32_t* limit = dc.device ? dc.device->properties.limits.maxComputeWorkGroupCount : nullptr;
  // 65535 per dimension is the least that Vulkan guarantees, so it holds when the device's own
  // limits are not at hand.
  const uint32_t max_x = limit ? limit[0] : 65535u;
  const uint32_t max_y = limit ? limit[1] : 65535u;
  const uint32_t max_z = limit ? limit[2] : 65535u;
  // Folds a one-dimensional dispatch that is too wide into rows. With a limit of 65535, x = 200000
  // needs k = 4 rows of 50000 groups. Rounding up can add groups: x = 100001 gives 2 rows of
  // 50001, one more than asked, and at most k - 1 more. The shader sees a group id in x and y and
  // has to work out its linear index from both.
  if (x > max_x && y == 1 && z == 1) {
    // Rounded up in 64 bits, because x + max_x - 1 can pass the 32-bit range for a large x.
    const uint32_t k = static_cast<uint32_t>((static_cast<uint64_t>(x) + max_x - 1) / max_x);
    const uint32_t nx = static_cast<uint32_t>((static_cast<uint64_t>(x) + k - 1) / k);
    // When even the rows are too many, x stays as it was and the test below refuses the dispatch.
    if (k <= max_y) {
      x = nx;
      y = k;
    }
  }
  if (x > max_x || y > max_y || z > max_z) {
    LOG_ERROR("Dispatch of (%u, %u, %u) groups with <%s> refused: the device allows (%u, %u, %u)", x, y, z,
              ctx->program ? ctx->program->name.c_str() : "", max_x, max_y, max_z);
    ctx->descriptors.stale = 1;
    return;
  }
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  // Comes before the dispatch because its barriers put the bound images into the layouts written
  // in their descriptors.
  descriptor_state_restore_layouts(ctx);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ctx->pipeline->compute_pipeline);
  note_project_text(ctx);
  if (!ctx->descriptors.sets.empty()) {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ctx->pipeline->pipeline_layout, 0,
                            static_cast<uint32_t>(ctx->descriptors.sets.size()), ctx->descriptors.sets.data(), 0,
                            nullptr);
  }
  vkCmdDispatch(cmd, x, y, z);
  // The recorded command reads these sets when it executes, so a later binding must not write into
  // them. A further dispatch without new bindings still passes the bound-name check and uses the
  // same sets again.
  ctx->descriptors.stale = 1;
}

void render_context_dispatch_indirect(RenderContext* ctx, const BufferBinding* arguments) {
  if (!ctx || !ctx->active) {
    return;
  }
  if (ctx->kind != kRenderContextCompute || !ctx->pipeline || ctx->pipeline->compute_pipeline == VK_NULL_HANDLE) {
    report_once("dispatch on non-compute", "Dispatch on a context that was not begun for compute refused");
    return;
  }
  const GpuBufferRecord* args = arguments && arguments->buffer ? gpu_buffer_record(arguments->buffer->id) : nullptr;
  const uint64_t offset = arguments ? arguments->offset : 0;
  // Vulkan wants the offset to be a multiple of 4, and the three 32-bit counts take 12 bytes. In a
  // buffer of 16 bytes offset 4 passes, as 4 + 12 = 16, while offset 8 is refused because it would
  // need 20.
  if (!args || !(args->usage & VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT) || offset % 4 != 0 ||
      offset + sizeof(VkDispatchIndirectCommand) > args->size) {
    report_once(fmt::format("dispatch args {0}", args ? args->id : 0),
                fmt::format("Indirect dispatch refused: the argument buffer <{0}> cannot hold dispatch arguments "
                            "at offset {1}",
                            args ? args->name.str() : std::string(), offset));
    return;
  }
  if (!render_context_check_bound(ctx)) {
    return;
  }
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  descriptor_state_restore_layouts(ctx);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ctx->pipeline->compute_pipeline);
  note_project_text(ctx);
  if (!ctx->descriptors.sets.empty()) {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ctx->pipeline->pipeline_layout, 0,
                            static_cast<uint32_t>(ctx->descriptors.sets.size()), ctx->descriptors.sets.data(), 0,
                            nullptr);
  }
  // The record has its own offset within the Vulkan buffer, and the binding's offset counts from
  // there, so the two are added.
  vkCmdDispatchIndirect(cmd, args->buffer, args->offset + offset);
  ctx->descriptors.stale = 1;
}

void render_context_draw_indexed(RenderContext* ctx, int32_t topology, int32_t /*unused*/, GpuBuffer* index_buffer,
                                 uint32_t index_count, uint32_t instance_count) {
  if (!ctx || !ctx->active) {
    return;
  }
  const GpuBufferRecord* index = nullptr;
  // No index buffer means a draw without indices, with index_count as the number of vertices. A
  // buffer that was given but cannot serve refuses the draw instead, as drawing without it would
  // show wrong geometry.
  if (index_buffer) {
    index = index_buffer_record(index_buffer);
    if (!index) {
      return;
    }
  }
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!prepare_draw(ctx, topology, &cmd)) {
    return;
  }
  if (index) {
    vkCmdBindIndexBuffer(cmd, index->buffer, index->offset, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(cmd, index_count, instance_count, 0, 0, 0);
  } else {
    vkCmdDraw(cmd, index_count, instance_count, 0, 0);
  }
  ctx->descriptors.stale = 1;
  // Unlike after a dispatch, the names have to be bound again before the next draw; otherwise
  // render_context_check_bound refuses it.
  ctx->bound_names.clear();
}

void render_context_draw_vertices(RenderContext* ctx, int32_t topology, uint32_t first_vertex,
                                  uint32_t vertex_count) {
  // An empty draw returns before anything is touched, so the bindings made for it remain good for
  // the next draw.
  if (!ctx || !ctx->active || vertex_count == 0) {
    return;
  }
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!prepare_draw(ctx, topology, &cmd)) {
    return;
  }
  vkCmdDraw(cmd, vertex_count, 1, first_vertex, 0);
  ctx->descriptors.stale = 1;
  ctx->bound_names.clear();
}

void render_context_draw_indexed_indirect(RenderContext* ctx, int32_t topology, int32_t /*unused*/,
                                          GpuBuffer* index_buffer, const BufferBinding* arguments,
                                          uint32_t extra_offset) {
  if (!ctx || !ctx->active) {
    return;
  }
  // There is no fallback to a draw without indices as in render_context_draw_indexed: the
  // arguments in the buffer are laid out for an indexed command, which has one field more.
  if (!index_buffer) {
    report_once("indirect without index",
                "Indexed indirect draw without index buffer refused: nothing would name the indices");
    return;
  }
  const GpuBufferRecord* index = index_buffer_record(index_buffer);
  if (!index) {
    return;
  }
  const GpuBufferRecord* args = arguments && arguments->buffer ? gpu_buffer_record(arguments->buffer->id) : nullptr;
  // Added in 64 bits so that two large 32-bit offsets cannot wrap round to a small one and pass
  // the size test.
  const uint64_t offset = arguments ? static_cast<uint64_t>(arguments->offset) + extra_offset : 0;
  // One indexed command is five 32-bit fields, 20 bytes. In a buffer of 40 bytes offset 20 still
  // fits, while 24 would reach 44 and is refused.
  if (!args || !(args->usage & VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT) || offset % 4 != 0 ||
      offset + sizeof(VkDrawIndexedIndirectCommand) > args->size) {
    report_once(fmt::format("indirect args {0}", args ? args->id : 0),
                fmt::format("Indexed indirect draw refused: the argument buffer <{0}> cannot hold indirect "
                            "arguments at offset {1}",
                            args ? args->name.str() : std::string(), offset));
    return;
  }
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!prepare_draw(ctx, topology, &cmd)) {
    return;
  }
  // Bound at the buffer's start, with a range's place in the command's first
  // index: the software driver (Mesa 22.3) reads an indexed indirect draw's
  // indices from the start of the bound buffer whatever offset it was bound at,
  // and a first index is read right everywhere.
  vkCmdBindIndexBuffer(cmd, index->buffer, 0, VK_INDEX_TYPE_UINT32);
  // One command is drawn per call; extra_offset lets the caller step through several stored in the
  // same buffer.
  vkCmdDrawIndexedIndirect(cmd, args->buffer, args->offset + offset, 1, sizeof(VkDrawIndexedIndirectCommand));
  // The bound names stay, so a following draw may reuse these bindings, while a new binding call
  // starts fresh sets.
  ctx->descriptors.stale = 1;
}

void render_context_draw_indirect(RenderContext* ctx, int32_t topology, const BufferBinding* arguments,
                                  uint32_t extra_offset) {
  if (!ctx || !ctx->active) {
    return;
  }
  const GpuBufferRecord* args = arguments && arguments->buffer ? gpu_buffer_record(arguments->buffer->id) : nullptr;
  const uint64_t offset = arguments ? static_cast<uint64_t>(arguments->offset) + extra_offset : 0;
  // The same test as for indexed arguments, but a command without indices has four fields, 16
  // bytes.
  if (!args || !(args->usage & VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT) || offset % 4 != 0 ||
      offset + sizeof(VkDrawIndirectCommand) > args->size) {
    report_once(fmt::format("indirect args {0}", args ? args->id : 0),
                fmt::format("Indirect draw refused: the argument buffer <{0}> cannot hold indirect arguments at "
                            "offset {1}",
                            args ? args->name.str() : std::string(), offset));
    return;
  }
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!prepare_draw(ctx, topology, &cmd)) {
    return;
  }
  vkCmdDrawIndirect(cmd, args->buffer, args->offset + offset, 1, sizeof(VkDrawIndirectCommand));
  ctx->descriptors.stale = 1;
}

// ---------------------------------------------------------------------------------
// End, submit, flush, destroy

void render_context_end(RenderContext* ctx) {
  if (!ctx) {
    return;
  }
  // Before active is cleared below, since the pop of the render state depends on it.
  finish_common(ctx);
  if (ctx->active) {
    // A context on its own submits its buffer here. The commands of an attached one stay in the
    // root's buffer and go to the queue with it, unless the root has ended already.
    if (!ctx->root) {
      if (ctx->command_buffer != VK_NULL_HANDLE) {
        interrupt_rendering_on(ctx->command_buffer);
        grdSubmitCommandBuffer(ctx->command_buffer);
        // Prevents a second submission. Dependents that are still recording get a new buffer
        // through render_context_command_buffer.
        ctx->command_buffer = VK_NULL_HANDLE;
      }
    } else {
      submit_orphaned_root_work(ctx);
    }
    ctx->active = 0;
  }
  ctx->bound_names.clear();
  clear_root_if(ctx);
}

void render_context_submit(RenderContext* ctx, int32_t /*unused*/, VkSemaphore signal, VkFence fence) {
  if (!ctx) {
    return;
  }
  finish_common(ctx);
  // An inactive context submits nothing at all, so its semaphore and fence are not signalled; a
  // caller may wait on them only after submitting an active context.
  if (ctx->active) {
    // For an attached context this submits the root's whole buffer, with whatever the root and its
    // other dependents have recorded so far. They continue on a new buffer at their next command.
    RenderContext* owner = ctx->root ? ctx->root : ctx;
    VkCommandBuffer cmd = owner->command_buffer;
    if (cmd != VK_NULL_HANDLE) {
      interrupt_rendering_on(cmd);
      submit_with(cmd, signal, fence);
      owner->command_buffer = VK_NULL_HANDLE;
    } else if (fence != VK_NULL_HANDLE || signal != VK_NULL_HANDLE) {
      // Nothing recorded: an empty submission still signals what the caller waits on.
      VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      if (signal != VK_NULL_HANDLE) {
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &signal;
      }
      VK_CHECK_RESULT(vkQueueSubmit(GFXAPI::GetDeviceContext().graphics_queue, 1, &submit, fence));
    }
    ctx->active = 0;
  }
  ctx->bound_names.clear();
  clear_root_if(ctx);
}

// Ends the pass and blocks until the GPU has finished its work. An attached context flushes the
// root's whole buffer, which is then begun again so the root can go on; a context on its own gives
// its buffer up.
void EndRenderFlush(RenderContext* ctx) {
  if (!ctx) {
    return;
  }
  finish_common(ctx);
  if (ctx->active) {
    if (ctx->root) {
      ctx->root->command_buffer = flush_and_wait(ctx->root->command_buffer);
      if (!ctx->root->active) {
        // The root ended already: nobody would submit the fresh buffer.
        submit_orphaned_root_work(ctx);
      }
    } else {
      if (ctx->command_buffer != VK_NULL_HANDLE) {
        interrupt_rendering_on(ctx->command_buffer);
        grdSubmitCommandBufferWait(ctx->command_buffer);
        ctx->command_buffer = VK_NULL_HANDLE;
      }
      // Waits for the queue as well, so earlier submissions are finished too, even when this
      // context held no buffer.
      grdWaitQueueDone("a render context flushed");
      LOG_WARN("GPUFlushAndWaitIdle!");
    }
    ctx->active = 0;
  }
  clear_root_if(ctx);
}

void render_context_destroy(RenderContext* ctx) {
  if (!ctx) {
    return;
  }
  if (ctx->active) {
    LOG_ERROR("Render context destroyed while active (kind %u): it is ended first", ctx->kind);
    // Submits the work of an active context before its fields are wiped by render_context_zero
    // below.
    render_context_end(ctx);
  }
  if (ctx->command_buffer != VK_NULL_HANDLE) {
    // Work that children recorded after this root ended.
    grdSubmitCommandBuffer(ctx->command_buffer);
    ctx->command_buffer = VK_NULL_HANDLE;
  }
  render_context_zero(ctx);
}

// The root remains active, and its next command begins a new buffer. Without a root or a recorded
// buffer nothing happens.
void render_context_submit_pending() { submit_root_work(state()); }

RenderContext* render_context_root() { return state().root; }

VkCommandBuffer render_context_command_buffer(RenderContext* ctx) {
  // An inactive context gets no buffer; callers take the null handle as the sign not to record.
  // The handle can change after a submission, so it should be fetched anew for each use rather
  // than kept.
  if (!ctx || !ctx->active) {
    return VK_NULL_HANDLE;
  }
  RenderContext* owner = ctx->root ? ctx->root : ctx;
  if (owner->command_buffer == VK_NULL_HANDLE) {
    // The root's buffer went to the queue (submit_pending, a submit): continue on a
    // new one, which the root or the last context recording into it submits.
    owner->command_buffer = new_command_buffer("Render context");
  }
  return owner->command_buffer;
}

GpuRecording render_context_recording(RenderContext* ctx) {
  GpuRecording rec;
  rec.cmd = render_context_command_buffer(ctx);
  if (rec.cmd != VK_NULL_HANDLE) {
    // Whoever takes the recording may add copies or barriers, so it is handed over outside
    // rendering.
    interrupt_rendering_on(rec.cmd);
    // Holds the context by pointer, so the context has to outlive the recording. The flush stores
    // the buffer to go on with in the owner.
    rec.flush = [ctx]() { return flush_context_buffer(ctx); };
  }
  rec.borrowed = 1;
  return rec;
}

void render_context_interrupt_rendering(RenderContext* ctx) {
  if (ctx) {
    // Looks the buffer up without creating one: where no buffer exists there is no rendering to
    // interrupt.
    interrupt_rendering_on(current_cmd(ctx));
  }
}

// ---------------------------------------------------------------------------------
// Descriptor sets

bool descriptor_sets_allocate(RenderContext* ctx) {
  if (!ctx || !ctx->pipeline) {
    return false;
  }
  // Cleared before the allocation and so also when it fails; the sets are emptied in that case.
  ctx->descriptors.stale = 0;
  const PsoRecord& record = *ctx->pipeline;
  // One set for each set layout of the pipeline, in the same order, since draws and dispatches
  // bind them from set 0 upward.
  ctx->descriptors.sets.resize(record.set_layouts.size());
  if (record.set_layouts.empty()) {
    return true;
  }
  DeviceContext& dc = GFXAPI::GetDeviceContext();
  const DescriptorPoolRing& ring = dc.descriptor_ring;
  // The sets come from the pool of the current frame slot, so without that pool none can be
  // allocated.
  if (ring.count == 0 || ring.pools[ring.current] == VK_NULL_HANDLE) {
    report_once("no pool", fmt::format("No descriptor pool for frame slot {0}", ring.current));
    ctx->descriptors.sets.clear();
    return false;
  }
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorPool = ring.pools[ring.current];
  info.descriptorSetCount = static_cast<uint32_t>(record.set_layouts.size());
  info.pSetLayouts = record.set_layouts.data();
  const VkResult r = vkAllocateDescriptorSets(dc.vk_device(), &info, ctx->descriptors.sets.data());
  if (r != VK_SUCCESS) {
    // The frame number is part of the key, so an exhausted pool is logged once per frame and not
    // for each pass that runs into it.
    report_once(fmt::format("pool exhausted {0}", dc.frames_advanced),
                fmt::format("Descriptor sets for pipeline {0:x} not allocated ({1}): the frame's pool is exhausted",
                            record.key, vk_result_name(r)));
    // The resize above left entries without usable sets; emptied, they cannot be bound by a draw
    // or dispatch.
    ctx->descriptors.sets.clear();
    return false;
  }
  // Formatting a name for every set costs time, so it is done only while validation is on to show
  // it.
  if (dc.set_object_name && vulkan_setup_state().validation_enabled) {
    for (std::size_t i = 0; i < ctx->descriptors.sets.size(); ++i) {
      grdSetDebugName(VK_OBJECT_TYPE_DESCRIPTOR_SET, ctx->descriptors.sets[i],
                      fmt::format("Layout for PSO {0:x} Stage {1}", record.key, i));
    }
  }
  return true;
}

void descriptor_state_restore_layouts(RenderContext* ctx) {
  if (!ctx || ctx->descriptors.images.empty()) {
    return;
  }
  std::vector<VkImageMemoryBarrier> barriers;
  for (const BoundImage& b : ctx->descriptors.images) {
    TextureGpuRecord* record = texture_record_find(b.texture_id);
    // An image may have been moved since it was bound, by a copy for example, while its descriptor
    // still names the old layout. Images already in place add no barrier; if that holds for all of
    // them, open rendering is not interrupted and consecutive draws share it.
    if (record && record->layout != b.layout) {
      // A read-only image is only sampled. Other layouts allow writes too, so they get the general
      // read and write access.
      const VkAccessFlags access = b.layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                       ? static_cast<VkAccessFlags>(VK_ACCESS_SHADER_READ_BIT)
                                       : static_cast<VkAccessFlags>(VK_ACCESS_MEMORY_READ_BIT |
                                                                    VK_ACCESS_MEMORY_WRITE_BIT);
      image_barrier_add(barriers, record, b.layout, access);
    }
  }
  render_context_record_image_barriers(ctx, barriers);
}

// ---------------------------------------------------------------------------------
// Bound-name check

void dump_missing_resources(const RenderContext* ctx, const std::vector<std::string>& missing) {
  const Program* p = ctx ? ctx->program : nullptr;
  if (p) {
    if (p->compute) LOG_WARN("CS:%s", p->compute->path.c_str());
    if (p->vertex) LOG_WARN("VS:%s", p->vertex->path.c_str());
    if (p->geometry) LOG_WARN("GS:%s", p->geometry->path.c_str());
    if (p->fragment) LOG_WARN("FS:%s", p->fragment->path.c_str());
  }
  for (const std::string& name : missing) {
    LOG_WARN("Missing:<%s>", name.c_str());
  }
}

// Gate before each draw and dispatch: false means that the command must not be recorded, because
// the shader would read descriptors that were never written.
bool render_context_check_bound(RenderContext* ctx) {
  if (!ctx || !ctx->pipeline) {
    return false;
  }
  const PsoRecord& record = *ctx->pipeline;
  if (record.bindings_by_name.empty()) {
    return true;  // nothing to bind
  }
  // Every reflected name must be bound since the last indexed draw and written into
  // the sets the command binds (a binding call after a dispatch or draw starts fresh
  // sets, so names bound before it are not in them).
  if (ctx->descriptors.valid && ctx->bound_names.size() >= record.bindings_by_name.size() &&
      ctx->descriptors.names.size() >= record.bindings_by_name.size()) {
    // Both sets hold only the record's own keys: full sets hold every name.
    return true;
  }
  std::vector<std::string> missing;
  for (const auto& [name, records] : record.bindings_by_name) {
    // The names are asked for by the address of the record's own key. While the descriptors are
    // not valid, every name counts as missing, whatever was bound before.
    if (!ctx->descriptors.valid || !ctx->bound_names.contains(&name) || !ctx->descriptors.names.contains(&name)) {
      missing.push_back(name);
    }
  }
  if (missing.empty()) {
    return true;
  }
  binding_ring_note_left_out(ctx, missing);
  // Sorted so that the same gap gives the same key whatever the order of the map: pipeline key 1f
  // with b and a missing becomes "1f:a:b".
  std::sort(missing.begin(), missing.end());
  std::string key = fmt::format("{0:x}", record.key);
  for (const std::string& name : missing) {
    key += ":" + name;
  }
  if (state().missing_reported.insert(key).second) {
    dump_missing_resources(ctx, missing);
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Render-state stack

void render_state_push(const RenderState* rs) { state().stack.push_back(rs ? *rs : render_state_default_record()); }

const RenderState* render_state_top() {
  const ContextState& s = state();
  // Never null: an empty stack gives the default record. The pointer leads into the stack, so it
  // must not be used after the matching pop.
  return s.stack.empty() ? &render_state_default_record() : &s.stack.back();
}

void render_state_pop() {
  ContextState& s = state();
  // A pop on an empty stack is ignored, which covers a state that was dropped while a graphics
  // context was still active.
  if (!s.stack.empty()) {
    s.stack.pop_back();
  }
}

std::size_t render_state_stack_size() { return state().stack.size(); }

// ---------------------------------------------------------------------------------
// Layout tracking

void image_layout_transition(RenderContext* ctx, TextureGpuRecord* record, VkImageLayout layout,
                             VkAccessFlags access) {
  // Handles changes of layout only: an image already in the wanted layout gets no barrier, so two
  // uses in the same layout are not ordered by this call.
  if (!ctx || !record || record->layout == layout || record->image == VK_NULL_HANDLE) {
    return;
  }
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  if (cmd == VK_NULL_HANDLE) {
    LOG_ERROR("Layout transition of <%s> on an inactive context refused", record->name.c_str());
    return;
  }
  interrupt_rendering_on(cmd);
  texture_record_transition(cmd, *record, layout, access);
}

void image_layout_to_general(RenderContext* ctx, int32_t texture_id) {
  // An image in the general layout can be read and written in any way, hence the broad access
  // mask. An unknown id gives a null record, which the transition ignores.
  image_layout_transition(ctx, texture_record_find(texture_id), VK_IMAGE_LAYOUT_GENERAL,
                          VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
}

bool image_barrier_add(std::vector<VkImageMemoryBarrier>& barriers, TextureGpuRecord* record, VkImageLayout layout,
                       VkAccessFlags access) {
  // Only queues the barrier. It takes effect once the list is recorded, so a filled list has to be
  // passed on, normally to render_context_record_image_barriers.
  return record && texture_barrier_add(barriers, *record, layout, access);
}

void render_context_record_image_barriers(RenderContext* ctx, const std::vector<VkImageMemoryBarrier>& barriers) {
  if (!ctx || barriers.empty()) {
    return;
  }
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  if (cmd == VK_NULL_HANDLE) {
    // Needs an active context: without one there is no buffer to record into, and the barriers are
    // lost with this message.
    LOG_ERROR("%zu image barrier(s) on an inactive context dropped", barriers.size());
    return;
  }
  // Must come before the barrier, which is not allowed inside dynamic rendering; the next draw
  // opens rendering again. An empty list returned above, so it does not cost an interruption.
  interrupt_rendering_on(cmd);
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, static_cast<uint32_t>(barriers.size()), barriers.data());
}

// Dropping the state runs ~ContextState, which submits what the root still holds if there is a
// device. The next use starts with an empty stack, no root and no reports made.
void render_context_test_clear() { process_state_drop<ContextState>(); }

void render_context_set_shading_rate(RenderContext* ctx, uint32_t width, uint32_t height) {
  if (!ctx || !ctx->active) {
    return;
  }
  if (!ctx->render_state.shading_rate) {
    LOG_ERROR("Shading rate set on a pass whose render state does not ask for it");
    return;
  }
  DeviceContext& dc = GFXAPI::GetDeviceContext();
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  // Without the extension's function the rate is quietly left alone and the pass is drawn at full
  // rate.
  if (!dc.cmd_set_fragment_shading_rate || cmd == VK_NULL_HANDLE) {
    return;
  }
  const VkExtent2D size{width, height};
  // KEEP in both places takes the rate given here and ignores rates from primitives or from an
  // attachment.
  const VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                     VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
  dc.cmd_set_fragment_shading_rate(cmd, &size, ops);
}
