/*
 * Draws the particles of a connected container as instanced copies of a built-in mesh. The
 * constructor replicates the mesh, clones the root material and declares the parameters. Process
 * uploads the material, writes a draw record for the frame and adds a request whose callback runs
 * particle_renderer_draw. That function finds the container through the input pin, turns its
 * capacity into an instance count and issues one indexed draw, using the draw index from Process.
 * Changes that can affect shader defines go through particle_renderer_update_defines, which
 * schedules a rebuild when needed.
 */
#include "fx/particles/particle_renderer.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/material_defines.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/particle_buffers.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/scene/meshrendererfx.h"
#include "system/label_name.h"
#include "system/log.h"

namespace {

// "size", keyable for the classes that say so.
const NodeParam kSize[] = {{.name = "size", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 5.0f}};
const NodeParam kKeyableSize[] = {
    {.name = "size", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 5.0f, .keyable = true}};
static_assert(std::size(kSize) == ParticleRendererParam::Size + 1);
static_assert(std::size(kKeyableSize) == ParticleRendererParam::Size + 1);

bool draws_in(const ParticleRendererClass& cls, Renderer::Pass pass) {
  return pass == Renderer::Deferred || (cls.draws_shadow_maps && pass == Renderer::Shadowmap);
}

}  // namespace

ParticleRendererNode::ParticleRendererNode(const ParticleRendererClass& node_class, const std::string& node_name)
    : NodeFrame(node_class.type_index, node_name), cls(node_class) {
  GeometryInformation* shape = cls.make_shape ? cls.make_shape() : nullptr;
  if (shape) {
    // Read before replication, which appends copies to this same shape and raises its
    // vertex_count. The draw hands the count of a single copy to the shader.
    vertices_per_copy = shape->vertex_count;
    geometry = particle_renderer_replicate(shape);
  }
  if (geometry) {
    mesh = object_create(geometry);
  } else {
    LOG_ERROR("Particle renderer <%s>: no built-in mesh; it draws nothing", node_name.c_str());
  }
  declare(cls.size_keyable ? kKeyableSize : kSize);

  // The block's parameters are declared at kCvarCurrent, so the "materials" branch has to be
  // current until that is done; the previous position in the tree is put back afterwards.
  CvarTreeNode* previous = CvarTreeCurrent();
  CvarTreeNode* materials = CvarTreePushBranch("materials", kCvarGiven, GetCvarTree());
  material_block_reset(&block, cls.block_reset_mode);
  if (Material* root = findRootMaterial(cls.root_material)) {
    block.material = material_clone(root);
    if (block.material && block.material->main_program) {
      if (cls.blended) {
        // Into the particle target: added light, the transmittance left alone.
        block.material->main_program->defines[kBlendedParticlesDefine] = "1";
        block.material->rebuild_countdown = 1;
      }
      program_watch_files(*block.material->main_program);
    }
  } else {
    LOG_ERROR("Particle renderer <%s>: no root material <%s>; it draws nothing", node_name.c_str(),
              cls.root_material);
  }
  material_block_declare_cvars(&block, kCvarCurrent);
  particle_renderer_update_defines(this);
  if (materials) materials->owner = this;
  CvarTreeSetCurrent(previous);

  obj_input = component_add_input(this, "obj", {ResourceType::Object}, 0);
  particles_input = component_add_input(this, "particles", {ResourceType::Particles}, 0);
}

ParticleRendererNode::~ParticleRendererNode() {
  material_destroy(block.material);
  block.material = nullptr;
  delete mesh;
  geometry_destroy(geometry);
  // The materials branch lists the block's parameters, which go before the
  // frame's tree would: the tree goes now.
  params.tree.reset();
}

// All three pointers come back null, as the node declares no position, rotation or scale. The
// request that Process adds starts from an identity matrix for the same reason.
bool ParticleRendererNode::GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) {
  *position = nullptr;
  *rotation = nullptr;
  *scale = nullptr;
  return true;
}

void ParticleRendererNode::ConfigurationLoaded() {
  // Loaded parameters come without change notices: the block's shader override
  // text and the texture defines are taken up here.
  if (!block.material) return;
  shader_name_set_delayed(block.material, material_block_shader_name(block));
  particle_renderer_update_defines(this);
}

