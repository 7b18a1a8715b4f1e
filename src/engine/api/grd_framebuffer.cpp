/*
 * Keeps the current framebuffer and a small stack of saved ones in one process-wide record, and
 * works out each framebuffer's bound colour slots and size from its attached textures. Attaching a
 * texture just marks the framebuffer dirty; setcurrent does the counting, and fbMakeCurrent,
 * fbBind and fbPop all go through it. The size getters read what the last count stored, so an
 * attachment to a framebuffer that is not current shows in them after one of those calls.
 */
#include "engine/api/grd_framebuffer.h"

#include <algorithm>
#include <climits>

#include "system/log.h"
#include "system/process_state.h"

namespace {

struct FramebufferStack {
  GFXAPI::Framebuffer* places[kFramebufferStackPlaces] = {};
  GFXAPI::Framebuffer* current = nullptr;
  int32_t index = 0;
};

FramebufferStack& stack() { return process_state<FramebufferStack>(); }

// The slots in the order setcurrent visits them.
constexpr int32_t kSlotList[kFramebufferSlotCount] = {0, 1, 2, 3, 4, 5};

const char* name_of(const GFXAPI::Framebuffer* fb) { return fb ? fb->name.c_str() : "<default>"; }

// IMAGE_TYPE_STENCIL8 is left out, so setcurrent tests for it separately; the combined
// depth-stencil type passes for both the depth and the stencil slot.
bool is_depth_type(int32_t type) {
  return type == IMAGE_TYPE_DEPTH32F || type == IMAGE_TYPE_DEPTH32F_TARGET || type == IMAGE_TYPE_DEPTH32F_STENCIL8;
}

}  // namespace

GFXAPI::Framebuffer* fbCreate(const std::string& name) {
  auto* fb = new GFXAPI::Framebuffer;
  fb->dirty = 1;
  fb->name = name;
  return fb;
}

void fbDestroy(GFXAPI::Framebuffer* fb) {
  if (!fb) {
    return;
  }
  // Nothing may keep pointing at it: neither the current framebuffer nor a saved one.
  FramebufferStack& s = stack();
  if (s.current == fb) {
    s.current = nullptr;
  }
  // Places above index are cleared too: fbPop leaves old pointers there, and its underflow message
  // reads places[0] when the stack is empty.
  for (GFXAPI::Framebuffer*& place : s.places) {
    if (place == fb) {
      place = nullptr;
    }
  }
  delete fb;
}

int32_t fbAttach(GFXAPI::Framebuffer* fb, int32_t slot, Texture* texture) {
  if (!fb) {
    return 0;
  }
  if (slot < 0 || slot >= kFramebufferSlotCount) {
    LOG_ERROR("Framebuffer <%s> has no attachment slot %d", fb->name.c_str(), slot);
    return 0;
  }
  // A null texture empties the slot, since setcurrent skips slots without one.
  fb->slots[slot] = GFXAPI::FramebufferSlot{0, 0, texture};
  fb->dirty = 1;
  if (fb == stack().current) {
    fbBind(fb);
  }
  return 1;
}

