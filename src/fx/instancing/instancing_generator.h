// What the instancing generator nodes share: each owns one instance set, publishes
// it on its output "inst" (an `InstancesResource` named "{node}/internal", also
// registered under that name in the project's resources so that nodes looking the
// set up by name find it), and fills it once per frame when something downstream
// pulls it (generators skip the update pass on their own).
//
// A generator's constructor builds, in order: its parameters (a table declared
// with NodeFrame::declare, see engine/graph/node_params.h), then
// generator_finish: the set, the input pins ("spawn_mf" when the class has it,
// then "im"), the output and the record, and the node's own compute program.
//
// The generate step of a class places its instances (or prepares its own program),
// then calls generator_rebuild_step (the chain rebuild when the countdown fires),
// generator_dispatch and generator_report_errors. The rebuild countdown is armed by
// the factory, RefreshInputs, ConfigurationLoaded and a change of the chain inputs;
// a change arms it to 1, so several changes before a step still give one rebuild.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/instance_modifiers.h"
#include "engine/renderer/render_pass.h"
#include "engine/shaders/shader_types.h"

struct ModifierResource;
struct Program;

// Status code of chain and program errors on the node.
inline constexpr int32_t kGeneratorStatusError = 2;
inline constexpr const char* kGeneratorRebuildLog = "Rebuild program initiated\n";
// The uniform or storage block of a GPU generator's own parameters.
inline constexpr const char* kInstancingGeneratorParamsName = "InstancingGeneratorParamsBuffer";

class InstancingGenerator : public NodeFrame {
 public:
  InstancingGenerator(int32_t type_index, const std::string& node_name);
  ~InstancingGenerator() override;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  // Arms the rebuild when nothing is pending.
  void RefreshInputs() override;
  void ConfigurationLoaded() override;
  // A change on "im" or "spawn_mf" (the generators placing on the CPU have only "im"):
  // RefreshInputs, the consumers of "inst" are told, the rebuild is armed.
  void OnInputChanged(int pin_id) override;
  // After a rebuild that did not take, any parameter change tries again.
  void OnCvarChanged(Cvar* cvar) override;
  bool SkipFrameUpdate() override { return true; }
  bool ReservedQuery() override { return true; }

  // 0: nothing pending; n > 0: rebuild on the n-th generate step from now.
  int32_t rebuild_countdown = 1;
  InstanceModifierChain chain;
  // The last rebuild did not take (texts that do not compile, or a program beyond the
  // device's limits): the chain and program of the rebuild before keep running.
  bool rebuild_failed = false;
  std::string refusal_text;  // why a program was refused; reported while it lasts
  InstanceBufferSet* set = nullptr;
  InputPin* spawn_input = nullptr;  // "spawn_mf", null for the CPU generators
  InputPin* im_input = nullptr;     // "im"
  OutputPin* inst_output = nullptr;
  Program* program = nullptr;
  InstancesResource record;
};

// A stored parameter value as an integer: truncated toward zero, NaN gives 0 and
// values beyond the int32 range saturate.
int32_t generator_int(float v);
// The same, at least 1 (resolutions and counts that must not be zero).
int32_t generator_at_least_one(float v);

// The grid generators (volume, voxelizer): the resolution parameter as three counts
// of at least 1 each.
std::array<int32_t, 3> generator_grid_resolution(const Cvar& resolution);
// An instance count asked for by a parameter: 0 below 1, clamped to
// kInstanceCountMax; the clamp is logged once while `*warned` is false ("{kind}
// instancing <node>: {asked} {noun} asked for; clamped to ...").
uint32_t generator_capped_count(const EngineComponent* node, int32_t asked, const char* kind, const char* noun,
                                bool* warned);
// The box of a position and its dimensions (scale by the dimensions, then move).
Matrix generator_box_matrix(const Cvar& position, const Cvar& dimensions);
// The cells of a grid, or 0 when they are more than `max_cells`: then the grid is
// reported as node status 2 every step and logged once while `*warned` is false.
uint64_t generator_grid_cells(InstancingGenerator* node, const std::array<int32_t, 3>& resolution,
                              uint64_t max_cells, const char* kind, bool* warned);

// The set for `initial_count` instances, the pins, "inst" with its record (also in
// the resource registry) and the program built from `program_path` (with `defines`
// when given, such as the entry define of a file with several entries).
void generator_finish(InstancingGenerator* node, uint32_t initial_count, bool with_spawn_input,
                      const std::string& program_path, const DefineMap* defines = nullptr);

// The records of the list input's connections in order (null for a connection whose
// output no longer exists).
std::vector<const ModifierResource*> generator_collect(const InputPin* pin);

// Counts the rebuild down; when it fires, rebuilds the chain from "spawn_mf" and "im"
// and the program with it. A chain with a build error replaces the running one (no
// dispatch runs while it lasts); a rebuild that fails or is refused keeps the
// previous chain and program. The chain's build error is then kept on the node and
// told once as status 2, or a kept one goes (component_chain_built). Returns
// whether a rebuild ran.
bool generator_rebuild_step(InstancingGenerator* node);

// After the CPU placed `written` instances in the set's shadows: the set is resized
// to that count, its record {count, 3, 0, written} written and the instances
// uploaded.
void generator_publish_placed(InstancingGenerator* node, uint32_t written);

// Queues a CPU-driven generator's step for this frame where the renderers of its
// instances see what it writes. A function request without dependencies runs
// behind the frame's last pass, after every consumer of "inst" built its draws from
// the set's record, so a frame would show the instances of the frame before (the
// first one none). The node therefore marks its own place among the Geometry passes
// with a request that draws nothing: the update reaches a node's inputs first, so
// the mark lands after whatever feeds the generator and before the consumers of
// "inst", and `step` runs directly behind it, once a frame however many players
// collect the mark. With `after`, the step also waits for that node's Geometry pass
// (a source whose Geometry pass writes what the step reads).
void generator_queue_step(InstancingGenerator* node, RenderPassRequestList* requests, std::function<void()> step,
                          EngineComponent* after = nullptr);

// Runs the program with the chain over the set's instances; `label` names the debug
// region.
void generator_dispatch(InstancingGenerator* node, const std::string& label);

// Reports a refused program, then the chain's program error, as node status 2 (the
// chain's build error is kept on the node by the rebuild instead).
void generator_report_errors(InstancingGenerator* node);

// Shows "Instances:{0}" in `debug` with the count of the set's newest finished
// read-back (a few frames late); leaves the text as it is while none has finished.
void generator_show_count(InstanceBufferSet* set, Cvar* debug);

// Writes instance i of the set's shadows: the three rows of the affine matrix (its
// translation as their fourth components), the colour as halves and the hash.
void generator_write_instance(InstancingGenerator* node, uint32_t i, const Matrix& m, const float rgba[4],
                              uint32_t hash);
