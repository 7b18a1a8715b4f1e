/*
 * Builds Vulkan pipelines, their layouts and shader modules on demand and caches them.
 * pso_get_compute and pso_get_graphics turn a program, render state and attachment types into a
 * key; a miss inserts a PsoRecord whose layout is shared by the records with the same stages.
 * Compute pipelines are made at once, graphics ones later by graphics_pipeline_create, one per
 * topology class. When stages retire, pso_release_stages takes their objects out of the cache and
 * parks them until their frame slot comes round again; pso_cache_shutdown destroys the rest. All
 * of it works on one state object that has no lock.
 */
#include "engine/api/pipeline.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"
#include "engine/shaders/shader_types.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

// The Vulkan objects of one stage combination, shared by every record of it.
struct LayoutEntry {
  // A failed entry stays in the cache, so its stage combination is refused from then on without
  // another build or log line.
  bool failed = false;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  // Sets that no resource uses hold the shared empty layout here. That one is absent from owned,
  // so destroying an entry cannot free it while other entries still point at it.
  std::vector<VkDescriptorSetLayout> set_layouts;  // index = set number
  std::vector<VkDescriptorSetLayout> owned;        // the non-empty ones this entry made
  std::vector<uint32_t> highest_binding;
  // The same name can appear in several stages, so it maps to a list with the set and binding of
  // each use.
  std::unordered_map<std::string, std::vector<ReflectedBinding>> bindings_by_name;
  std::unordered_set<std::string> reflected_names;
};

// What the cache let go of for retired stages, kept until the frame slot that was
// current at the release is entered again (its fence then covers every use).
struct RetiredObjects {
  uint32_t slot = 0;
  std::vector<std::unique_ptr<PsoRecord>> records;
  std::unique_ptr<LayoutEntry> layout;
  std::vector<VkShaderModule> modules;
};

struct PipelineState {
  // Owns the records, by key hash; the list in a bucket holds more than one record when different
  // keys share a hash. Records are held by pointer so their addresses stay put when a list grows,
  // since callers and records_by_stages are handed raw pointers.
  std::unordered_map<uint64_t, std::vector<std::unique_ptr<PsoRecord>>> records;
  // The records of each stage combination (by stage-id bytes), so that retired
  // stages find theirs without a walk of the cache.
  std::unordered_map<std::string, std::vector<PsoRecord*>> records_by_stages;
  std::vector<RetiredObjects> retired;
  std::size_t record_count = 0;
  std::unordered_map<std::string, std::unique_ptr<LayoutEntry>> layouts;  // by stage-id bytes
  std::unordered_map<int32_t, VkShaderModule> modules;                    // by stage id
  VkDescriptorSetLayout empty_set_layout = VK_NULL_HANDLE;
  std::set<int32_t> refused_programs;  // program ids already reported as unusable
  std::set<std::string> reported;      // one-time notes
  bool shutdown_hook_installed = false;
  VkDevice caps_device = VK_NULL_HANDLE;
  PsoDeviceCaps caps;
  PsoRecord empty_record;
  uint64_t shader_generation = 0;  // of the shader pipeline whose stage ids the keys hold
};

PipelineState& state() {
  static PipelineState& s = *new PipelineState;  // never destroyed: the exit-time shutdown still uses it
  return s;
}

void destroy_layout_entry(VkDevice device, LayoutEntry& entry);

// Records, layouts and modules are keyed by stage ids (and refusals by program ids),
// which start again when the shader pipeline is reset: everything made in an earlier
// generation goes before a lookup could hand it to a new stage that took an old id.
void forget_earlier_generation() {
  if (state().shader_generation != shader_pipeline_generation()) {
    pso_cache_shutdown();  // records the generation it leaves the cache in
  }
}

// Without a device only the host-side data is dropped. With one, pipelines go first, then the
// layouts, then the modules they were made from. The caller must know that the GPU has finished
// with all of it, as nothing here waits.
void destroy_retired(VkDevice device, RetiredObjects& retired) {
  if (device != VK_NULL_HANDLE) {
    for (auto& record : retired.records) {
      if (record->compute_pipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(device, record->compute_pipeline, nullptr);
      }
      for (VkPipeline p : record->graphics_pipelines) {
        if (p != VK_NULL_HANDLE) {
          vkDestroyPipeline(device, p, nullptr);
        }
      }
    }
    if (retired.layout) {
      destroy_layout_entry(device, *retired.layout);
    }
    for (VkShaderModule module : retired.modules) {
      vkDestroyShaderModule(device, module, nullptr);
    }
  }
  for (auto& record : retired.records) {
    pso_record_destroy(*record);
  }
  retired = RetiredObjects{};
}

// Runs when a frame slot is entered (after its fence): what was released while
// that slot was last current is no longer used by the GPU.
void destroy_retired_of_entered_slot() {
  // The stage records of superseded programs: the objects made from them are
  // keyed by stage id and wait below for their slot.
  program_free_superseded_stages();
  PipelineState& s = state();
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  const uint32_t entered = ctx.deletion_slot.current;
  VkDevice device = ctx.vk_device();
  // One pass, however many were released in that slot's frame.
  std::erase_if(s.retired, [device, entered](RetiredObjects& retired) {
    if (retired.slot != entered) {
      return false;
    }
    destroy_retired(device, retired);
    return true;
  });
}

void install_shutdown_hook() {
  PipelineState& s = state();
  if (s.shutdown_hook_installed) {
    return;
  }
  s.shutdown_hook_installed = true;
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // pso_cache_shutdown keeps the installed flag, because it can also run while the hooks are still
  // registered. Here the device context itself is going, so the flag is cleared and the next
  // object made registers the hooks again.
  ctx.shutdown_hooks.emplace_back([] {
    pso_cache_shutdown();
    state().shutdown_hook_installed = false;
  });
  ctx.advance_hooks_after_rings.emplace_back(&destroy_retired_of_entered_slot);
}

// The key decides what counts as the same note, not the text. pso_cache_shutdown empties the set,
// so a note can appear again after it.
void report_once(const std::string& key, const std::string& message, bool error) {
  if (!state().reported.insert(key).second) {
    return;
  }
  if (error) {
    LOG_ERROR("%s", message.c_str());
  } else {
    LOG_WARN("%s", message.c_str());
  }
}

// ----- key

struct KeyBuilder {
  // The hash finds the bucket and the bytes decide equality, so the methods below feed both.
  PsoKey key;
  void u64(uint64_t value) {
    uint8_t bytes[8];
    // Low byte first, whatever the host's byte order: 5 is stored as 05 followed by seven zero
    // bytes.
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    key.hash = fnv1_64(bytes, 8, key.hash);
    key.bytes.append(reinterpret_cast<const char*>(bytes), 8);
  }
  // Zero-extends, while i32 sign-extends: for -1 this adds 0x00000000FFFFFFFF and i32 adds
  // 0xFFFFFFFFFFFFFFFF. Swapping the two changes the keys of negative values.
  void id32(int32_t id) { u64(static_cast<uint64_t>(static_cast<uint32_t>(id))); }
  void i32(int32_t value) { u64(static_cast<uint64_t>(static_cast<int64_t>(value))); }
  // Each byte enters sign-extended to 64 bits.
  void signed_bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const int8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      // Same multiply-then-XOR order as fnv1_64, but a byte of 0x80 or more also flips the upper
      // 56 bits: 0x80 enters as 0xFFFFFFFFFFFFFF80. So in general the hash cannot be recomputed by
      // running fnv1_64 over the stored bytes.
      key.hash *= kFnv1Prime;
      key.hash ^= static_cast<uint64_t>(static_cast<int64_t>(p[i]));
    }
    key.bytes.append(static_cast<const char*>(data), size);
  }
};

