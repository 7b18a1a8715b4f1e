/*
 * Keeps a fixed array of instance groups, each a set of parameters in its own tree branch, and
 * turns the leading ones into instance matrices and colours. The "Instances" value is the one
 * source for how many groups count: adding and removing rewrite it and then refresh which branches
 * are visible. Process queues a request whose callback enters the generate step, which offers the
 * gizmos, places the groups, handles a rebuild and dispatches, in that order. Placement rereads
 * the parameters on each run, so an edited transform or colour needs no change handling.
 */
#include "fx/instancing/instancingmanualfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/renderer/ui_requests.h"
#include "fx/scene/node_transform.h"
#include "sequencer/keyframes.h"
#include "system/label_name.h"
#include "system/mathlib.h"

namespace {

// A starting size, not a limit: instancing_manual_place resizes the set to the current count,
// which can reach 127.
constexpr uint32_t kManualInitialCapacity = 64;
constexpr int32_t kInstancingManualGizmoBox = 0;
const float kInstancingManualGizmoBounds[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
const float kZero[3] = {0.0f, 0.0f, 0.0f};
const float kOne[3] = {1.0f, 1.0f, 1.0f};
const float kInstancingManualWhite[4] = {1.0f, 1.0f, 1.0f, 1.0f};

// Turns a parameter value into a usable count: 3.9 gives 3, -2 gives 0, 500 gives 127, and NaN or
// infinity gives 0. The range is tested while the value is still a float, because casting an
// out-of-range float to an integer is undefined.
int32_t clamp_instances(float v) {
  if (!std::isfinite(v)) return 0;
  const float t = std::trunc(v);
  if (t <= 0.0f) return 0;
  if (t >= static_cast<float>(kManualInstancesMax)) return kManualInstancesMax;
  return static_cast<int32_t>(t);
}

void set3(Cvar& c, const float v[3]) {
  for (int k = 0; k < 3; ++k) c.value[k] = v[k];
}

// Leaves the colour alone; a caller that wants the whole group back at its defaults must set that
// as well.
void reset_transform(ManualInstanceGroup& g) {
  set3(g.position, kZero);
  set3(g.rotation, kZero);
  set3(g.scale, kOne);
}

vec3 instancing_manual_vec_of(const Cvar& c) { return vec3{c.value[0], c.value[1], c.value[2]}; }

// The rows of the node's root; the groups' branches follow them.
const NodeParam kInstancingManualParams[] = {
    {.name = "Instances", .type = ParamType::Int, .def = {1.0f}},
    {.name = "Add", .type = ParamType::Button},
};

}  // namespace

instancingmanualfx::instancingmanualfx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  declare(kInstancingManualParams);
  // One branch per group, after the table's rows (the groups are not rows: their
  // parameters repeat per group).
  CvarTreeNode* previous = CvarTreeCurrent();
  for (int32_t k = 0; k < kManualGroupCount; ++k) {
    ManualInstanceGroup& g = groups[static_cast<std::size_t>(k)];
    // The registrations below name no branch, so they rely on the one pushed here being current.
    // Each push is given the tree's root, which keeps the groups beside each other instead of
    // nested.
    g.branch = CvarTreePushBranch(fmt::format("Instance {0}", k), kCvarGiven, GetCvarTree());
    CvarTreeRegisterVec3(&g.position, "Position", kZero);
    CvarTreeRegisterVec3(&g.rotation, "Rotation", kZero);
    CvarTreeRegisterVec3(&g.scale, "Scale", kOne);
    CvarTreeRegisterColor(&g.color, "Color", kInstancingManualWhite);
    CvarTreeRegisterButton(&g.remove, "Remove");
  }
  // Without this, whatever is registered next would land in the last group's branch.
  CvarTreeSetCurrent(previous);
  // Matches the default of one instance; ConfigurationLoaded repeats this with the loaded count.
  instancing_manual_refresh_groups(this, 1);
  generator_finish(this, kManualInitialCapacity, false, kProcessModifiersShaderPath);
}

instancingmanualfx::~instancingmanualfx() {
  // The group branches list the groups' parameters, which go before the frame's
  // tree would: their tracks and the tree go now.
  keyframe_tracks_forget_branch(GetCvarTree());
  // Comes after the tracks are forgotten, since that call still needs the tree.
  params.tree.reset();
}

bool instancingmanualfx::GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) {
  *position_out = nullptr;
  *rotation_out = nullptr;
  *scale_out = nullptr;
  return true;
}

bool instancingmanualfx::GetInstanceTransformCvars(int instance, Cvar** position_out, Cvar** rotation_out,
                                                   Cvar** scale_out) {
  // The bound is the number of groups, not the number in use, so a hidden group resolves too. On
  // false the output pointers are left untouched.
  if (instance < 0 || instance >= kManualGroupCount) return false;
  ManualInstanceGroup& g = groups[static_cast<std::size_t>(instance)];
  *position_out = &g.position;
  *rotation_out = &g.rotation;
  *scale_out = &g.scale;
  return true;
}

void instancingmanualfx::ConfigurationLoaded() {
  rebuild_countdown = 1;
  instancing_manual_refresh_groups(this, instancing_manual_count(this));
}