// Two groups need work here: the shader choice and the override change the program name, while the
// flat switch and the three textures can change defines. Other block values are picked up by the
// upload in Process.
void ParticleRendererNode::OnCvarChanged(Cvar* cvar) {
  if (!block.material) return;
  using namespace MaterialSlot;
  if (cvar == &block[MaterialSlot::Shader] || cvar == &block[MaterialOverride]) {
    shader_name_set_delayed(block.material, material_block_shader_name(block));
  } else if (cvar == &block[Flat] || cvar == &block[AlbedoTexture] || cvar == &block[NormalTexture] ||
             cvar == &block[MetalicRoughnessTexture]) {
    particle_renderer_update_defines(this);
  }
}

void particle_renderer_update_defines(ParticleRendererNode* node) {
  Material* material = node->block.material;
  if (!material) return;
  SurfaceMaterialProperties surface;
  material_block_upload(node->uuid, node->block, &surface);
  const DrawMaterialRecord record = mesh_renderer_draw_record(surface);
  bool rebuild = false;
  for (Program* program : {material->main_program, material->shadow_program}) {
    if (!program) continue;
    // A copy, since the evaluation edits the defines in place. A rebuild is scheduled when they
    // differ, and also when the program is invalid or failed to reload, which gives a broken
    // program another try.
    const DefineMap before = program->defines;
    material_evaluate_defines(program, record);
    rebuild |= program->defines != before || program->invalid != 0 || program->reload_error != 0;
  }
  if (rebuild) material->rebuild_countdown = 1;
}

void ParticleRendererNode::Process(RenderPassRequestList* requests, Timestep) {
  SurfaceMaterialProperties surface;
  material_block_upload(uuid, block, &surface);
  DrawMaterialRecord record = mesh_renderer_draw_record(surface);
  record.zero = 0;
  record.voxelize = 0;
  record.reflect = 0;
  record.shadow_cast = 1;
  record.shadow_receive = 1;
  draw_index = deferred_draw_index_take();
  if (draw_index >= 0) {
    draw_material_records()[static_cast<std::size_t>(draw_index)] = record;
    matrix_identity(draw_matrices()[static_cast<std::size_t>(draw_index)]);
  }
  Matrix identity;
  matrix_identity(identity);
  // The callback captures this node and reads its fields when it runs, so the node has to outlive
  // the request.
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        particle_renderer_draw(this, camera, model, pass);
      },
      this, identity);
  request.target = cls.target;
  render_pass_request_add(requests, request);
}

// Looks at the first connection only. Null covers a missing pin, no connection, a resource of
// another type and a failed cast, and it can also be the container pointer of a ParticlesResource
// that has none.
particlecontainerfx* particle_renderer_container(const ParticleRendererNode* node) {
  if (!node->particles_input || node->particles_input->connections.empty()) return nullptr;
  Resource* record = output_data_by_pin_id(node->particles_input->connections.front());
  if (!record || record->type != ResourceType::Particles) return nullptr;
  return dynamic_cast<ParticlesResource*>(record) ? static_cast<ParticlesResource*>(record)->container : nullptr;
}

// Rounds up, so the last instance may hold more copies than there are particles left: if an
// instance held 64 copies, a capacity of 100 would give (100 + 63) / 64 = 2. The sum is formed in
// 64 bits, so it cannot overflow near the int32 limit. A zero or negative capacity gives 0, and
// the draw is skipped.
uint32_t particle_renderer_instances(int32_t capacity) {
  if (capacity <= 0) return 0;
  return static_cast<uint32_t>((static_cast<uint64_t>(capacity) + kParticleCopiesPerInstance - 1) /
                               kParticleCopiesPerInstance);
}

// Takes ownership of the shape: it comes back enlarged, or it is destroyed and null returned when
// it has no vertices or no surfaces.
GeometryInformation* particle_renderer_replicate(GeometryInformation* shape) {
  if (!shape || shape->vertex_count == 0 || shape->surfaces.empty()) {
    geometry_destroy(shape);
    return nullptr;
  }
  // Appending the growing shape to itself would double it each time: for 4 copies, three rounds
  // would give 8. A separate clone adds exactly one copy per round.
  GeometryInformation* copy = geometry_clone(shape);
  for (uint32_t i = 1; i < kParticleCopiesPerInstance; ++i) geometry_append(shape, copy);
  geometry_destroy(copy);
  geometry_upload_dirty(shape);
  return shape;
}