// Present stages in key order: fragment, vertex, geometry, compute, tessellation
// control, tessellation evaluation.
std::vector<const Shader*> key_stages(const Program& program) {
  // The order is part of the key: the ids are hashed one after another, so listing the stages
  // differently gives the same program another hash.
  std::vector<const Shader*> stages;
  for (const Shader* shader : {program.fragment, program.vertex, program.geometry, program.compute,
                               program.tessellation.control, program.tessellation.evaluation}) {
    if (shader) {
      stages.push_back(shader);
    }
  }
  return stages;
}

// The shader pipeline counts the live users of these same ids (program_stage_ids),
// in this order.
std::string stage_key_bytes(const Program& program) {
  // Eight bytes per stage id, so a vertex and fragment pair gives 16. The hash is dropped; layouts
  // and records_by_stages use the bytes themselves as their key, which rules out collisions.
  KeyBuilder b;
  const ProgramStageIds ids = program_stage_ids(program);
  for (int32_t i = 0; i < ids.count; ++i) {
    b.id32(ids.ids[i]);
  }
  return b.key.bytes;
}

// ----- device capabilities

bool has_extension(const VulkanDevice& dev, const char* name) {
  return std::find(dev.enabled_extensions.begin(), dev.enabled_extensions.end(), name) != dev.enabled_extensions.end();
}

// ----- layouts

struct StageInfo {
  const Shader* shader;
  VkShaderStageFlagBits flag;
  uint32_t set;
};

// Layout build order: fragment, vertex, geometry, tessellation evaluation,
// tessellation control, compute.
std::vector<StageInfo> layout_stages(const Program& program) {
  std::vector<StageInfo> stages;
  // Absent stages are skipped; the set number comes from the stage kind and not from the position
  // in this list, so the numbers need not be consecutive.
  auto add = [&stages](const Shader* shader, VkShaderStageFlagBits flag, int32_t stage) {
    if (shader) {
      stages.push_back({shader, flag, shader_stage_descriptor_set(stage)});
    }
  };
  add(program.fragment, VK_SHADER_STAGE_FRAGMENT_BIT, kShaderStageFragment);
  add(program.vertex, VK_SHADER_STAGE_VERTEX_BIT, kShaderStageVertex);
  add(program.geometry, VK_SHADER_STAGE_GEOMETRY_BIT, kShaderStageGeometry);
  add(program.tessellation.evaluation, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, kShaderStageTessEvaluation);
  add(program.tessellation.control, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, kShaderStageTessControl);
  add(program.compute, VK_SHADER_STAGE_COMPUTE_BIT, kShaderStageCompute);
  return stages;
}

// Copies a reflection table into a list ordered by binding, with the name as tie-break, so layouts
// and log lines do not depend on the order in which the table iterates.
template <typename Table>
std::vector<std::pair<std::string, typename Table::mapped_type>> by_binding(const Table& table) {
  std::vector<std::pair<std::string, typename Table::mapped_type>> list(table.begin(), table.end());
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.second.binding != b.second.binding ? a.second.binding < b.second.binding : a.first < b.first;
  });
  return list;
}

// Made on first use and shared by all layout entries that need a set without bindings;
// pso_cache_shutdown destroys it. A failed creation leaves the handle null, so the next call tries
// again.
VkDescriptorSetLayout empty_set_layout() {
  PipelineState& s = state();
  if (s.empty_set_layout == VK_NULL_HANDLE) {
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    if (VK_CHECK_RESULT(vkCreateDescriptorSetLayout(GFXAPI::GetDeviceContext().vk_device(), &info, nullptr,
                                                    &s.empty_set_layout))) {
      grdSetDebugName(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, s.empty_set_layout, "DSLayout Empty");
    } else {
      s.empty_set_layout = VK_NULL_HANDLE;
    }
  }
  return s.empty_set_layout;
}

// Resets the entry after freeing, so a second call does nothing. The shared empty layout is not
// touched. With a null device the entry is left as it is.
void destroy_layout_entry(VkDevice device, LayoutEntry& entry) {
  if (device == VK_NULL_HANDLE) {
    return;
  }
  if (entry.pipeline_layout != VK_NULL_HANDLE) {
    vkDestroyPipelineLayout(device, entry.pipeline_layout, nullptr);
  }
  for (VkDescriptorSetLayout layout : entry.owned) {
    vkDestroyDescriptorSetLayout(device, layout, nullptr);
  }
  entry = LayoutEntry{};
}

const char* program_name(const Program& program) { return program.name.c_str(); }

