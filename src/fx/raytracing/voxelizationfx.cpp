/*
 * Builds the voxelizer node and feeds its Voxelizer record to the voxelization passes. The
 * constructor loads the programs, clones the two materials, declares the parameters and makes the
 * framebuffer; a program failure is reported only after all of that exists. Voxelize and
 * RenderDebug first copy the current parameter values into the record and then hand it to the
 * passes, which work from that copy. Process runs separately: it writes the box into the frame's
 * partition and, while the box is manual, queues a request whose callback offers the gizmo.
 */
#include "fx/raytracing/voxelizationfx.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/api/grd_framebuffer.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "engine/scene/materials.h"
#include "system/event_log.h"
#include "system/log.h"

namespace {

constexpr int32_t kVoxelizerStatusError = 2;

// Rows are looked up by VoxelizerParam value, so their order must match that enum. A row too many
// does not compile, but a missing one is silently filled with an empty row at the end of the
// table.
constexpr NodeParam kVoxelizerParams[VoxelizerParam::kCount] = {
    {.name = "Position", .type = ParamType::Vec3, .def = {0.0f, 0.0f, 0.0f}, .keyable = true},
    {.name = "Scale", .type = ParamType::Vec3, .def = {100.0f, 100.0f, 100.0f}, .keyable = true},
    {.name = "Automatic Bounding Box", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "trace max range",
     .type = ParamType::Float,
     .def = {512.0f},
     .min = 10.0f,
     .max = 4096.0f,
     .keyable = true},
    {.name = "light smoothing position factor", .type = ParamType::Float, .def = {25.0f}, .min = 0.0f, .max = 100.0f},
    {.name = "light smoothing normaln factor", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 5.0f},
    {.name = "light smoothing color factor", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 5.0f},
    {.name = "light falloff", .type = ParamType::Float, .def = {0.01f}, .min = 0.001f, .max = 0.1f},
    {.name = "occlusion falloff", .type = ParamType::Float, .def = {0.01f}, .min = 0.001f, .max = 0.1f},
    {.name = "light trace distance scale", .type = ParamType::Float, .def = {1.0f}, .min = 0.1f, .max = 5.0f},
    {.name = "reprojection tolerance", .type = ParamType::Float, .def = {20.0f}, .min = 0.1f, .max = 50.0f},
    {.name = "render_debug", .type = ParamType::Float, .def = {0.0f}, .min = 0.0f, .max = 2.0f},
    {.name = "render_debug_bounce", .type = ParamType::Bool, .def = {0.0f}},
    {.name = "enabled", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
    {.name = "diffuse", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
    {.name = "specular", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
};

// A new instance of the root, or null (logged by the look-up) without it.
Material* instance_of(const char* root_name) {
  Material* root = findRootMaterial(root_name);
  return root ? material_clone(root) : nullptr;
}

void report(voxelizationfx* node, const std::string& text) {
  LOG_ERROR("%s", text.c_str());
  EventLog::AddLogLine("%s", text.c_str());
  component_build_failed(node, kVoxelizerStatusError, text);
}

}  // namespace

// The hook's arguments in the order material_fragment.glsl calls it (albedo first).
const std::string& voxelizer_albedo_override_text() {
  static const std::string text =
      "\n\n"
      "#define MATERIAL_OVERRIDE_ALBEDO 1\n"
      "vec4 getMaterialAlbedo(vec4 albedo, MaterialPropertiesGPU material, vec3 worldCoords, vec3 localCoords, vec3 "
      "worldNormal, vec3 localNormal)\n"
      "{\n"
      "\t//return vec4(vtx_input.vColor.rgb, 1.0);\n"
      "\treturn vec4(1.0);\n"
      "}\n\n";
  return text;
}

voxelizationfx::voxelizationfx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  // The result is kept until the end of the constructor, so a node whose programs failed still has
  // its parameters, materials and framebuffer.
  programs_ready = voxelizationfx_programs_load();
  voxelizer.owner = this;
  voxelizer.partitioning_material = instance_of(kVoxelizerPartitioningRoot);
  voxelizer.visualize_material = instance_of(kVoxelizerVisualizeRoot);
  shader_name_set_delayed(voxelizer.visualize_material, ShaderText::shipped(voxelizer_albedo_override_text()));

  declare(kVoxelizerParams, ParamTransform{.position = VoxelizerParam::Position, .scale = VoxelizerParam::Scale});
  // The material parameter takes its place among the table's rows, so the panel
  // and the saved file list it where it belongs.
  CvarTreeNode* root = GetCvarTree();
  CvarTreeRegisterMaterial(&material_raytrace, "material_raytrace", voxelizer.partitioning_material, kCvarGiven,
                           root);
  auto& list = root->parameters;
  // Registration decides where the entry first lands, so it is taken out and put back at index 11,
  // after rows 0 to 10 ("Position" to "reprojection tolerance") and before "render_debug". The
  // size is read after the erase and caps the index, which keeps the insert inside a shorter list.
  // From there on, list positions run one ahead of the VoxelizerParam values, so the list must not
  // be indexed with them.
  if (auto at = std::find(list.begin(), list.end(), &material_raytrace); at != list.end()) {
    list.erase(at);
    const auto position = std::min<std::size_t>(VoxelizerParam::kMaterialRaytracePosition, list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), &material_raytrace);
  }

  voxelizer.framebuffer.reset(fbCreate("voxelization"));
  voxelizer.framebuffer->set_width = kPartitionRasterSize;
  voxelizer.framebuffer->set_height = kPartitionRasterSize;
  voxelizer.framebuffer->dirty = 0;
  voxelizer_parameters_read();

  if (!programs_ready) {
    // Only one path is named: the copy program's when either copy or copy_list is missing,
    // otherwise the bounce program's. If both kinds failed, the message mentions the copy program
    // alone.
    const VoxelizerPrograms& p = voxelizer_programs();
    report(this, fmt::format("{0}: the voxelizer's compute program <{1}> did not compile; nothing is voxelized", name,
                             !p.copy || !p.copy_list ? kVoxelizerCopyProgramPath : kVoxelizerBounceProgramPath));
  } else {
    component_build_succeeded(this);
  }
}

voxelizationfx::~voxelizationfx() {
  // The member goes before the base's tree: take it off the tree's list first.
  if (CvarTreeNode* root = GetCvarTree()) std::erase(root->parameters, &material_raytrace);
  // Both are this node's own clones, not the shared roots. They go after material_raytrace has
  // left the tree, since that parameter was registered on the partitioning material.
  material_destroy(voxelizer.partitioning_material);
  material_destroy(voxelizer.visualize_material);
}

// Takes a snapshot: a parameter edited afterwards reaches the passes only at the next call. The
// light_smoothing slots are position, normal and color, in that order.
void voxelizationfx::voxelizer_parameters_read() {
  using namespace VoxelizerParam;
  VoxelizerParameters& p = voxelizer.parameters;
  p.light_smoothing[0] = param(LightSmoothingPosition)->value[0];
  p.light_smoothing[1] = param(LightSmoothingNormal)->value[0];
  p.light_smoothing[2] = param(LightSmoothingColor)->value[0];
  p.light_falloff = param(LightFalloff)->value[0];
  p.occlusion_falloff = param(OcclusionFalloff)->value[0];
  p.light_trace_distance_scale = param(LightTraceDistanceScale)->value[0];
  p.trace_max_range = param(TraceMaxRange)->value[0];
  p.reprojection_tolerance = param(ReprojectionTolerance)->value[0];
  p.enabled = cvar_on(param(Enabled));
  p.diffuse = cvar_on(param(Diffuse));
  p.specular = cvar_on(param(Specular));
  // The qualifier is needed here: inside the class a plain RenderDebug finds the method of that
  // name before the enum value brought in by the using directive.
  p.render_debug = param(VoxelizerParam::RenderDebug)->value[0];
  p.render_debug_bounce = cvar_on(param(RenderDebugBounce));
}

void voxelizationfx::Voxelize(Timestep timestep) {
  voxelizer_parameters_read();
  voxelization_run(&voxelizer, frame_partition(), timestep);
}

// Reads the parameters again, so a changed debug setting counts even if Voxelize has not run
// since. It draws the partition the caller passes, whereas Voxelize takes frame_partition().
void voxelizationfx::RenderDebug(Camera* camera, RaytracerPartition* partition) {
  voxelizer_parameters_read();
  voxelization_render_debug(&voxelizer, camera, partition);
}

bool voxelizer_automatic_box(const voxelizationfx* node) {
  return node->param(VoxelizerParam::AutomaticBoundingBox)->value[0] > 0.5f;
}

Matrix voxelizer_box_matrix(const voxelizationfx* node) {
  const float* p = node->param(VoxelizerParam::Position)->value;
  const float* s = node->param(VoxelizerParam::Scale)->value;
  // Starts from all zeros, so only the diagonal and the translation in elements 3, 7 and 11 need
  // setting. With "Position".x 10 and "Scale".x 100, the unit box's corner at x = 0.5 lands on 0.5
  // * 100 + 10 = 60, the same maximum voxelizer_box_write computes.
  Matrix m{};
  m.m[0] = s[0];
  m.m[3] = p[0];
  m.m[5] = s[1];
  m.m[7] = p[1];
  m.m[10] = s[2];
  m.m[11] = p[2];
  m.m[15] = 1.0f;
  return m;
}

void voxelizer_box_write(const voxelizationfx* node, RaytracerPartition* partition) {
  if (!partition) return;
  partition->bbox_from_raytraced = voxelizer_automatic_box(node) ? 1 : 0;
  const float* p = node->param(VoxelizerParam::Position)->value;
  const float* s = node->param(VoxelizerParam::Scale)->value;
  // The manual box is written even while the automatic one is on; bbox_from_raytraced alone tells
  // the two cases apart. With the default position 0 and scale 100, each axis runs from -50 to 50.
  for (int k = 0; k < 3; ++k) {
    partition->bounds[2][k] = p[k] - 0.5f * s[k];
    partition->bounds[3][k] = p[k] + 0.5f * s[k];
  }
}

void voxelizer_gizmo(voxelizationfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass) {
  if (pass != Renderer::Geometry) return;
  // The bounds stay a unit box because the box matrix already carries "Scale"; putting the real
  // size here would apply it twice.
  const float bounds[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  Matrix world;
  if (model) {
    world = *model;
  } else {
    // A request drawn without a model matrix is placed as if its parent were the identity.
    matrix_identity(world);
  }
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, camera, voxelizer_box_matrix(node), world, bounds,
                                                        0);
}

void voxelizationfx::Process(RenderPassRequestList* requests, Timestep) {
  // Must come before the early return: the partition needs the box switch in automatic mode too,
  // and also when there is no request list to fill.
  voxelizer_box_write(this, frame_partition());
  if (voxelizer_automatic_box(this) || !requests) return;
  RenderPassRequest request;
  // The callback holds a bare pointer to the node, so the node must outlive the queued request.
  // The matrix given here is fixed at queueing time, while voxelizer_gizmo computes its own from
  // the parameters when it runs.
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        voxelizer_gizmo(this, camera, model, pass);
      },
      this, voxelizer_box_matrix(this));
  request.target = kRenderTargetDeep;
  render_pass_request_add(requests, request);
}
