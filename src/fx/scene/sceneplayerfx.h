// The scene player ("Sceneplayer"): the node that turns a project's graph into a
// picture. It owns the project's Scene (a default camera, then the cameras on its
// "cmr" input; the lights on its "fx" input), chooses the active camera every frame,
// drives the project's camera controller, holds the deferred renderer's settings and
// publishes the renderer's output as a hidden layer and four textures.
//
// It is the only component that answers BuildScenePasses: the fixed pass sequence
// and the pass functions are in sceneplayer_passes.h.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/fly_camera.h"
#include "engine/renderer/render_pass.h"

struct Scene;
class Material;
struct LayerResource;
struct TextureResource;
class Camera;

inline constexpr int32_t kRaytracerTypeIndex = node_type_index("Raytracer");
inline constexpr int32_t kVoxelizerTypeIndex = node_type_index("Voxelizer");

class sceneplayerfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "Sceneplayer";
  // A new scene with one default camera (aspect of the render size).
  explicit sceneplayerfx(const std::string& node_name);
  sceneplayerfx(const std::string& node_name, Scene* shown);
  ~sceneplayerfx() override;

  // True without naming a parameter: the "child" input and "entity" output.
  bool GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) override;
  void OnInputConnected(int input_pin_id) override;
  void OnInputDisconnected(int input_pin_id) override;
  void OnInputChanged(int input_pin_id) override;
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void BuildScenePasses(ScenePassCollection* passes, ScenePassContext* context) override;
  bool SkipFrameUpdate() override { return false; }

  // --- fields, in the order of the node's record
  uint8_t gizmos = 0;                        // the editor's gizmo switch
  int32_t picking_position[2] = {0, 0};      // render pixel the editor asks about
  uint32_t picking_request = 0;              // the editor's request that pixel answers (0: none)
  int32_t picked_draw = -1;                  // the draw index read back for it
  EngineComponent* picked_component = nullptr;
  // The picking_request of the query picked_component answers: the picking pass
  // reads a query back a few frames after it was made, so the editor waits for
  // the answer to its own click rather than taking whatever is read back then.
  uint32_t picked_request = 0;
  Material* wireframe_material = nullptr;    // a variant of the root "wireframe", or null
  Scene* scene = nullptr;                    // owned
  Camera* default_camera = nullptr;          // the scene's first camera at creation (owned)
  EngineComponent* first_voxelizer = nullptr;
  EngineComponent* first_raytracer = nullptr;
  // The graph structure generation the two above were looked up at: Process looks
  // them up again when components were added or removed since (a raytracer or
  // voxelizer added in the editor, or the first one deleted, takes effect the next
  // frame, without a scene rebuild).
  uint64_t first_components_generation = 0;

  // The 45 parameters, in declaration order.
  Cvar debug_string;          // "debug_string"
  Cvar camera_idx;            // "camera_idx"
  Cvar fov;                   // "fov"
  Cvar near;                  // "near"
  Cvar far;                   // "far"
  Cvar ambient;               // "ambient"
  Cvar fill;                  // "fill"
  Cvar fog_color;             // "fog color"
  Cvar fog_color_blend;       // "fog color blend"
  Cvar fog_range;             // "fog range"
  Cvar fog_height;            // "fog height"
  Cvar fog_height_density;    // "fog height density"
  Cvar envmap;                // "envmap"
  Cvar envmap_intensity;      // "envmap intensity"
  Cvar shadowsplit;           // "shadowsplit"
  Cvar ssr;                   // "Screen Space Reflections"
  Cvar ssr_depth_thickness;   // "SSR Depth Thickness"
  Cvar ssr_strength;          // "SSR Strength"
  Cvar ssao;                  // "Screen Space Ambient Occlusion"
  Cvar ssao_intensity;        // "SSAO Intensity"
  Cvar ssao_bias;             // "SSAO Bias"
  Cvar ssao_radius;           // "SSAO Radius"
  Cvar ssao_specular_from_diffuse;  // "SSAO Specular From Diffuse"
  Cvar vx_occlusion_strength;       // "VX Occlusion Strength"
  Cvar vx_illumination_strength;    // "VX Illumination Strength"
  Cvar vx_illumination_base_strength;  // "VX Illumination Base Strength"
  Cvar occlusion_base_strength;     // "Occlusion Base Strength"
  Cvar rt_strength;                 // "RT Strength"
  // "Volumetric Fog"
  Cvar fog_enabled;             // "Enabled"
  Cvar fog_strength;            // "Strength"
  Cvar fog_intensity;           // "Intensity"
  Cvar fog_scattering;          // "Scattering"
  Cvar fog_sampling_mip;        // "Sampling Mip"
  Cvar fog_trace_step;          // "Trace Step"
  Cvar fog_tint;                // "Tint Color"
  Cvar fog_noise_base;          // "Noise Base"
  Cvar fog_noise_strength;      // "Noise Strength"
  Cvar fog_temporal;            // "Temporal Accumulation Factor"
  Cvar fog_noise_offset;        // "Noise Offset"
  // "TAA"
  Cvar taa_blend;               // "New Frame Blend Factor"
  Cvar taa_clamp_gamma;         // "Neighborhood Clamp Gamma"
  Cvar jitter_range;            // "Camera Jitter Range"
  Cvar jitter_index;            // "Jitter Sequence Index"
  Cvar screenshots;             // "Setup For Screenshots"
  // "Transparencies"
  Cvar blend_mode;              // "Blend Mode"

  CameraController controller;  // branch "controller"

  InputPin* fx_input = nullptr;
  InputPin* camera_input = nullptr;
  OutputPin* image_output = nullptr;
  OutputPin* depth_output = nullptr;
  OutputPin* tags_output = nullptr;
  OutputPin* color_output = nullptr;
  OutputPin* normal_output = nullptr;

  // The published records, in creation order (owned by the node).
  std::unique_ptr<LayerResource> layer;       // "Scene Output Color Depth"
  std::unique_ptr<TextureResource> out_depth;   // "Scene Output Depth"
  std::unique_ptr<TextureResource> out_tags;    // "Scene Output Tags"
  std::unique_ptr<TextureResource> out_color;   // "Scene Output Color"
  std::unique_ptr<TextureResource> out_normal;  // "Scene Output Normal"
};