// Builds the layouts of a stage combination; `key` names the objects.
std::unique_ptr<LayoutEntry> build_layout_entry(const Program& program, uint64_t key) {
  // Two passes: the first walks the stages and collects bindings, names and descriptor counts per
  // set; the second checks the counts against the device limits and creates the Vulkan objects. An
  // entry is returned even on failure, with failed set, so the caller can cache the refusal.
  auto entry = std::make_unique<LayoutEntry>();
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkDevice device = ctx.vk_device();

  struct SetBuild {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    VkShaderStageFlagBits flag = VK_SHADER_STAGE_ALL;
    bool present = false;
  };
  std::vector<SetBuild> sets;
  std::vector<PsoStageCounts> counts;
  uint32_t set_count = 0;

  for (const StageInfo& stage : layout_stages(program)) {
    const Shader& shader = *stage.shader;
    LOG_INFO("  Processing Shader <%s> : %d", shader.path.c_str(), shader.id);
    if (sets.size() <= stage.set) {
      sets.resize(stage.set + 1);
    }
    set_count = std::max(set_count, stage.set + 1);
    SetBuild& set = sets[stage.set];
    set.present = true;
    set.flag = stage.flag;
    PsoStageCounts stage_counts;
    // Highest binding number seen so far in this stage, across the four tables and counting
    // unreferenced resources too. Each resource records the value from before it: with buffers at
    // 0 and 2 and then a sampler at 1, the sampler records 2 and the value stays 2.
    int32_t running = 0;
    const int32_t set_number = static_cast<int32_t>(stage.set);
    auto add = [&](const std::string& name, int32_t binding, VkDescriptorType type, int32_t array_size,
                   bool referenced, uint8_t read_only, int32_t image_type) {
      ReflectedBinding rb;
      rb.image_type = image_type;
      rb.set = set_number;
      rb.highest_earlier_binding = running;
      rb.binding = binding;
      rb.count = referenced ? array_size : 0;
      rb.descriptor_type = static_cast<int32_t>(type);
      rb.name = name;
      rb.read_only = read_only;
      // Only statically used resources are in the layout: those must be written
      // before every draw or dispatch, the others need nothing.
      if (referenced) {
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = static_cast<uint32_t>(binding);
        lb.descriptorType = type;
        lb.descriptorCount = static_cast<uint32_t>(array_size);
        lb.stageFlags = stage.flag;
        set.bindings.push_back(lb);
        entry->bindings_by_name[name].push_back(rb);
      }
    };
    const char* yes_no[] = {"no", "yes"};
    for (const auto& [name, r] : by_binding(shader.output.buffer_resources)) {
      LOG_INFO("Descriptor SBO: %s = %d.%d binding:%d referenced:%s", name.c_str(), set_number, running, r.binding,
               yes_no[r.referenced ? 1 : 0]);
      add(name, r.binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, r.referenced != 0, r.read_only, 0);
      stage_counts.storage_buffers += r.referenced ? 1 : 0;
      running = std::max(running, r.binding);
    }
    for (const auto& [name, r] : by_binding(shader.output.uniform_buffer_resources)) {
      LOG_INFO("Descriptor UBO: %s = %d.%d binding:%d referenced:%s", name.c_str(), set_number, running, r.binding,
               yes_no[r.referenced ? 1 : 0]);
      add(name, r.binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, r.referenced != 0, 1, 0);
      stage_counts.uniform_buffers += r.referenced ? 1 : 0;
      running = std::max(running, r.binding);
    }
    for (const auto& [name, r] : by_binding(shader.output.sampled_resources)) {
      LOG_INFO("Descriptor SMP: %s = %d.%d binding:%d array size:%d referenced:%s", name.c_str(), set_number, running,
               r.binding, r.array_size, yes_no[r.referenced ? 1 : 0]);
      add(name, r.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, std::max(1, r.array_size), r.referenced != 0, 1,
          0);
      // An array uses one descriptor per element, so a referenced array of 4 adds 4 to the count;
      // a size of 0 or less counts as 1.
      stage_counts.sampled_images += r.referenced ? static_cast<uint32_t>(std::max(1, r.array_size)) : 0;
      running = std::max(running, r.binding);
    }
    for (const auto& [name, r] : by_binding(shader.output.image_resources)) {
      LOG_INFO("Descriptor IMG: %s = %d.%d binding:%d array size:%d referenced:%s", name.c_str(), set_number, running,
               r.binding, r.array_size, yes_no[r.referenced ? 1 : 0]);
      add(name, r.binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, std::max(1, r.array_size), r.referenced != 0,
          r.read_only, std::max(0, r.image_type));
      stage_counts.storage_images += r.referenced ? static_cast<uint32_t>(std::max(1, r.array_size)) : 0;
      running = std::max(running, r.binding);
    }
    counts.push_back(stage_counts);
    if (entry->highest_binding.size() <= stage.set) {
      entry->highest_binding.resize(stage.set + 1, 0);
    }
    entry->highest_binding[stage.set] = static_cast<uint32_t>(running);
  }
  for (const auto& [name, list] : entry->bindings_by_name) {
    entry->reflected_names.insert(name);
  }

  std::string problem;
  // Checked before any layout is created, so going over a limit ends in a logged refusal with
  // nothing to clean up.
  if (!pso_counts_fit(counts, set_count, ctx.device->properties.limits, &problem)) {
    LOG_ERROR("Program <%s> cannot get a pipeline layout: %s", program_name(program), problem.c_str());
    entry->failed = true;
    return entry;
  }
  entry->highest_binding.resize(set_count, 0);
  entry->set_layouts.assign(set_count, VK_NULL_HANDLE);
  // The pipeline layout needs a valid handle for each set number up to the highest used. With
  // stages at sets 0 and 2, set 1 has no bindings and gets the empty layout; so does a stage whose
  // resources are all unreferenced.
  for (uint32_t i = 0; i < set_count; ++i) {
    const SetBuild& set = i < sets.size() ? sets[i] : SetBuild{};
    if (set.bindings.empty()) {
      entry->set_layouts[i] = empty_set_layout();
      if (entry->set_layouts[i] == VK_NULL_HANDLE) {
        entry->failed = true;
      }
      continue;
    }
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.flags = 0;
    info.bindingCount = static_cast<uint32_t>(set.bindings.size());
    info.pBindings = set.bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (!VK_CHECK_RESULT(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout))) {
      LOG_ERROR("Program <%s>: descriptor-set layout %u not created", program_name(program), i);
      // Goes on with the other sets; what has been made is in owned and is freed with the entry.
      entry->failed = true;
      continue;
    }
    grdSetDebugName(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, layout, fmt::format("DSLayout for PSO {0:x}", key));
    entry->set_layouts[i] = layout;
    entry->owned.push_back(layout);
  }
  if (entry->failed) {
    return entry;
  }
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = static_cast<uint32_t>(entry->set_layouts.size());
  info.pSetLayouts = entry->set_layouts.data();
  // No push constants: shaders run with these layouts get their parameters through descriptors.
  info.pushConstantRangeCount = 0;
  if (!VK_CHECK_RESULT(vkCreatePipelineLayout(device, &info, nullptr, &entry->pipeline_layout))) {
    LOG_ERROR("Program <%s>: pipeline layout not created", program_name(program));
    entry->pipeline_layout = VK_NULL_HANDLE;
    entry->failed = true;
    return entry;
  }
  grdSetDebugName(VK_OBJECT_TYPE_PIPELINE_LAYOUT, entry->pipeline_layout, fmt::format("Layout for PSO {0:x}", key));
  return entry;
}

// Why a program cannot become a pipeline of the kind; empty when it can.
std::string program_problem(const Program* program, int32_t kind) {
  if (!program) {
    return "no program";
  }
  if (program->invalid) {
    return "its stages failed to compile";
  }
  if (kind == kPsoKindCompute) {
    if (!program->compute) {
      return "it has no compute stage";
    }
    if (program->id == 0) {
      return "it has no id";
    }
    return {};
  }
  if (program->compute) {
    return "a compute program cannot draw";
  }
  if (program->tessellation.control || program->tessellation.evaluation) {
    return "tessellation stages cannot be built into a pipeline";
  }
  if (!program->vertex || !program->fragment) {
    return "a graphics program needs a vertex and a fragment stage";
  }
  return {};
}

bool refuse_program(const Program* program, int32_t kind) {
  const std::string problem = program_problem(program, kind);
  if (problem.empty()) {
    return false;
  }
  // A null program and programs without an id share id 0, so only the first of them is logged. The
  // refusal itself is returned each time.
  const int32_t id = program ? program->id : 0;
  if (state().refused_programs.insert(id).second) {
    LOG_ERROR("Program <%s> cannot be used for a %s pipeline: %s", program ? program->name.c_str() : "",
              kind == kPsoKindCompute ? "compute" : "graphics", problem.c_str());
  }
  return true;
}

// Compares the full key bytes after the hash, so a 64-bit collision cannot hand out the wrong
// pipeline. In that case it reports once per hash and returns null; the caller then adds a second
// record to the same bucket.
PsoRecord* cache_lookup(const PsoKey& key) {
  PipelineState& s = state();
  auto it = s.records.find(key.hash);
  if (it == s.records.end()) {
    return nullptr;
  }
  for (auto& record : it->second) {
    if (record->key_bytes == key.bytes) {
      return record.get();
    }
  }
  report_once(fmt::format("collision {0:x}", key.hash),
              fmt::format("Pipeline key {0:x} is shared by different configurations; they are kept apart", key.hash),
              false);
  return nullptr;
}

PsoRecord* cache_insert(const PsoKey& key, const Program& program, int32_t kind, const std::string& name) {
  PipelineState& s = state();
  // From now on the cache holds something made for the program's stages: it wants
  // to hear when they retire.
  program_set_retire_hook(&pso_release_stages);
  auto record = std::make_unique<PsoRecord>();
  pso_record_init(*record);
  record->key = key.hash;
  record->kind = kind;
  record->name = name;
  record->key_bytes = key.bytes;
  record->stage_key = stage_key_bytes(program);
  PsoRecord* raw = record.get();
  s.records_by_stages[raw->stage_key].push_back(raw);
  s.records[key.hash].push_back(std::move(record));
  ++s.record_count;
  return raw;
}

// ----- enum tables

bool compare_op(int32_t value, VkCompareOp* out) {
  // The engine's numbering is not Vulkan's: 1 is ALWAYS here but LESS in VkCompareOp, so a cast
  // would pick the wrong test. Out-of-range values return false and leave *out as it was, as in
  // the four functions below.
  static constexpr VkCompareOp kOps[] = {VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_ALWAYS,           VK_COMPARE_OP_GREATER,
                                         VK_COMPARE_OP_LESS,    VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_LESS_OR_EQUAL,
                                         VK_COMPARE_OP_EQUAL};
  if (value < 0 || value > 6) return false;
  *out = kOps[value];
  return true;
}

bool blend_factor(int32_t value, VkBlendFactor* out) {
  static constexpr VkBlendFactor kFactors[] = {VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_COLOR,
                                               VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR};
  if (value < 0 || value > 3) return false;
  *out = kFactors[value];
  return true;
}

bool blend_op(int32_t value, VkBlendOp* out) {
  // 0 and 1 both map to ADD; whether an attachment blends at all is decided by the kBlendOff test
  // in graphics_pipeline_create, not by this table.
  static constexpr VkBlendOp kOps[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT,
                                       VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_MIN, VK_BLEND_OP_MAX};
  if (value < 0 || value > 5) return false;
  *out = kOps[value];
  return true;
}

