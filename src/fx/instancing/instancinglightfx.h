// The light instancing node ("InstancingLight"): scatters "replicas" instances over
// what the light of a shadow-map capture node sees. Its input "fx_ent" takes the
// capture node; "txt mask" an optional texture that replaces the capture node's own
// mask; "im" is offered but no modifiers are stitched. One program for all light
// nodes, "shaders/instancing/light_instancing.comp", reads the light's shadow-map
// depth and the mask and writes one instance per replica (an empty one where none
// of its candidate points lies on a seen, masked surface). The parameters go to
// the GPU in the node's own 240-byte storage buffer. Runs once per frame in the
// Function pass, and only while a scene player is current.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/graph/node_record.h"
#include "fx/instancing/instancing_generator.h"

struct GpuBuffer;
struct Texture;
class shadowmapcapturefx;

inline constexpr const char* kLightInstancingShaderPath = "shaders/instancing/light_instancing.comp";
inline constexpr uint32_t kLightInstancingRecordBytes = 240;
// The members of InstancingGeneratorParamsBuffer (kLightInstancingShaderPath).
inline constexpr RecordMember kLightInstancingMembers[] = {
    {"light_view", 0, 64},
    {"light_projection", 64, 64},
    {"capture_transform", 128, 64},
    {"capture_position", 192, 12},
    {"seed", 204, 4},
    {"replicas", 208, 4},
    {"surface_distance", 212, 4},
    {"modulate_size_by_mask", 216, 4},
    {"only_on_mask_edge", 220, 4},
    {"near_plane_scale", 224, 4},
    {"far_plane_scale", 228, 4},
    {"reserved0", 232, 4},
    {"reserved1", 236, 4},
};
inline constexpr RecordLayout kLightInstancingLayout{"InstancingGeneratorParamsBuffer", kLightInstancingMembers};

// Rows of the parameter table, in declaration order.
namespace InstancingLightParam {
enum : int32_t {
  Replicas = 0,     // instances
  SurfaceDistance,  // offset towards the light
  Seed,
  NearPlaneScale,  // nearest depth used (0..1)
  FarPlaneScale,   // farthest depth used (0..1)
  ModulateSize,    // "modulate size by mask"
  OnlyOnMaskEdge,
};
}  // namespace InstancingLightParam

class instancinglightfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingLight";
  explicit instancinglightfx(const std::string& node_name);
  ~instancinglightfx() override;

  // No countdown and no chain: these do nothing.
  void RefreshInputs() override {}
  void ConfigurationLoaded() override {}
  void OnInputDisconnected(int) override {}
  // Any input: the consumers of "inst" are told.
  void OnInputChanged(int pin_id) override;
  void OnCvarChanged(Cvar*) override {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  GpuBuffer* params = nullptr;  // "instancinglightfx/{node}", 240 bytes with a CPU copy
  InputPin* source_input = nullptr;  // "fx_ent"
  InputPin* mask_input = nullptr;    // "txt mask"
  // Why the last step placed nothing new ("" when it dispatched); for tests and the log.
  std::string skipped;
};

// "replicas" truncated, clamped to 0 .. the instance maximum (one warning).
uint32_t instancing_light_replicas(const instancinglightfx* node);
// The capture node connected to "fx_ent", or null (nothing connected, or another kind).
shadowmapcapturefx* instancing_light_source(const instancinglightfx* node);
// The mask the program samples: the texture connected to "txt mask" when it holds
// one, else the capture node's own mask.
const Texture* instancing_light_mask(const instancinglightfx* node, const shadowmapcapturefx* source);
// Writes the scalar fields (offsets 204 .. 231) into the params buffer's CPU copy.
void instancing_light_write_scalars(instancinglightfx* node);
// Writes the matrices of the capture node's light (offsets 0 .. 203) into the CPU
// copy: the light's view, for a directional light the projection of its depth
// image, for a spot light the inverse of its perspective over the depth image,
// the capture's last model matrix and its translation.
void instancing_light_write_matrices(instancinglightfx* node, const shadowmapcapturefx* source);
// The generate step.
void instancing_light_generate(instancinglightfx* node);

// The program shared by all light nodes (null until a node was made or generated
// on the current device, and always without a device; destroyed when the device
// shuts down).
Program* instancing_light_program();