inline constexpr int32_t kScenePlayerTypeIndex = node_type_index(sceneplayerfx::kTypeKey);

// The scene player processed last (set by creation, every scene rebuild and every
// Process); null when there is none. A scene player that goes clears it.
sceneplayerfx*& current_scene_player();

// A new scene player showing the scene, which it takes over. The scene must hold
// at least one camera: its first camera becomes the default camera. Null (logged)
// for a null scene or one without cameras (the scene is then the caller's).
sceneplayerfx* sceneplayer_create(const std::string& name, Scene* scene);

// Re-reads the scene's lights ("fx") and cameras ("cmr") from the connections; the
// last connected camera is the scene's active camera afterwards.
void sceneplayer_scene_rebuild(sceneplayerfx* player);
// The per-frame camera choice after the update pass: the active camera by
// "camera_idx", the controller update and the sub-pixel jitter in the active
// camera's projection. Works on current_scene_player(); nothing without one.
void sceneplayer_camera_update();
// The same steps for one scene player (each player of a project renders through its
// own camera).
void sceneplayer_camera_update(sceneplayerfx* player);

// The camera "camera_idx" selects: floor, clamped to the camera list.
int32_t sceneplayer_camera_index(const sceneplayerfx* player);

// The two compute programs of the background and picking passes (process-wide;
// null when a stage did not load or there is no device).
struct Program;
Program* sceneplayer_background_program();
Program* sceneplayer_picking_program();
void sceneplayer_programs_load();

// A new hidden-flag-clear LayerResource with that name, inserted into the current
// project's registry (an existing entry keeps its place). Owned by the caller.
LayerResource* layer_resource_create(const std::string& name);
// The component of the current project with that unique id, or null.
EngineComponent* component_find_by_uuid(uint64_t uuid);