// These values match VkStencilOp, where 0 is KEEP and 7 is DECREMENT_AND_WRAP, so after the range
// check a cast is enough.
bool stencil_op(int32_t value, VkStencilOp* out) {
  if (value < 0 || value > 7) return false;
  *out = static_cast<VkStencilOp>(value);
  return true;
}

// Numbered differently from VkCullModeFlagBits: 0 culls front faces, 1 back faces and 2 nothing,
// whereas a Vulkan value of 0 means no culling.
bool cull_mode(int32_t value, VkCullModeFlags* out) {
  static constexpr VkCullModeFlags kModes[] = {VK_CULL_MODE_FRONT_BIT, VK_CULL_MODE_BACK_BIT, VK_CULL_MODE_NONE};
  if (value < 0 || value > 2) return false;
  *out = kModes[value];
  return true;
}

// Checks every enum of the state; the first one outside its table is named.
std::string state_problem(const RenderState& state) {
  // The converted values are thrown away; only the range checks count. graphics_pipeline_create
  // calls this first and can then ignore the return values of the same conversions. Stencil values
  // are checked even when the stencil test is off.
  VkCompareOp c;
  VkBlendFactor f;
  VkBlendOp o;
  VkStencilOp so;
  VkCullModeFlags cm;
  if (!cull_mode(state.cull_mode, &cm)) return fmt::format("cull mode {0}", state.cull_mode);
  if (!compare_op(state.depth_compare, &c)) return fmt::format("depth compare {0}", state.depth_compare);
  if (!blend_factor(state.blend_src, &f)) return fmt::format("blend source factor {0}", state.blend_src);
  if (!blend_factor(state.blend_dst, &f)) return fmt::format("blend destination factor {0}", state.blend_dst);
  if (!blend_op(state.blend_op, &o)) return fmt::format("blend operation {0}", state.blend_op);
  if (!stencil_op(state.stencil_fail_op, &so)) return fmt::format("stencil fail operation {0}", state.stencil_fail_op);
  if (!stencil_op(state.stencil_depth_fail_op, &so)) {
    return fmt::format("stencil depth-fail operation {0}", state.stencil_depth_fail_op);
  }
  if (!stencil_op(state.stencil_pass_op, &so)) return fmt::format("stencil pass operation {0}", state.stencil_pass_op);
  if (!compare_op(state.stencil_compare, &c)) return fmt::format("stencil compare {0}", state.stencil_compare);
  return {};
}

// Topology baked into the pipeline. The exact topology is a dynamic state, so this one only fixes
// the class, and triangle strips or fans can be drawn with the triangle-list pipeline.
VkPrimitiveTopology variant_topology(int32_t variant) {
  switch (variant) {
    case kPsoVariantPoints: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case kPsoVariantLines: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    default: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  }
}

// Null means that the texture cannot be attached: it is missing, has id 0, has no GPU record, or
// its record has no image.
const TextureGpuRecord* attachment_record(const Texture* texture) {
  if (!texture || texture->id == 0) {
    return nullptr;
  }
  const TextureGpuRecord* record = texture_record_find(texture->id);
  return record && record->image != VK_NULL_HANDLE ? record : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Attachments and key

PsoAttachments pso_attachments_from_framebuffer(const GFXAPI::Framebuffer* fb) {
  // Packs the bound colour slots in order and leaves out slot numbers outside the framebuffer, so
  // the attachment index can differ from the slot number: with slots 0, -1 and 2 bound, slot 2
  // becomes colour 1. At most six are read, and a null framebuffer gives an empty set.
  PsoAttachments a;
  if (!fb) {
    return a;
  }
  for (int32_t i = 0; i < fb->bound_colour_count && i < 6; ++i) {
    const int32_t slot = fb->bound_colour_slots[i];
    if (slot >= 0 && slot < kFramebufferSlotCount) {
      a.colour[a.colour_count++] = fb->slots[slot].texture;
    }
  }
  // depth_slot and stencil_slot feed the key, while depth_attachment is what
  // graphics_pipeline_create takes the formats from.
  a.depth_slot = fb->slots[kFramebufferSlotDepth].texture;
  a.stencil_slot = fb->slots[kFramebufferSlotStencil].texture;
  a.depth_attachment = fb_depth_attachment(fb);
  return a;
}

// FNV-1: multiplies before the XOR, unlike FNV-1a, and with zero-extended bytes. The hash passed
// in is the starting value, so calls can be chained as KeyBuilder::u64 does; size 0 returns it
// unchanged.
uint64_t fnv1_64(const void* data, std::size_t size, uint64_t hash) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash *= kFnv1Prime;
    hash ^= p[i];
  }
  return hash;
}

// A compute key holds the stage ids alone; a graphics key adds the render state and the attachment
// types. Textures enter by kind and image type rather than by id or size, so framebuffers of the
// same types share a record. The kind of pipeline is not in the key, which is why the getters
// check record->kind.
PsoKey pso_key_build(const Program& program, int32_t kind, const RenderState* state, const PsoAttachments* attachments) {
  KeyBuilder b;
  for (const Shader* shader : key_stages(program)) {
    b.id32(shader->id);
  }
  if (kind == kPsoKindGraphics) {
    const RenderState& s = state ? *state : render_state_default_record();
    // All bytes of the struct enter, so two states share a pipeline only if they are equal byte
    // for byte, and a field added to RenderState becomes part of the key by itself.
    b.signed_bytes(&s, sizeof(RenderState));
    if (attachments) {
      for (uint32_t i = 0; i < attachments->colour_count; ++i) {
        const Texture* t = attachments->colour[i];
        // A missing texture still adds two zeros, so later attachments keep their place in the
        // key.
        b.i32(t ? t->kind : 0);
        b.i32(t ? t->image_type : 0);
      }
      if (attachments->depth_slot) {
        b.i32(attachments->depth_slot->image_type);
      }
      if (attachments->stencil_slot) {
        b.i32(attachments->stencil_slot->image_type);
      }
    }
  }
  return b.key;
}

// Gives the hash alone, which is what pso_cache_find takes. A null framebuffer counts as no
// attachments, and a null state as the default one.
uint64_t pso_key_hash(const Program& program, int32_t kind, const RenderState* state, const GFXAPI::Framebuffer* fb) {
  const PsoAttachments attachments = pso_attachments_from_framebuffer(fb);
  return pso_key_build(program, kind, state, &attachments).hash;
}

// ---------------------------------------------------------------------------------
// Cache

void pso_record_init(PsoRecord& record) { record = PsoRecord{}; }

// Clears host-side data only. The pipelines have to be destroyed by the caller before this, and
// the layouts belong to the shared LayoutEntry.
void pso_record_destroy(PsoRecord& record) {
  record.set_layouts.clear();
  record.highest_binding.clear();
  record.bindings_by_name.clear();
  record.reflected_names.clear();
  record.colour_attachment_infos.clear();
  record.key_bytes.clear();
}

// The address is stable for the life of the process, since pso_cache_shutdown assigns into the
// state rather than replacing it.
PsoRecord* pso_empty_record() { return &state().empty_record; }

std::size_t pso_cache_size() { return state().record_count; }

// Looks up by hash alone, so when two keys share it the record inserted first is returned;
// pso_get_compute and pso_get_graphics compare the whole key.
PsoRecord* pso_cache_find(uint64_t key) {
  forget_earlier_generation();
  PipelineState& s = state();
  auto it = s.records.find(key);
  return it == s.records.end() || it->second.empty() ? nullptr : it->second.front().get();
}