// Recognises the parameter by its address, after the base class has seen the change. At most one
// of the cases below acts, and the loop index tells which group's button was pressed.
void instancingmanualfx::OnCvarChanged(Cvar* cvar) {
  InstancingGenerator::OnCvarChanged(cvar);
  if (cvar == param(InstancingManualParam::Add)) {
    instancing_manual_add(this);
    return;
  }
  if (cvar == param(InstancingManualParam::Instances)) {
    instancing_manual_refresh_groups(this, instancing_manual_count(this));
    return;
  }
  for (int32_t k = 0; k < kManualGroupCount; ++k) {
    if (cvar == &groups[static_cast<std::size_t>(k)].remove) {
      instancing_manual_remove(this, k);
      return;
    }
  }
}

// The callback holds a plain pointer to the node, so the node must outlive the queued request. It
// passes on whichever pass it is called for, and the generate step ignores the others.
void instancingmanualfx::Process(RenderPassRequestList* requests, Timestep) {
  if (!requests) return;
  Matrix identity;
  matrix_identity(identity);
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        instancing_manual_generate(this, camera, model, pass);
      },
      this, identity);
  render_pass_request_add(requests, request);
}

int32_t instancing_manual_count(const instancingmanualfx* node) {
  return clamp_instances(node->param(InstancingManualParam::Instances)->value[0]);
}

void instancing_manual_refresh_groups(instancingmanualfx* node, int32_t n) {
  for (int32_t k = 0; k < kManualGroupCount; ++k) {
    if (CvarTreeNode* branch = node->groups[static_cast<std::size_t>(k)].branch) branch->visible = k < n;
  }
}

void instancing_manual_add(instancingmanualfx* node) {
  Cvar* instances = node->param(InstancingManualParam::Instances);
  const int32_t n = clamp_instances(std::trunc(instances->value[0]) + 1.0f);
  // Writes the value directly, so the branches are refreshed here instead of through
  // OnCvarChanged.
  instances->value[0] = static_cast<float>(n);
  instancing_manual_refresh_groups(node, n);
  // The new group may still hold values from earlier use, so its transform is reset, while its
  // colour stays. With a count of 0 there is no group to reset.
  if (n >= 1) reset_transform(node->groups[static_cast<std::size_t>(n - 1)]);
}

void instancing_manual_remove(instancingmanualfx* node, int32_t i) {
  if (i < 0 || i >= kManualGroupCount) return;
  // Runs upwards so that each group is read before it is overwritten. With three in use, removing
  // group 1 gives it the values of group 2, and the count drops to 2.
  for (int32_t k = i; k + 1 < kManualGroupCount; ++k) {
    ManualInstanceGroup& to = node->groups[static_cast<std::size_t>(k)];
    const ManualInstanceGroup& from = node->groups[static_cast<std::size_t>(k + 1)];
    for (auto [dst, src] : {std::pair{&to.position, &from.position}, std::pair{&to.rotation, &from.rotation},
                            std::pair{&to.scale, &from.scale}, std::pair{&to.color, &from.color}}) {
      // Copies the values alone: the registered parameters, their buttons and their branches stay
      // with their own index.
      std::memcpy(dst->value, src->value, sizeof(dst->value));
    }
  }
  // The last group has nothing to take over: it goes back to its defaults.
  ManualInstanceGroup& last = node->groups[kManualGroupCount - 1];
  reset_transform(last);
  std::memcpy(last.color.value, kInstancingManualWhite, sizeof(kInstancingManualWhite));
  Cvar* instances = node->param(InstancingManualParam::Instances);
  const int32_t n = clamp_instances(std::trunc(instances->value[0]) - 1.0f);
  instances->value[0] = static_cast<float>(n);
  instancing_manual_refresh_groups(node, n);
}

uint32_t instancing_manual_place(instancingmanualfx* node) {
  if (!node->set) return 0;
  const uint32_t n = static_cast<uint32_t>(instancing_manual_count(node));
  // The set gets its size before the loop writes into it. The count is at most 127, so the index
  // stays inside the 128 groups.
  instance_buffers_resize(node->set, n);
  for (uint32_t i = 0; i < n; ++i) {
    const ManualInstanceGroup& g = node->groups[i];
    const Matrix m = transform_matrix(instancing_manual_vec_of(g.position), instancing_manual_vec_of(g.rotation),
                                      instancing_manual_vec_of(g.scale));
    generator_write_instance(node, i, m, g.color.value, i);
  }
  // Also runs for a count of 0, so that an emptied node publishes zero instances.
  generator_publish_placed(node, n);
  return n;
}

void instancing_manual_generate(instancingmanualfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass) {
  if (pass != Renderer::Geometry || !node->set) return;
  Matrix identity;
  matrix_identity(identity);
  const Matrix world = model ? *model : identity;
  const int32_t n = instancing_manual_count(node);
  for (int32_t i = 0; i < n; ++i) {
    // Each group in use gets its own gizmo request, told apart by its index. The call can return
    // null, and then there is nothing to label.
    if (UiRequest* request = uiPushActiveTransformationForComponentForSubcomponent(
            node, i, camera, identity, world, kInstancingManualGizmoBounds, kInstancingManualGizmoBox)) {
      request->label = fmt::format("{0} : {1}", label_name(node->name), i);
    }
  }
  // Placement comes before the dispatch, so the modifier chain works on this frame's transforms.
  instancing_manual_place(node);
  generator_rebuild_step(node);
  generator_dispatch(node, fmt::format("Instancing:Manual: {0}", label_name(node->name)));
  generator_report_errors(node);
}
