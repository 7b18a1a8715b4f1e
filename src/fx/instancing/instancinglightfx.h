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

#include "fx/instancing/instancing_generator.h"

struct GpuBuffer;
struct Texture;
class shadowmapcapturefx;

inline constexpr const char* kLightInstancingShaderPath = "shaders/instancing/light_instancing.comp";
inline constexpr uint32_t kLightInstancingRecordBytes = 240;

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

  Cvar replicas;            // "replicas": instances
  Cvar surface_distance;    // "surface distance": offset towards the light
  Cvar seed;                // "seed"
  Cvar near_plane_scale;    // "near plane scale": nearest depth used (0..1)
  Cvar far_plane_scale;     // "far plane scale": farthest depth used (0..1)
  Cvar modulate_size;       // "modulate size by mask"
  Cvar only_on_mask_edge;   // "only on mask edge"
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
