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
#include <span>
#include <string>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/fly_camera.h"
#include "engine/renderer/render_pass.h"
#include "system/hash_map.h"

struct Scene;
class Material;
struct LayerResource;
struct TextureResource;
class Camera;

inline constexpr int32_t kRaytracerTypeIndex = node_type_index("Raytracer");
inline constexpr int32_t kVoxelizerTypeIndex = node_type_index("Voxelizer");

// The 45 parameters in saved order; the rows of the "Volumetric Fog", "TAA" and
// "Transparencies" branches follow the root's.
namespace ScenePlayerRow {
enum : int32_t {
  DebugString = 0,             // "debug_string"
  CameraIdx,                   // "camera_idx"
  Fov,                         // "fov"
  Near,                        // "near"
  Far,                         // "far"
  Ambient,                     // "ambient"
  Fill,                        // "fill"
  FogColor,                    // "fog color"
  FogColorBlend,               // "fog color blend"
  FogRange,                    // "fog range"
  FogHeight,                   // "fog height"
  FogHeightDensity,            // "fog height density"
  Envmap,                      // "envmap"
  EnvmapIntensity,             // "envmap intensity"
  Shadowsplit,                 // "shadowsplit"
  Ssr,                         // "Screen Space Reflections"
  SsrDepthThickness,           // "SSR Depth Thickness"
  SsrStrength,                 // "SSR Strength"
  Ssao,                        // "Screen Space Ambient Occlusion"
  SsaoIntensity,               // "SSAO Intensity"
  SsaoBias,                    // "SSAO Bias"
  SsaoRadius,                  // "SSAO Radius"
  SsaoSpecularFromDiffuse,     // "SSAO Specular From Diffuse"
  VxOcclusionStrength,         // "VX Occlusion Strength"
  VxIlluminationStrength,      // "VX Illumination Strength"
  VxIlluminationBaseStrength,  // "VX Illumination Base Strength"
  OcclusionBaseStrength,       // "Occlusion Base Strength"
  RtStrength,                  // "RT Strength"
  FogEnabled,                  // "Enabled" (Volumetric Fog)
  FogStrength,                 // "Strength" (Volumetric Fog)
  FogIntensity,                // "Intensity" (Volumetric Fog)
  FogScattering,               // "Scattering" (Volumetric Fog)
  FogSamplingMip,              // "Sampling Mip" (Volumetric Fog)
  FogTraceStep,                // "Trace Step" (Volumetric Fog)
  FogTint,                     // "Tint Color" (Volumetric Fog)
  FogNoiseBase,                // "Noise Base" (Volumetric Fog)
  FogNoiseStrength,            // "Noise Strength" (Volumetric Fog)
  FogTemporal,                 // "Temporal Accumulation Factor" (Volumetric Fog)
  FogNoiseOffset,              // "Noise Offset" (Volumetric Fog)
  TaaBlend,                    // "New Frame Blend Factor" (TAA)
  TaaClampGamma,               // "Neighborhood Clamp Gamma" (TAA)
  JitterRange,                 // "Camera Jitter Range" (TAA)
  JitterIndex,                 // "Jitter Sequence Index" (TAA)
  Screenshots,                 // "Setup For Screenshots" (TAA)
  BlendMode,                   // "Blend Mode" (Transparencies)
};
}

// What the "fx" connections put into the scene's light list when it was last
// taken whole, so that a change told of some of the connected outputs takes the
// lights of those connections again alone, in their places: per connection, in
// order, where its lights begin in the list and how many it put there; the ids
// the list was taken from, and for each output id the connections listing it.
struct SceneLightTakes {
  struct Take {
    uint32_t first = 0;
    uint32_t count = 0;
  };
  std::vector<Take> takes;
  std::vector<int32_t> ids;
  HashMap<int32_t, absl::InlinedVector<uint32_t, 1>> places;
  size_t total = 0;          // the list's size after the take
  uint64_t connections = 0;  // connections_generation() when `ids` was last seen to match
  uint64_t whole_takes = 0;  // how often the whole list was taken (the tests count it)
};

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
  // A change told on "fx" takes again the lights of the connections that list the
  // outputs it names (the whole list when it names none, or when the connections
  // or a connection's count of lights changed); on "cmr" the cameras; on any other
  // input neither list.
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

  CameraController controller;  // branch "controller"
  SceneLightTakes light_takes;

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
// Takes again the lights of the "fx" connections that list one of the outputs, in
// their places in the scene's light list; the whole list when that cannot be done
// in place (no output named, the connections changed since the list was taken, a
// connection's count of lights changed). The list is then what
// sceneplayer_scene_rebuild makes of it; the cameras stay as they are.
void sceneplayer_lights_changed(sceneplayerfx* player, std::span<const int32_t> outputs);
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