// Finds or builds the layout entry of the program's stages and copies its handles and tables into
// the record. The handles stay owned by the entry. Records that differ only in render state or
// attachments share one entry, whose debug names carry the key of the record that came first.
bool vk_build_pipeline_layout(PsoRecord& record, const Program& program) {
  PipelineState& s = state();
  if (GFXAPI::GetDeviceContext().vk_device() == VK_NULL_HANDLE) {
    LOG_ERROR("No GPU device: no pipeline layout for <%s>", program_name(program));
    record.layout_failed = 1;
    return false;
  }
  install_shutdown_hook();
  const std::string stages = stage_key_bytes(program);
  auto it = s.layouts.find(stages);
  if (it == s.layouts.end()) {
    it = s.layouts.emplace(stages, build_layout_entry(program, record.key)).first;
  }
  const LayoutEntry& entry = *it->second;
  if (entry.failed) {
    record.layout_failed = 1;
    return false;
  }
  record.pipeline_layout = entry.pipeline_layout;
  record.set_layouts = entry.set_layouts;
  record.highest_binding = entry.highest_binding;
  record.bindings_by_name = entry.bindings_by_name;
  record.reflected_names = entry.reflected_names;
  return true;
}

// Makes the pipeline on the first request and gives the same record afterwards. Null means refused
// or failed. A failed record stays in the cache with its flag set, so the build is not repeated on
// each request.
PsoRecord* pso_get_compute(Program* program) {
  forget_earlier_generation();
  if (refuse_program(program, kPsoKindCompute)) {
    return nullptr;
  }
  const PsoKey key = pso_key_build(*program, kPsoKindCompute, nullptr, nullptr);
  PsoRecord* record = cache_lookup(key);
  if (!record) {
    LOG_INFO("Creating new COMP Pipeline for hash %llx. Cache size: %d From:<%s>",
             static_cast<unsigned long long>(key.hash), static_cast<int>(pso_cache_size()), program->name.c_str());
    record = cache_insert(key, *program, kPsoKindCompute, std::string());
    if (vk_build_pipeline_layout(*record, *program)) {
      std::vector<VkPipelineShaderStageCreateInfo> stages = pipeline_stages_build(*program);
      // pipeline_stages_build returns an empty list when the module could not be made;
      // compute_pipeline then stays null and the check below marks the record as failed.
      if (stages.size() == 1) {
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = stages[0];
        info.layout = record->pipeline_layout;
        DeviceContext& ctx = GFXAPI::GetDeviceContext();
        if (VK_CHECK_RESULT(vkCreateComputePipelines(ctx.vk_device(), ctx.pipeline_cache, 1, &info, nullptr,
                                                      &record->compute_pipeline))) {
          grdSetDebugName(VK_OBJECT_TYPE_PIPELINE, record->compute_pipeline,
                          fmt::format("PSO {0:x} {1}", record->key, program->name));
        } else {
          record->compute_pipeline = VK_NULL_HANDLE;
          LOG_ERROR("Program <%s>: compute pipeline not created", program->name.c_str());
        }
      }
      if (record->compute_pipeline == VK_NULL_HANDLE) {
        record->compute_failed = 1;
      }
    }
  }
  if (record->kind != kPsoKindCompute) {
    LOG_ERROR("Pipeline %llx of <%s> was made for graphics, not compute", static_cast<unsigned long long>(key.hash),
              program->name.c_str());
    return nullptr;
  }
  return record->layout_failed || record->compute_failed ? nullptr : record;
}

// Delivers a record with its layout only; the pipelines are made by graphics_pipeline_create when
// a topology class is first needed. The name is kept from the first request, so later callers with
// the same key get a record under that name.
PsoRecord* pso_get_graphics(Program* program, const GFXAPI::Framebuffer* fb, const RenderState& render_state,
                            const std::string& name) {
  forget_earlier_generation();
  if (refuse_program(program, kPsoKindGraphics)) {
    return nullptr;
  }
  // The key is read from the framebuffer's current bindings; after a change these may no longer
  // match what was made current, so no record is made for it.
  if (fb && fb->dirty) {
    LOG_ERROR("Framebuffer <%s> changed since it was made current: no pipeline for <%s>", fb->name.c_str(),
              program->name.c_str());
    return nullptr;
  }
  const PsoAttachments attachments = pso_attachments_from_framebuffer(fb);
  const PsoKey key = pso_key_build(*program, kPsoKindGraphics, &render_state, &attachments);
  PsoRecord* record = cache_lookup(key);
  if (!record) {
    LOG_INFO("Creating new GFX Pipeline for hash %llx. Cache size: %d", static_cast<unsigned long long>(key.hash),
             static_cast<int>(pso_cache_size()));
    record = cache_insert(key, *program, kPsoKindGraphics, name);
    vk_build_pipeline_layout(*record, *program);
  }
  if (record->kind != kPsoKindGraphics) {
    LOG_ERROR("Pipeline %llx of <%s> was made for compute, not graphics", static_cast<unsigned long long>(key.hash),
              program->name.c_str());
    return nullptr;
  }
  return record->layout_failed ? nullptr : record;
}

// ---------------------------------------------------------------------------------
// Pipelines

int32_t pso_variant_for_topology(int32_t topology) {
  // 0 to 2 share the triangle pipeline, 3 is points and 4 is lines. Other values give -1, which
  // graphics_pipeline_create rejects in its range check.
  switch (topology) {
    case 0:
    case 1:
    case 2: return kPsoVariantTriangles;
    case 3: return kPsoVariantPoints;
    case 4: return kPsoVariantLines;
    default: return -1;
  }
}