void particle_renderer_draw(ParticleRendererNode* node, Camera* camera, const Matrix* model, Renderer::Pass pass) {
  if (!node->block.material || !draws_in(node->cls, pass)) return;
  ProfileScope scope(fmt::format("{0}:{1}:{2}", node->cls.class_name, label_name(node->name), render_pass_name(pass)));
  GeometryInformation* geometry = node->geometry;
  if (!geometry || geometry->vertex_count == 0 || geometry->surfaces.empty() || !geometry->surfaces[0]->index_buffer) {
    return;
  }
  particlecontainerfx* container = particle_renderer_container(node);
  if (!container) return;
  // Comes before the capacity is read and the buffers are bound, so both reflect the container as
  // this call leaves it.
  container->UpdateForRendering(false);
  const uint32_t instances = particle_renderer_instances(container->buffers.capacity);
  if (instances == 0) return;

  RenderState state = *render_state_top();
  state.depth_test = 1;
  // One-plus-one blending adds the particle to the target, 0.3 onto 0.5 giving 0.8, so the drawing
  // order does not matter. Depth is tested but not written, which keeps blended particles from
  // hiding each other.
  if (node->cls.blended) {
    state.cull_mode = kCullNone;
    state.blend_op = kBlendAdd;
    state.blend_src = kBlendOne;
    state.blend_dst = kBlendOne;
    state.depth_write = 0;
  } else {
    state.depth_write = 1;
  }
  const int32_t material_pass = pass == Renderer::Shadowmap ? kMaterialPassShadow : kMaterialPassMain;
  RenderContext ctx;
  // On failure the function leaves at once. After success there is no early return, so the marker
  // and the context are both closed below.
  if (!BeginRenderGfx(&ctx, node->block.material, material_pass, fbGetCurrent(), &state)) return;

  const Resource* record = container->particles_output ? container->particles_output->record : nullptr;
  const std::string label =
      fmt::format("RenderParticlesInstanced:{0} : {1} : {2}", label_name(node->name),
                  label_name(record ? std::string_view(record->name) : std::string_view()), render_pass_name(pass));
  debug_marker_begin(&ctx, label);
  BindingMap bindings = global_property_bindings();
  geometry_bindings_add(geometry, &bindings, "");
  binding_map_merge(&bindings, particle_buffer_bindings(&container->buffers));
  BindingMap instances_map;
  default_instance_bindings(&instances_map, "");
  binding_map_merge(&bindings, instances_map);

  InstancedMeshParams mesh_params;
  mesh_params.size = node->param(ParticleRendererParam::Size)->value[0];
  mesh_params.vertices_per_copy = node->vertices_per_copy;
  Matrix identity;
  matrix_identity(identity);
  const TransformParams transform = mesh_renderer_transform_params(camera, model ? *model : identity);
  BaseMaterialProperties base;
  // Points the shader at the record Process wrote for this node, so Process has to run before the
  // draw.
  base.draw_index = node->draw_index;
  base.tag_mask = component_tag_mask(node);
  binding_map_add_entry(&bindings, "InstancedMeshParamsBuffer", buffer_binding_inline(&mesh_params, sizeof(mesh_params)));
  binding_map_add_entry(&bindings, "TransformParamsBuffer", buffer_binding_inline(&transform, sizeof(transform)));
  binding_map_add_entry(&bindings, "BaseMaterialPropertiesBuffer", buffer_binding_inline(&base, sizeof(base)));
  BindBuffers(&ctx, &bindings);
  bind_material_textures(&ctx, material_texture_table());
  if (node->cls.blended) bind_light_samplers(&ctx, light_table());

  const Surface* surface = geometry->surfaces[0];
  // Three indices per triangle: a surface of 8 triangles gives 24 indices, repeated for each
  // instance.
  render_context_draw_indexed(&ctx, kTopologyTriangles, 0, surface->index_buffer, 3 * surface->triangle_count,
                              instances);
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}
