// Instance-modifier chains and the dispatch of an instancing program over a set.
//
// Every instancing generator runs one compute program over its instance set. The
// snippets of the modifier factors (kind 22) on its "spawn_mf" input and of the
// instance modifiers and factors (kinds 20, 22) on its "im" input are stitched into
// three inline slots of that program:
//   "INLINE_MODIFIERS_PARAMS_BLOCK"              params templates of all snippets;
//   "INLINE_MODIFIERS_PRE_SPAWN_TRANSFORM_BLOCK" call templates of "spawn_mf";
//   "INLINE_MODIFIERS_POST_SPAWN_TRANSFORM_BLOCK" call templates of "im", with the
//       factor-position line before a factor that follows an instance modifier.
// A snippet with a params buffer is named "VM{i}" with a running index shared by
// both lists, and its buffer is bound under that name; one without keeps its
// templates as they are and takes no index. Null records (connections whose
// producer is gone) are skipped.
//
// The stitched texts assume the program declares `instance` (vec4 rows m0, m1, m2 of
// the instance transform) and `modifier_factor` (with a vec3 `position`), a local
// size of 64 in x and the uniform block "ProcessInstanceModifiersParamsBuffer"
// holding the instance count.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/binding.h"
#include "engine/shaders/shader_text.h"

struct InstanceBufferSet;
struct ModifierResource;
struct Program;
struct RaytracerPartitionBuffers;

inline constexpr const char* kInlineModifiersParams = "INLINE_MODIFIERS_PARAMS_BLOCK";
inline constexpr const char* kInlineModifiersPreSpawn = "INLINE_MODIFIERS_PRE_SPAWN_TRANSFORM_BLOCK";
inline constexpr const char* kInlineModifiersPostSpawn = "INLINE_MODIFIERS_POST_SPAWN_TRANSFORM_BLOCK";
inline constexpr const char* kProcessInstanceModifiersParams = "ProcessInstanceModifiersParamsBuffer";
inline constexpr const char* kProcessModifiersShaderPath = "shaders/instance_modifiers/process_modifiers.comp";
inline constexpr std::string_view kFactorPositionLine =
    "\n\n\tmodifier_factor.position = vec3(instance.m0.w, instance.m1.w, instance.m2.w);\n\n";
inline constexpr const char* kSpawnKindError = "Resource <{0}> in not a ModifierFactor resource";
inline constexpr const char* kImKindError = "Resource <{0}> in not an InstanceModifier or ModifierFactor resource";
inline constexpr const char* kModifierProgramError = "Shader generated from modifiers could not be executed";
inline constexpr uint32_t kInstanceModifierGroupSize = 64;

// The instancing form of a modifier chain; one per generator.
struct InstanceModifierChain {
  BindingMap bindings;  // "VM{i}" -> the snippet's whole params buffer
  ShaderText params_block;
  ShaderText pre_spawn_block;
  ShaderText post_spawn_block;
  uint8_t program_error = 0;  // the last dispatch found the program unusable
  std::string program_error_text;
  uint8_t build_error = 0;  // the last build met a record of the wrong kind
  std::string build_error_text;
};

void instance_modifier_chain_init(InstanceModifierChain* chain);
void instance_modifier_chain_destroy(InstanceModifierChain* chain);

// The template unchanged for an empty name; otherwise every "{Name}" replaced by the
// name, left to right, resuming after each inserted name.
std::string snippet_replace_name_instancing(std::string_view text, std::string_view name);
// The same for shader text, keeping its origin.
ShaderText snippet_replace_name_instancing(const ShaderText& text, std::string_view name);
inline std::string snippet_replace_name_instancing(const char* text, std::string_view name) {
  return snippet_replace_name_instancing(std::string_view(text), name);
}

// Rebuilds the chain from the two lists. A record of kind other than 22 in `spawn`
// empties the chain (and its program error) and stops; a record of kind other than
// 20 or 22 in `im` stops there, keeping what came before. Both set the build error,
// whose text quotes the record's name as messages do (text_shown). Returns false
// on a build error.
bool instance_modifier_chain_build(const std::vector<const ModifierResource*>& spawn,
                                   const std::vector<const ModifierResource*>& im, InstanceModifierChain* chain);

enum class ProgramRebuild : uint8_t {
  Built,    // the program runs the new texts
  Failed,   // the texts did not compile: the previous stages keep running
  Refused,  // compiled, but needs more resources per stage than the device has:
            // the previous texts were built again and keep running
  NoProgram,
};

// Writes the three blocks into the program's inline slots (also after a build error)
// and rebuilds it; a text that does not compile leaves the previous stages running,
// and a program that would not fit the device's per-stage limits is refused (with
// the reason in `problem`) and rebuilt from its previous texts.
ProgramRebuild instance_modifier_program_rebuild(const InstanceModifierChain& chain, Program* program,
                                                 std::string* problem = nullptr);
// Whether the program's compute stage fits the device's per-stage resource limits;
// else false with the reason.
bool instance_program_fits_device(const Program& program, std::string* problem);

// Runs the program over the set with (count + 63) / 64 groups: nothing with a build
// error; a program that cannot start sets the program error (the first message of
// its compute stage, or kModifierProgramError). Binds, later names overwriting
// earlier ones: the material and light tables, the set's five names, the partition's
// voxel-occlusion buffers (when there is a partition), the set's count as inline
// "ProcessInstanceModifiersParamsBuffer"; then the chain's map, the caller's extra
// bindings and textures. A name the program uses and nothing binds skips the dispatch
// (reported once by the binding check). Afterwards the set's 16-byte record is copied
// into the current frame slot's area of its read-back buffer. `label` names the debug region.
void modifier_program_dispatch(InstanceBufferSet* set, Program* program, uint32_t count, const BindingMap& extra,
                               const TextureBindingMap* textures, InstanceModifierChain* chain,
                               const RaytracerPartitionBuffers* partition, const std::string& label);
// The same with the three group counts read on the GPU from the indirect binding's
// buffer at its offset (a dispatch-indirect record of three u32, in a buffer made for
// indirect arguments, such as the frame's indirect ring).
void modifier_program_dispatch_indirect(InstanceBufferSet* set, Program* program, const BufferBinding& indirect,
                                        const BindingMap& extra, const TextureBindingMap* textures,
                                        InstanceModifierChain* chain, const RaytracerPartitionBuffers* partition,
                                        const std::string& label);
