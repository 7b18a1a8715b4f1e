// Framebuffers: named sets of six attachment slots (0 depth, 1 stencil, 2 to 5
// colour) whose textures graphics passes render into, the one current framebuffer
// and the stack of at most 7 pushed framebuffers that saves and restores it.
//
// Framebuffers live until the process ends. A framebuffer is dirty from creation or
// an attachment change until `setcurrent` has counted its attachments; graphics
// passes refuse a dirty framebuffer.
//
// Main thread only; the current framebuffer and the stack are process-wide.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/texture.h"

inline constexpr int32_t kFramebufferSlotCount = 6;
inline constexpr int32_t kFramebufferSlotDepth = 0;
inline constexpr int32_t kFramebufferSlotStencil = 1;
inline constexpr int32_t kFramebufferSlotColour0 = 2;  // colour slots are 2..5
inline constexpr int32_t kFramebufferStackPlaces = 8;
inline constexpr int32_t kFramebufferStackDepth = 7;  // pushes that fit

namespace GFXAPI {

struct FramebufferSlot {
  int32_t layer = 0;
  int32_t mip = 0;
  Texture* texture = nullptr;
};

struct Framebuffer {
  int32_t dirty = 1;
  int32_t bound_colour_slots[8] = {};  // slot numbers (2..5) holding a texture, in slot order
  int32_t bound_colour_count = 0;
  int32_t reserved = 0;
  int32_t set_width = 0;  // a render size chosen by the owner; 0 = none
  int32_t set_height = 0;
  uint32_t attachment_width = 0;  // smallest size over the attached textures (setcurrent)
  uint32_t attachment_height = 0;
  FramebufferSlot slots[kFramebufferSlotCount];
  std::string name;
};

}  // namespace GFXAPI

// A new framebuffer (heap, lives until the process ends): dirty, no attachments.
GFXAPI::Framebuffer* fbCreate(const std::string& name);
// Frees a framebuffer made by fbCreate whose owner goes before the process ends. It
// stops being current, and stack places that saved it hold null instead. Null: nothing.
void fbDestroy(GFXAPI::Framebuffer* fb);
// Puts the texture into the slot at layer 0, mip 0 and marks the framebuffer dirty;
// when it is current its attachments are counted again at once. 1; 0 for a null
// framebuffer or a slot outside 0..5 (logged).
int32_t fbAttach(GFXAPI::Framebuffer* fb, int32_t slot, Texture* texture);
// Counts the attachments of a dirty framebuffer: the bound colour slots and the
// attachment size (the smallest; colour slots at their mip's size). Wrong kinds are
// logged and bound all the same. 1.
int32_t setcurrent(GFXAPI::Framebuffer* fb);
// Makes the framebuffer current and counts its attachments.
void fbMakeCurrent(GFXAPI::Framebuffer* fb);
// Counts the attachments without changing the current framebuffer. 1.
int32_t fbBind(GFXAPI::Framebuffer* fb);
// Saves the current framebuffer on the stack ("Framebuffer stack overflow! (current
// top:%s)" when 7 are pushed already; nothing changes then).
void fbPush();
// Makes the framebuffer saved last current again ("Framebuffer stack underflow!
// (current bottom:%s)" when none is saved).
void fbPop();
// The set size when it is non-zero and smaller than the attachment size, else the
// attachment size; the set size when there are no attachments. 0 for null.
int32_t fbGetWidth(const GFXAPI::Framebuffer* fb);
int32_t fbGetHeight(const GFXAPI::Framebuffer* fb);

// The current framebuffer (null: none) and the number of pushed framebuffers.
GFXAPI::Framebuffer* fbGetCurrent();
int32_t fbStackDepth();

// The texture a graphics pass uses as its depth attachment: the first slot, in slot
// order, whose texture has image type 3 or 4 (type 2 is sampled depth, never an
// attachment). Null when there is none.
Texture* fb_depth_attachment(const GFXAPI::Framebuffer* fb);

// Test hook: no current framebuffer, an empty stack, the rest of the process
// state kept (a test that restarts the device in its middle).
void fb_stack_test_clear();
