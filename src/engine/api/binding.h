// Binding resources by their GLSL names. Passes never see descriptor sets, set numbers
// or binding numbers: they fill a BindingMap (buffer blocks) and a TextureBindingMap
// (samplers and storage images) keyed by the names their shaders declare, and hand
// them to an active RenderContext. Every name the context's pipeline reflects is
// written under each set and binding where the program declares it; names the program
// does not declare are ignored, so one map can serve several programs.
//
// Rules that keep every used descriptor written and valid (the software driver has no
// partially bound descriptors):
// - A name is recorded as bound only when all its descriptors were written; a name
//   that fails (wrong kind, wrong format, a range outside its buffer, more textures
//   than the array holds, a texture without image) is logged, writes nothing, and the
//   next dispatch or draw reports it missing and is skipped.
// - Arrays of sampled images are always written in full: elements without a texture
//   get a white fallback of the same kind (2D, array, cube, 3D; depth 1.0 for shadow
//   maps). Arrays of storage images must be given in full.
// - One texture written under several names or calls of the same descriptor sets gets
//   one layout for all its descriptors (GENERAL when they disagree, e.g. a cube that
//   is sampled and written in the same pass), and is moved back into it before the
//   sets are used.
// - Storage images are bound one mip level at a time (mip -1 binds level 0).
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "system/hash_map.h"

struct RenderContext;
struct Texture;

// ----- buffers

// GLSL block name -> binding. A local object of each pass.
using BindingMap = HashMap<std::string, BufferBinding>;

// Kind 0: `size` bytes at `data` are copied into the frame's constant ring when the
// map is bound (the data must live until then).
BufferBinding buffer_binding_inline(const void* data, uint32_t size);
// Kind 1 over the whole buffer (offset 0, its size).
BufferBinding buffer_binding_whole(GpuBuffer* buffer);

// ----- textures

enum BindingDescriptorFlags : int32_t {
  kBindingUseSampler = 1,  // the sampler type is used (otherwise sampler type 4)
  kBindingUseLayer = 8,    // the array layer is used (otherwise all layers)
};

struct BindingTexture {
  int32_t texture_id = 0;
  int32_t mip = -1;  // -1 binds every level
  bool operator==(const BindingTexture&) const = default;
};

struct BindingDescriptor {
  int32_t image_type = -1;  // ImageType of the texture; -1 none
  int32_t flags = 0;
  int32_t array_layer = -1;
  int32_t sampler_type = 0;  // SamplerType
  std::vector<BindingTexture> textures;  // one per array element
};

using TextureBindingMap = HashMap<std::string, BindingDescriptor>;

// flags 0, image type -1, layer -1, sampler type 0, no textures.
void binding_descriptor_clear(BindingDescriptor* descriptor);
// flags 1, the sampler type, {id, -1}.
void binding_descriptor_init(BindingDescriptor* descriptor, const Texture* texture, int32_t sampler_type);
// flags 1, the sampler type, {id, 0}.
void binding_descriptor_init_mip0(BindingDescriptor* descriptor, const Texture* texture, int32_t unused,
                                  int32_t sampler_type);
// flags 0 (sampler type 4 is used), {id, level}.
void binding_descriptor_init_level(BindingDescriptor* descriptor, const Texture* texture, int32_t level);
void binding_descriptor_free(BindingDescriptor* descriptor);

// ----- binding calls (nothing on an inactive context)

// Writes the buffer blocks of the map the program declares. Kind 1: the range of the
// buffer (size 0: to its end); a storage buffer the shader may write joins the
// context's written buffers. Kind 0: copied into the constant ring once per declaring
// stage; refused for storage-buffer declarations ("%s is of type BUFFER but the
// binding was temp-allocated memory"). One descriptor update per call.
void BindBuffers(RenderContext* ctx, const BindingMap* map);
// Writes the samplers and storage images of the map the program declares, moving the
// textures into their layouts (sampled: SHADER_READ_ONLY_OPTIMAL, storage: GENERAL)
// with one barrier, then one descriptor update. A storage image the shader may write
// joins the context's written textures. A storage image whose texture format is not
// the declared one logs "Binding %s (binding format %s) doesn't match format
// specified in the shader".
void BindTextures(RenderContext* ctx, const TextureBindingMap* map);

// The standard lookup textures under their names ("s_NoiseR", "s_NoiseRGBA", "s_LTC1",
// "s_LTC2", "s_BRDF", "s_BlueNoise", "s_Gradients", "s_Curves"), bound for the names
// the program declares. A name whose texture does not exist (yet) gets the white
// fallback (a white 2D array for "s_BlueNoise"). Every fresh group of descriptor
// sets starts with them.
void bind_standard_textures(RenderContext* ctx);
const std::array<const char*, 8>& standard_texture_names();
// Where a standard texture comes from: the module that owns it registers a function
// returning the texture's id (0 while it does not exist; the function may make it).
using StandardTextureSource = int32_t (*)();
// False (logged) for a name outside the standard list.
bool standard_texture_source_set(const std::string& name, StandardTextureSource source);
// The source set for a standard name; null when none is set or the name is not standard.
StandardTextureSource standard_texture_source(const std::string& name);

// One element of an image array bound by BindTextureArray.
struct TextureArrayElement {
  int32_t element = 0;
  Texture* texture = nullptr;
  bool srgb = false;      // sampled through the texture's sRGB view where the device has one
  bool all_mips = false;  // every level (otherwise level 0)
};

// Writes the whole image array `name` of the program: the given elements, every other
// element a fallback texture of `fallback_kind` (kFallbackWhite2D, kFallbackDepth, ...)
// with the same sampler type. Storage-image arrays must be given in full. An element
// outside the array, a texture without image or view, or a missing storage element
// writes nothing (logged once), so the name stays unbound and the next dispatch or
// draw reports it missing; returns false then. True when the array was written or the
// program does not declare the name.
// Elements of the image array `name` as the program declares it; 0 when the context
// has no program or the program does not declare the name.
int32_t texture_array_size(const RenderContext* ctx, const std::string& name);
bool BindTextureArray(RenderContext* ctx, const std::string& name, const std::vector<TextureArrayElement>& elements,
                      int32_t sampler_type, int32_t fallback_kind);

// ----- a full constant ring
// An inline block the frame's constant ring has no room for is not written, and
// the draw or dispatch that needs it is left out (render_context_check_bound finds
// its name missing). Instead of a line per binding per frame, the frame counts the
// bindings refused and the commands left out for them, with their names (the
// programs'). A ring full frame after frame is one state, said twice whatever its
// counts do meanwhile: at the end of the frame in which it became full (that
// frame's figures), and at the end of the first frame with room for every binding
// again (the totals over the frames it was full, and how many they were).
// Counts a command left out when one of its missing names is a binding the ring
// refused this frame; nothing otherwise.
void binding_ring_note_left_out(const RenderContext* ctx, const std::vector<std::string>& missing);
// Says the ring's change of state as above and starts the next frame's figures
// (grdAdvanceFrame).
void binding_frame_end();

// Allocates fresh descriptor sets when the context's sets are stale (and binds the
// standard textures into them). Called by every binding call first.
void binding_fresh_sets(RenderContext* ctx);

// Test hook: forgets the standard texture sources and map, the rest of the process
// state kept (a test that restarts the device in its middle).
void binding_test_clear();