// Read once per device handle and kept; without a device the result is all defaults. The reference
// points into the shared state, so a later call for another device changes what it shows.
const PsoDeviceCaps& pso_device_caps() {
  PipelineState& s = state();
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkDevice device = ctx.vk_device();
  if (s.caps_device == device) {
    return s.caps;
  }
  s.caps = PsoDeviceCaps{};
  s.caps_device = device;
  if (device == VK_NULL_HANDLE || !ctx.device) {
    return s.caps;
  }
  const VulkanDevice& dev = *ctx.device;
  // The device set-up enables every one of these features the device offers, when
  // their extension is enabled; ask the device what it offers.
  VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
  VkPhysicalDeviceDepthClipControlFeaturesEXT clip{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
  const bool has_eds3 = has_extension(dev, VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
  const bool has_clip = has_extension(dev, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  // Each struct is put in front of the chain, so with both extensions the order is features, clip,
  // eds3. A struct left out keeps its zeros, and the capability then reads as absent.
  void* chain = nullptr;
  if (has_eds3) {
    eds3.pNext = chain;
    chain = &eds3;
  }
  if (has_clip) {
    clip.pNext = chain;
    chain = &clip;
  }
  features.pNext = chain;
  vkGetPhysicalDeviceFeatures2(dev.physical_device, &features);
  // The command pointer is tested too, because declaring the polygon mode dynamic obliges the
  // recorder to set it through that command before drawing.
  s.caps.polygon_mode_dynamic =
      has_eds3 && eds3.extendedDynamicState3PolygonMode == VK_TRUE && ctx.cmd_set_polygon_mode != nullptr;
  s.caps.depth_clip_control = has_clip && clip.depthClipControl == VK_TRUE;
  s.caps.conservative = has_extension(dev, VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME);
  s.caps.depth_clamp = dev.enabled_features.depthClamp == VK_TRUE;
  s.caps.independent_blend = dev.enabled_features.independentBlend == VK_TRUE;
  s.caps.shading_rate = ctx.fragment_shading_rate_supported != 0;
  return s.caps;
}

// Makes the pipeline of one topology class, at most once: an existing one returns true at once,
// and an earlier failure returns false without another log line. The state and attachments have to
// be those the record's key was built from, because they are not compared here.
bool graphics_pipeline_create(PsoRecord& record, int32_t variant, const Program& program,
                              const RenderState& render_state, const PsoAttachments& attachments) {
  if (variant < 0 || variant >= kPsoVariantCount) {
    LOG_ERROR("Pipeline %llx: no topology class %d", static_cast<unsigned long long>(record.key), variant);
    return false;
  }
  if (record.graphics_pipelines[variant] != VK_NULL_HANDLE) {
    return true;
  }
  if (record.variant_failed[variant] || record.layout_failed || record.pipeline_layout == VK_NULL_HANDLE) {
    return false;
  }
  auto fail = [&](const std::string& why) {
    // Remembered per variant, so a failure for lines does not block triangles in the same record.
    record.variant_failed[variant] = 1;
    LOG_ERROR("Program <%s>: no graphics pipeline %llx (variant %d): %s", program.name.c_str(),
              static_cast<unsigned long long>(record.key), variant, why.c_str());
    return false;
  };
  if (record.kind != kPsoKindGraphics) {
    return fail("the record was made for compute");
  }
  if (const std::string problem = state_problem(render_state); !problem.empty()) {
    return fail(fmt::format("render state {0} is outside its table", problem));
  }
  const PsoDeviceCaps& caps = pso_device_caps();
  DeviceContext& ctx = GFXAPI::GetDeviceContext();

  // Attachments: formats are the images' real formats.
  std::vector<VkFormat> colour_formats;
  std::vector<VkPipelineColorBlendAttachmentState> blends;
  // Replaced by the conversions below, which cannot fail after state_problem has passed.
  VkBlendFactor src_factor = VK_BLEND_FACTOR_ONE;
  VkBlendFactor dst_factor = VK_BLEND_FACTOR_ONE;
  VkBlendOp op = VK_BLEND_OP_ADD;
  blend_factor(render_state.blend_src, &src_factor);
  blend_factor(render_state.blend_dst, &dst_factor);
  blend_op(render_state.blend_op, &op);
  for (uint32_t i = 0; i < attachments.colour_count; ++i) {
    const Texture* texture = attachments.colour[i];
    const TextureGpuRecord* tex = attachment_record(texture);
    if (!tex) {
      return fail(fmt::format("colour attachment {0} has no image", i));
    }
    if (!(tex->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
      return fail(fmt::format("texture <{0}> cannot be a colour attachment", tex->name));
    }
    colour_formats.push_back(tex->format);
    VkPipelineColorBlendAttachmentState blend{};
    // With colour writes off the attachment stays in the pipeline with an empty mask, so the
    // attachment count still matches the framebuffer.
    blend.colorWriteMask = render_state.colour_write ? (VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                                        VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT)
                                                     : 0;
    // Vulkan does not allow blending into integer formats, so for those the blend settings are
    // ignored without a note.
    bool blending = render_state.blend_op != kBlendOff && !GFXAPI::imgIsImageTypeInteger(texture->image_type);
    if (blending) {
      VkFormatProperties props{};
      vkGetPhysicalDeviceFormatProperties(ctx.physical_device, tex->format, &props);
      if (!(props.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT)) {
        report_once(fmt::format("noblend {0}", static_cast<int>(tex->format)),
                    fmt::format("The device cannot blend into format {0}: drawn without blending",
                                static_cast<int>(tex->format)),
                    false);
        blending = false;
      }
    }
    if (blending) {
      blend.blendEnable = VK_TRUE;
      blend.srcColorBlendFactor = src_factor;
      blend.dstColorBlendFactor = dst_factor;
      blend.colorBlendOp = op;
      blend.srcAlphaBlendFactor = src_factor;
      blend.dstAlphaBlendFactor = dst_factor;
      blend.alphaBlendOp = op;
    }
    blends.push_back(blend);
  }
  if (!caps.independent_blend && blends.size() > 1) {
    bool differ = false;
    for (const auto& b : blends) {
      differ |= std::memcmp(&b, &blends[0], sizeof(b)) != 0;
    }
    if (differ) {
      report_once("independent blend", "The device has no independent blending: attachments drawn without blending",
                  false);
      for (auto& b : blends) {
        b.blendEnable = VK_FALSE;
      }
    }
  }
  VkFormat depth_format = VK_FORMAT_UNDEFINED;
  VkFormat stencil_format = VK_FORMAT_UNDEFINED;
  if (attachments.depth_attachment) {
    const TextureGpuRecord* tex = attachment_record(attachments.depth_attachment);
    if (!tex) {
      return fail("the depth attachment has no image");
    }
    if (!(tex->usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
      return fail(fmt::format("texture <{0}> cannot be a depth attachment", tex->name));
    }
    depth_format = tex->format;
    // Only this combined format names a stencil attachment; with any other depth format the
    // stencil format stays undefined.
    if (tex->format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
      stencil_format = tex->format;
    }
  }

  std::vector<VkPipelineShaderStageCreateInfo> stages = pipeline_stages_build(program);
  if (stages.empty() || (stages.size() == 1 && stages[0].stage == VK_SHADER_STAGE_COMPUTE_BIT)) {
    return fail("the program has no vertex and fragment stages to build");
  }

  // Left without bindings or attributes: vertex shaders have to fetch their data through
  // descriptors, using built-ins such as the vertex index.
  VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo input_assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  input_assembly.topology = variant_topology(variant);
  input_assembly.primitiveRestartEnable = VK_FALSE;

  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Counts only; the rectangles are dynamic and come from the command buffer.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineViewportDepthClipControlCreateInfoEXT clip{
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
  const bool minus_one_to_one = render_state.depth_range == 1;
  if (minus_one_to_one) {
    if (caps.depth_clip_control) {
      clip.negativeOneToOne = VK_TRUE;
      // clip, like the other chained structs, is a local that has to live until
      // vkCreateGraphicsPipelines returns, which is why it is declared outside the branch.
      viewport.pNext = &clip;
    } else {
      report_once("depth clip control",
                  "The device has no depth clip control: depth range -1..1 is drawn with the 0..1 range", false);
    }
  }

  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  cull_mode(render_state.cull_mode, &raster.cullMode);
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  if (render_state.depth_clamp) {
    if (caps.depth_clamp) {
      raster.depthClampEnable = VK_TRUE;
    } else {
      report_once("depth clamp", "The device has no depth clamp: drawn without it", false);
    }
  }
  VkPipelineRasterizationConservativeStateCreateInfoEXT conservative{
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_CONSERVATIVE_STATE_CREATE_INFO_EXT};
  if (render_state.conservative) {
    if (caps.conservative) {
      conservative.conservativeRasterizationMode = VK_CONSERVATIVE_RASTERIZATION_MODE_OVERESTIMATE_EXT;
      conservative.extraPrimitiveOverestimationSize = 0.0f;
      raster.pNext = &conservative;
    } else {
      report_once("conservative", "The device has no conservative rasterization: plain rasterization is used", false);
    }
  }

  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // One sample, so the attachments have to be single-sampled images.
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth.depthTestEnable = render_state.depth_test ? VK_TRUE : VK_FALSE;
  depth.depthWriteEnable = render_state.depth_write ? VK_TRUE : VK_FALSE;
  compare_op(render_state.depth_compare, &depth.depthCompareOp);
  depth.depthBoundsTestEnable = VK_FALSE;
  // Stencil values are filled in when either field is set, but the test runs only with
  // stencil_test. One mask serves for comparing and writing, and both faces get the same settings.
  if (render_state.stencil_test || render_state.stencil_state) {
    depth.stencilTestEnable = render_state.stencil_test ? VK_TRUE : VK_FALSE;
    VkStencilOpState face{};
    stencil_op(render_state.stencil_fail_op, &face.failOp);
    stencil_op(render_state.stencil_pass_op, &face.passOp);
    stencil_op(render_state.stencil_depth_fail_op, &face.depthFailOp);
    compare_op(render_state.stencil_compare, &face.compareOp);
    face.compareMask = render_state.stencil_mask;
    face.writeMask = render_state.stencil_mask;
    face.reference = render_state.stencil_reference;
    depth.front = face;
    depth.back = face;
  }

  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.logicOpEnable = VK_FALSE;
  blend.attachmentCount = static_cast<uint32_t>(blends.size());
  blend.pAttachments = blends.data();

  // Whatever is listed here has to be set in the command buffer before a draw with this pipeline.
  // Values given above for a listed state are ignored, except that the topology still counts by
  // its class.
  std::vector<VkDynamicState> dynamic_states = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  if (caps.polygon_mode_dynamic) {
    dynamic_states.push_back(VK_DYNAMIC_STATE_POLYGON_MODE_EXT);
  } else {
    report_once("polygon mode", "The device has no dynamic polygon mode: wireframe draws are filled", false);
  }
  dynamic_states.push_back(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY);
  // Listed only for states that ask for it, so the recorder must set a shading rate for exactly
  // these pipelines.
  if (render_state.shading_rate && caps.shading_rate) {
    dynamic_states.push_back(VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR);
  }
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = static_cast<uint32_t>(dynamic_states.size());
  dynamic.pDynamicStates = dynamic_states.data();

  // Takes the place of a render pass: the formats given here must match those of the attachments
  // when rendering begins, which is why they come from the images and not from image_type.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = static_cast<uint32_t>(colour_formats.size());
  rendering.pColorAttachmentFormats = colour_formats.data();
  rendering.depthAttachmentFormat = depth_format;
  rendering.stencilAttachmentFormat = stencil_format;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  info.stageCount = static_cast<uint32_t>(stages.size());
  info.pStages = stages.data();
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &input_assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = record.pipeline_layout;
  info.renderPass = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkCreateGraphicsPipelines(ctx.vk_device(), ctx.pipeline_cache, 1, &info, nullptr, &pipeline))) {
    return fail("pipeline creation failed");
  }
  grdSetDebugName(VK_OBJECT_TYPE_PIPELINE, pipeline,
                  fmt::format("PSO {0:x} {1} {2}", record.key, record.name,
                              minus_one_to_one ? "Depth:MinusOneToOne" : ""));
  record.graphics_pipelines[variant] = pipeline;
  return true;
}

// Returns the stages ready for pipeline creation, or an empty list when one cannot be made.
// Modules made before a failure are not lost: they stay in the module cache.
std::vector<VkPipelineShaderStageCreateInfo> pipeline_stages_build(const Program& program) {
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  auto add = [&stages](const Shader* shader, VkShaderStageFlagBits flag) {
    VkShaderModule module = shader_module_create(*shader);
    if (module == VK_NULL_HANDLE) {
      return false;
    }
    VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage = flag;
    info.module = module;
    info.pName = "main";
    stages.push_back(info);
    return true;
  };
  if (program.compute) {
    if (!add(program.compute, VK_SHADER_STAGE_COMPUTE_BIT)) {
      return {};
    }
    return stages;
  }
  if (program.tessellation.control || program.tessellation.evaluation || !program.vertex || !program.fragment) {
    LOG_ERROR("Program <%s>: no pipeline stages (a pipeline needs a vertex and a fragment stage and no tessellation)",
              program.name.c_str());
    return {};
  }
  if (!add(program.vertex, VK_SHADER_STAGE_VERTEX_BIT)) {
    return {};
  }
  if (program.geometry && !add(program.geometry, VK_SHADER_STAGE_GEOMETRY_BIT)) {
    return {};
  }
  if (!add(program.fragment, VK_SHADER_STAGE_FRAGMENT_BIT)) {
    return {};
  }
  return stages;
}

// One module per shader id, shared by the programs that use the shader. The cache owns it, so
// callers must not destroy it. Failures are not cached, and the next call tries again.
VkShaderModule shader_module_create(const Shader& shader) {
  PipelineState& s = state();
  auto it = s.modules.find(shader.id);
  if (it != s.modules.end()) {
    return it->second;
  }
  if (shader.error || shader.output.spirv.empty()) {
    LOG_ERROR("Shader <%s> has no SPIR-V: no module", shader.path.c_str());
    return VK_NULL_HANDLE;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() == VK_NULL_HANDLE) {
    LOG_ERROR("No GPU device: no module for <%s>", shader.path.c_str());
    return VK_NULL_HANDLE;
  }
  install_shutdown_hook();
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants bytes while spirv holds 32-bit words: 300 words are 1200 bytes.
  info.codeSize = shader.output.spirv.size() * 4;
  info.pCode = shader.output.spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkCreateShaderModule(ctx.vk_device(), &info, nullptr, &module))) {
    LOG_ERROR("Shader <%s>: module not created", shader.path.c_str());
    return VK_NULL_HANDLE;
  }
  grdSetDebugName(VK_OBJECT_TYPE_SHADER_MODULE, module, fmt::format("ShaderModule:{0}", shader.path));
  s.modules.emplace(shader.id, module);
  return module;
}

std::size_t shader_module_count() { return state().modules.size(); }

// Takes one set per set number from the pool of the current frame slot, so (*sets)[i] belongs to
// set i. A record without set layouts succeeds with an empty list; on failure the list is empty
// too, so the return value has to be checked.
bool pso_descriptor_sets_allocate(const PsoRecord& record, std::vector<VkDescriptorSet>* sets) {
  if (!sets) {
    return false;
  }
  sets->clear();
  if (record.set_layouts.empty()) {
    return true;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  const DescriptorPoolRing& ring = ctx.descriptor_ring;
  if (ring.count == 0 || ring.pools[ring.current] == VK_NULL_HANDLE) {
    LOG_ERROR("No descriptor pool for frame slot %u", ring.current);
    return false;
  }
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorPool = ring.pools[ring.current];
  info.descriptorSetCount = static_cast<uint32_t>(record.set_layouts.size());
  info.pSetLayouts = record.set_layouts.data();
  sets->assign(record.set_layouts.size(), VK_NULL_HANDLE);
  const VkResult r = vkAllocateDescriptorSets(ctx.vk_device(), &info, sets->data());
  if (r != VK_SUCCESS) {
    LOG_ERROR("Descriptor sets for pipeline %llx not allocated (%s): the frame's pool is exhausted",
              static_cast<unsigned long long>(record.key), vk_result_name(r));
    sets->clear();
    return false;
  }
  for (std::size_t i = 0; i < sets->size(); ++i) {
    grdSetDebugName(VK_OBJECT_TYPE_DESCRIPTOR_SET, (*sets)[i],
                    fmt::format("Layout for PSO {0:x} Stage {1}", record.key, i));
  }
  return true;
}

// Compares plain numbers and touches no device. A count equal to a limit passes. Per-stage limits
// come first, then the totals, and the first one exceeded is described in *problem, which may be
// null.
bool pso_counts_fit(const std::vector<PsoStageCounts>& stages, uint32_t set_count,
                    const VkPhysicalDeviceLimits& limits, std::string* problem) {
  auto refuse = [problem](std::string text) {
    if (problem) *problem = std::move(text);
    return false;
  };
  if (set_count > limits.maxBoundDescriptorSets) {
    return refuse(fmt::format("{0} descriptor sets, the device binds {1}", set_count, limits.maxBoundDescriptorSets));
  }
  PsoStageCounts total;
  for (const PsoStageCounts& c : stages) {
    if (c.storage_buffers > limits.maxPerStageDescriptorStorageBuffers) {
      return refuse(fmt::format("{0} storage buffers in one stage, the device allows {1}", c.storage_buffers,
                                limits.maxPerStageDescriptorStorageBuffers));
    }
    if (c.uniform_buffers > limits.maxPerStageDescriptorUniformBuffers) {
      return refuse(fmt::format("{0} uniform buffers in one stage, the device allows {1}", c.uniform_buffers,
                                limits.maxPerStageDescriptorUniformBuffers));
    }
    // A combined image sampler counts as a sampler and as a sampled image, so the smaller limit
    // holds: with 16 samplers and 1000 images allowed, 17 are refused.
    const uint32_t sampled_limit =
        std::min(limits.maxPerStageDescriptorSamplers, limits.maxPerStageDescriptorSampledImages);
    if (c.sampled_images > sampled_limit) {
      return refuse(fmt::format("{0} sampled images in one stage, the device allows {1}", c.sampled_images,
                                sampled_limit));
    }
    if (c.storage_images > limits.maxPerStageDescriptorStorageImages) {
      return refuse(fmt::format("{0} storage images in one stage, the device allows {1}", c.storage_images,
                                limits.maxPerStageDescriptorStorageImages));
    }
    const uint32_t resources = c.storage_buffers + c.uniform_buffers + c.sampled_images + c.storage_images;
    if (resources > limits.maxPerStageResources) {
      return refuse(fmt::format("{0} resources in one stage, the device allows {1}", resources,
                                limits.maxPerStageResources));
    }
    total.storage_buffers += c.storage_buffers;
    total.uniform_buffers += c.uniform_buffers;
    total.sampled_images += c.sampled_images;
    total.storage_images += c.storage_images;
  }
  // Each stage can fit by itself and the sum still be too large: two stages of 20 storage buffers
  // pass a per-stage limit of 30 but not a layout limit of 35.
  if (total.storage_buffers > limits.maxDescriptorSetStorageBuffers) {
    return refuse(fmt::format("{0} storage buffers in all stages, the device allows {1}", total.storage_buffers,
                              limits.maxDescriptorSetStorageBuffers));
  }
  if (total.uniform_buffers > limits.maxDescriptorSetUniformBuffers) {
    return refuse(fmt::format("{0} uniform buffers in all stages, the device allows {1}", total.uniform_buffers,
                              limits.maxDescriptorSetUniformBuffers));
  }
  const uint32_t sampled_total = std::min(limits.maxDescriptorSetSamplers, limits.maxDescriptorSetSampledImages);
  if (total.sampled_images > sampled_total) {
    return refuse(fmt::format("{0} sampled images in all stages, the device allows {1}", total.sampled_images,
                              sampled_total));
  }
  if (total.storage_images > limits.maxDescriptorSetStorageImages) {
    return refuse(fmt::format("{0} storage images in all stages, the device allows {1}", total.storage_images,
                              limits.maxDescriptorSetStorageImages));
  }
  return true;
}

// Called through the hook set in cache_insert when a program goes. Moves the objects made for its
// stages out of the lookup tables at once, so no new request finds them, and destroys them later,
// when the GPU can no longer use them. The retired program must already be out of the user counts,
// or it would keep its own objects alive.
void pso_release_stages(const Program& retired) {
  forget_earlier_generation();
  PipelineState& s = state();
  if (GFXAPI::GetDeviceContext().deletion_slot.count != 0) {
    install_shutdown_hook();  // its slot hook also frees the superseded stage records
  }
  const std::string stages = stage_key_bytes(retired);
  if (stages.empty()) {
    return;
  }
  // The shader pipeline counts the live programs of each stage combination and
  // stage id, so that a release costs the same however many programs live.
  if (program_stage_ids_users(program_stage_ids(retired)) > 0) {
    return;  // another program runs the same stages: everything stays
  }

  RetiredObjects out;
  if (auto combination = s.records_by_stages.find(stages); combination != s.records_by_stages.end()) {
    for (PsoRecord* record : combination->second) {
      // The hash leads to the bucket and the address to the record, so another record that shares
      // the hash stays.
      auto bucket = s.records.find(record->key);
      if (bucket == s.records.end()) {
        continue;
      }
      auto& list = bucket->second;
      auto r = std::find_if(list.begin(), list.end(),
                            [record](const std::unique_ptr<PsoRecord>& owned) { return owned.get() == record; });
      if (r == list.end()) {
        continue;
      }
      // Ownership moves to out first; erasing the emptied pointer then frees nothing.
      out.records.push_back(std::move(*r));
      list.erase(r);
      --s.record_count;
      if (list.empty()) {
        // An empty list left behind would be reported as a hash collision by the next
        // cache_lookup.
        s.records.erase(bucket);
      }
    }
    s.records_by_stages.erase(combination);
  }
  if (auto layout = s.layouts.find(stages); layout != s.layouts.end()) {
    out.layout = std::move(layout->second);
    s.layouts.erase(layout);
  }
  for (const Shader* shader : key_stages(retired)) {
    // Modules are shared between combinations. If one program uses stages 1 and 2 and another 1
    // and 3, retiring the first releases module 2 and keeps module 1.
    if (program_stage_id_users(shader->id) > 0) {
      continue;
    }
    if (auto module = s.modules.find(shader->id); module != s.modules.end()) {
      out.modules.push_back(module->second);
      s.modules.erase(module);
    }
  }
  if (out.records.empty() && !out.layout && out.modules.empty()) {
    return;
  }

  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.deletion_slot.count == 0 || ctx.vk_device() == VK_NULL_HANDLE) {
    // No frame slots: nothing tells when recorded work is done, so wait for it all.
    if (ctx.vk_device() != VK_NULL_HANDLE && grdWaitQueueDone("pipelines retired") != VK_SUCCESS) {
      LOG_ERROR("Retired pipelines are left to the device, which still works");
      return;
    }
    destroy_retired(ctx.vk_device(), out);
    return;
  }
  install_shutdown_hook();
  out.slot = ctx.deletion_slot.current;
  s.retired.push_back(std::move(out));
}

// Counts records, layouts and modules, not Vulkan pipelines: a record with three pipelines counts
// as one.
std::size_t pso_retired_pending() {
  std::size_t count = 0;
  for (const RetiredObjects& r : state().retired) {
    count += r.records.size() + (r.layout ? 1 : 0) + r.modules.size();
  }
  return count;
}

// Empties the whole cache after waiting for the GPU. Besides the device shutdown, a new shader
// pipeline generation leads here through forget_earlier_generation. PsoRecord pointers handed out
// earlier are invalid afterwards. If the wait fails, everything is kept, because destroying
// objects in use is not allowed.
void pso_cache_shutdown() {
  PipelineState& s = state();
  VkDevice device = GFXAPI::GetDeviceContext().vk_device();
  if (device != VK_NULL_HANDLE && grdWaitQueueDone("the pipelines' end") != VK_SUCCESS) {
    LOG_ERROR("The pipelines are left to the device, which still works");
    return;
  }
  for (RetiredObjects& retired : s.retired) {
    destroy_retired(device, retired);
  }
  s.retired.clear();
  if (device != VK_NULL_HANDLE) {
    for (auto& [hash, list] : s.records) {
      for (auto& record : list) {
        if (record->compute_pipeline != VK_NULL_HANDLE) {
          vkDestroyPipeline(device, record->compute_pipeline, nullptr);
        }
        for (VkPipeline p : record->graphics_pipelines) {
          if (p != VK_NULL_HANDLE) {
            vkDestroyPipeline(device, p, nullptr);
          }
        }
        pso_record_destroy(*record);
      }
    }
    for (auto& [stages, entry] : s.layouts) {
      destroy_layout_entry(device, *entry);
    }
    // After the layout entries, since their set_layouts can still name this handle.
    if (s.empty_set_layout != VK_NULL_HANDLE) {
      vkDestroyDescriptorSetLayout(device, s.empty_set_layout, nullptr);
    }
    for (auto& [id, module] : s.modules) {
      vkDestroyShaderModule(device, module, nullptr);
    }
  }
  // The hooks stay registered with the device context across this reset, so the flag must survive
  // it, or the next object made would register them a second time.
  const bool hook = s.shutdown_hook_installed;
  // Also clears the reported notes, the refused programs and the cached capabilities, so these are
  // logged and read afresh.
  s = PipelineState{};
  s.shutdown_hook_installed = hook;
  // Without this the next lookup would see an old generation and empty the cache again.
  s.shader_generation = shader_pipeline_generation();
}