int32_t setcurrent(GFXAPI::Framebuffer* fb) {
  if (!fb || !fb->dirty) {
    return 1;
  }
  fb->bound_colour_count = 0;
  // UINT32_MAX stands for "no texture seen yet", so the first attachment's size wins the minimum.
  uint32_t width = UINT32_MAX;
  uint32_t height = UINT32_MAX;
  for (int32_t slot : kSlotList) {
    const GFXAPI::FramebufferSlot& s = fb->slots[slot];
    if (!s.texture) {
      continue;
    }
    const int32_t type = s.texture->image_type;
    uint32_t w = static_cast<uint32_t>(std::max(s.texture->width, 0));
    uint32_t h = static_cast<uint32_t>(std::max(s.texture->height, 0));
    if (slot == kFramebufferSlotDepth) {
      if (!is_depth_type(type)) {
        LOG_ERROR("Trying to bind COLOR texture to DEPTH attachment:%s", fb->name.c_str());
      }
    } else if (slot == kFramebufferSlotStencil) {
      if (type != IMAGE_TYPE_DEPTH32F_STENCIL8 && type != IMAGE_TYPE_STENCIL8) {
        LOG_ERROR("Trying to bind texturetype %d to STENCIL attachment:%s", type, fb->name.c_str());
      }
    } else {
      if (is_depth_type(type) || type == IMAGE_TYPE_STENCIL8) {
        LOG_ERROR("Trying to bind DEPTH/STENCIL texture to COLOR attachment:%s", fb->name.c_str());
      }
      fb->bound_colour_slots[fb->bound_colour_count++] = slot;
      // A colour slot renders into its mip, whose size is at least 1.
      const int32_t mip = std::clamp(s.mip, 0, 31);
      w = std::max(1u, w >> mip);
      h = std::max(1u, h >> mip);
    }
    width = std::min(width, w);
    height = std::min(height, h);
  }
  // With no texture in any slot the stored size stays as it was, which is 0 x 0 for a new
  // framebuffer.
  if (width != UINT32_MAX) {
    fb->attachment_width = width;
    fb->attachment_height = height;
  }
  fb->dirty = 0;
  return 1;
}

void fbMakeCurrent(GFXAPI::Framebuffer* fb) {
  // The previous current framebuffer is not saved here; a caller that wants it back calls fbPush
  // first.
  stack().current = fb;
  setcurrent(fb);
}

int32_t fbBind(GFXAPI::Framebuffer* fb) {
  if (fb == stack().current) {
    setcurrent(fb);
    return 1;
  }
  fbPush();
  setcurrent(fb);
  fbPop();
  return 1;
}

void fbPush() {
  FramebufferStack& s = stack();
  if (s.index < kFramebufferStackDepth) {
    // A null current framebuffer is saved like any other, and popping it leaves none current.
    s.places[s.index++] = s.current;
    return;
  }
  // The top of the stack is the framebuffer pushed last.
  LOG_ERROR("Framebuffer stack overflow! (current top:%s)", name_of(s.places[s.index - 1]));
}

void fbPop() {
  FramebufferStack& s = stack();
  if (s.index > 0) {
    --s.index;
    s.current = s.places[s.index];
    // Attachments may have changed while the framebuffer lay on the stack, so it is counted again
    // if dirty.
    setcurrent(s.current);
    return;
  }
  LOG_ERROR("Framebuffer stack underflow! (current bottom:%s)", name_of(s.places[0]));
}

int32_t fbGetWidth(const GFXAPI::Framebuffer* fb) {
  if (!fb) {
    return 0;
  }
  // Without attachments the set size is the size.
  if (fb->set_width != 0 && (fb->attachment_width == 0 || static_cast<uint32_t>(fb->set_width) < fb->attachment_width)) {
    return fb->set_width;
  }
  return static_cast<int32_t>(fb->attachment_width);
}

int32_t fbGetHeight(const GFXAPI::Framebuffer* fb) {
  if (!fb) {
    return 0;
  }
  // Without attachments the set size is the size.
  if (fb->set_height != 0 && (fb->attachment_height == 0 || static_cast<uint32_t>(fb->set_height) < fb->attachment_height)) {
    return fb->set_height;
  }
  return static_cast<int32_t>(fb->attachment_height);
}

GFXAPI::Framebuffer* fbGetCurrent() { return stack().current; }

int32_t fbStackDepth() { return stack().index; }

Texture* fb_depth_attachment(const GFXAPI::Framebuffer* fb) {
  if (!fb) {
    return nullptr;
  }
  // The search covers the stencil and colour slots as well, so a combined depth-stencil texture
  // attached just as stencil is found.
  for (int32_t slot : kSlotList) {
    Texture* t = fb->slots[slot].texture;
    if (t && (t->image_type == IMAGE_TYPE_DEPTH32F_TARGET || t->image_type == IMAGE_TYPE_DEPTH32F_STENCIL8)) {
      return t;
    }
  }
  return nullptr;
}

// The framebuffers themselves are not freed, just forgotten here.
void fb_stack_test_clear() { stack() = FramebufferStack{}; }
