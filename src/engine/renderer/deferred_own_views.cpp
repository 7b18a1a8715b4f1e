/*
 * Keeps a pair of final composite textures and a previous camera per owner in state tied to the
 * GPU device, and swaps them in and out of a deferred context. Lending first saves the context's
 * own pair and camera in a single slot, then overwrites them; every way back runs through
 * restore_context, which copies the saved values and empties the slot. Because the slot holds one
 * view, an earlier lend has to be undone before the next one saves anything.
 */
#include "engine/renderer/deferred_own_views.h"

#include <unordered_map>

#include <fmt/format.h>

#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/device_state_tie.h"
#include "engine/renderer/frame_renderer.h"
#include "system/log.h"

namespace {

struct OwnView {
  std::array<Texture*, 2> final_composite{nullptr, nullptr};
  Camera previous_camera;
  bool has_previous = false;
};

// The context's own final composite pair and previous camera while an owner's view
// is in their place.
struct LentView {
  // Non-null marks the slot as occupied; restoring tests only this.
  DeferredContext* context = nullptr;
  const void* owner = nullptr;
  std::array<Texture*, 2> final_composite{nullptr, nullptr};
  Camera previous_camera;
};

void restore_context(LentView& lent) {
  if (!lent.context) return;
  lent.context->final_composite = lent.final_composite;
  lent.context->previous_camera = lent.previous_camera;
  // Emptying the slot makes a second restore do nothing and clears the lent owner too.
  lent = LentView{};
}

// The pairs of one device, released with its device state or the process state
// (the lent view given back first); the next device makes its own.
struct OwnViewsState : DeviceState {
  std::unordered_map<const void*, OwnView> views;
  LentView lent;

  ~OwnViewsState() override {
    // Has to precede the releases, or the context would be left pointing at released textures.
    restore_context(lent);
    for (auto& [owner, view] : views) {
      for (Texture* t : view.final_composite) txtRelease(t);
    }
  }
};

void restore_context() {
  if (OwnViewsState* s = device_state_find<OwnViewsState>()) restore_context(s->lent);
}

// Null without a device.
OwnView* prepared(const void* owner, const std::string& name, const DeferredContext* context) {
  // Made before the pair's textures: it then goes before the modules they come from.
  OwnViewsState* s = device_state_tied<OwnViewsState>();
  if (!s) {
    LOG_ERROR("Scene player <%s>: no final composite target of its own without a GPU device", name.c_str());
    return nullptr;
  }
  OwnView& view = s->views[owner];
  const Texture* model = context ? context->final_composite[0] : nullptr;
  for (int32_t i = 0; i < 2 && model; ++i) {
    // A filled slot is skipped, so a repeated call retries only a target that failed before.
    if (view.final_composite[i]) continue;
    Texture* t = txtCreate(fmt::format("{0}/FinalComposite{1}", name, i), kTextureKind2D, model->width, model->height,
                           IMAGE_TYPE_RGBA16F);
    if (!t || t->id == 0) {
      LOG_ERROR("Scene player <%s>: no final composite target of its own; it shares the project's", name.c_str());
      txtRelease(t);
      continue;
    }
    texture_clear_color_now(t, VkClearColorValue{});
    view.final_composite[i] = t;
  }
  return &view;
}

}  // namespace

void own_view_return_any() { restore_context(); }

void own_view_prepare(const void* owner, const std::string& name, const DeferredContext* context) {
  (void)prepared(owner, name, context);
}

bool own_view_lend(const void* owner, const std::string& name, DeferredContext* context) {
  // Without this, the save below would record the earlier owner's pair as the context's own.
  restore_context();  // a frame that did not reach its clean-up
  if (!context) return false;
  OwnView* prepared_view = prepared(owner, name, context);
  // Both targets are required: with {A, null} the call returns here, before the context is
  // touched.
  if (!prepared_view || !prepared_view->final_composite[0] || !prepared_view->final_composite[1]) return false;
  OwnView& view = *prepared_view;
  // The find needs no null check, since a non-null prepared view comes out of this same state.
  LentView& lent = device_state_find<OwnViewsState>()->lent;
  lent.context = context;
  lent.owner = owner;
  lent.final_composite = context->final_composite;
  lent.previous_camera = context->previous_camera;
  context->final_composite = view.final_composite;
  if (view.has_previous) context->previous_camera = view.previous_camera;
  return true;
}

void own_view_give_back(const void* owner) {
  OwnViewsState* s = device_state_find<OwnViewsState>();
  // With A's view lent, a call for B changes nothing.
  if (!s || !s->lent.context || s->lent.owner != owner) return;
  OwnView& view = s->views[owner];
  // Read before the restore, which empties the slot and with it the context pointer.
  view.previous_camera = s->lent.context->camera;
  view.has_previous = true;
  restore_context(s->lent);
}

std::array<Texture*, 2> own_view_targets(const void* owner) {
  const OwnViewsState* s = device_state_find<OwnViewsState>();
  if (!s) return {nullptr, nullptr};
  // A lookup with find adds no entry for an unknown owner, as operator[] would.
  const auto it = s->views.find(owner);
  return it == s->views.end() ? std::array<Texture*, 2>{nullptr, nullptr} : it->second.final_composite;
}

const void* own_view_lent_owner() {
  const OwnViewsState* s = device_state_find<OwnViewsState>();
  return s ? s->lent.owner : nullptr;
}

void own_view_forget(const void* owner) {
  OwnViewsState* s = device_state_find<OwnViewsState>();
  if (!s) return;
  // Restored before the pair is released, so the context stops using these textures first; the
  // frame's camera is not kept.
  if (s->lent.owner == owner) restore_context(s->lent);
  if (auto it = s->views.find(owner); it != s->views.end()) {
    for (Texture* t : it->second.final_composite) txtRelease(t);
    s->views.erase(it);
  }
}

void own_views_release() { device_state_drop<OwnViewsState>(); }
