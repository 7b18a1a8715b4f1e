// Instance-modifier chains: the stitched texts and binding names for chains of 0, 1
// and 3 snippets, the numbering and factor-position rules, the kind errors, and on
// the software device the modifier program run over a set (group counts, the
// record read-back) with a failed rebuild leaving the previous program running.
#include "engine/renderer/instance_modifiers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

// Stitches modifier snippets into shader text blocks and named buffer bindings, then compiles them
// into a compute program and runs it over an instance set. The order is fixed: build the chain,
// rebuild the program with it, then dispatch with the same chain, whose bindings supply the
// buffers the program's text names. The text tests need no device. The dispatch tests place
// instance i at x = i, let snippets shift x, and read the result back. Errors stay in the chain,
// apart for building and for running, and a rebuild that does not succeed leaves the earlier
// program in use.
const std::string kLine(kFactorPositionLine);

// A snippet record with templates that show their name; `params` gives it a buffer.
std::unique_ptr<ModifierResource> snippet(int32_t kind, const std::string& tag, GpuBuffer* params) {
  // The tag is both the resource's name, which error messages quote, and part of its templates, so
  // an expected string shows which snippet produced which piece and in what order. A null params
  // buffer is how a test makes a snippet that takes no number.
  auto r = std::make_unique<ModifierResource>(kind, tag);
  r->call_template = ShaderText::shipped("call_" + tag + "({Name});");
  r->params_template = ShaderText::shipped("params_" + tag + "({Name});");
  r->params_buffer = params;
  return r;
}

// Derives from the plain gtest fixture: a chain build only stitches text and fills bindings with a
// buffer's address and size, so these records never have to exist on a device.
class InstanceModifierChainTest : public ::testing::Test {
 protected:
  GpuBuffer buffers_[4] = {{1, 0, 16, nullptr}, {2, 0, 32, nullptr}, {3, 0, 48, nullptr}, {4, 0, 64, nullptr}};
};

TEST_F(InstanceModifierChainTest, TextsAndBindingsForChainsOfZeroOneAndThreeSnippets) {
  auto f1 = snippet(ResourceType::ModifierFactor, "F1", &buffers_[0]);
  auto m1 = snippet(ResourceType::InstanceModifier, "M1", &buffers_[1]);
  auto f2 = snippet(ResourceType::ModifierFactor, "F2", &buffers_[2]);
  auto f3 = snippet(ResourceType::ModifierFactor, "F3", nullptr);
  auto m2 = snippet(ResourceType::InstanceModifier, "M2", nullptr);
  struct Case {
    const char* label;
    std::vector<const ModifierResource*> spawn, im;
    std::string params, pre, post;
    std::vector<std::pair<std::string, GpuBuffer*>> bindings;
  };
  // The pieces land in three blocks. Parameters from both lists go into one block, spawn calls go
  // before the spawn and the calls of the other list after it. In the row with three after a spawn
  // factor, F1 takes VM0 from the spawn list and M1 carries on with VM1, so names stay unique
  // within the one program.
  const std::vector<Case> cases = {
      {"empty", {}, {}, "", "", "", {}},
      {"one modifier", {}, {m1.get()}, "params_M1(VM0);", "", "call_M1(VM0);", {{"VM0", &buffers_[1]}}},
      {"one spawn factor", {f1.get()}, {}, "params_F1(VM0);", "call_F1(VM0);", "", {{"VM0", &buffers_[0]}}},
      // Numbering runs across both lists; F3 has no buffer, keeps "{Name}" unreplaced
      // and takes no number; one position line after the modifier.
      {"three after a spawn factor",
       {f1.get()},
       {m1.get(), f2.get(), f3.get()},
       "params_F1(VM0);params_M1(VM1);params_F2(VM2);params_F3({Name});",
       "call_F1(VM0);",
       "call_M1(VM1);" + kLine + "call_F2(VM2);call_F3({Name});",
       {{"VM0", &buffers_[0]}, {"VM1", &buffers_[1]}, {"VM2", &buffers_[2]}}},
      // A factor at the head sees no position line; two modifiers give one line.
      {"factor, two modifiers, factor",
       {},
       {f1.get(), m1.get(), m2.get(), f2.get()},
       "params_F1(VM0);params_M1(VM1);params_M2({Name});params_F2(VM2);",
       "",
       "call_F1(VM0);call_M1(VM1);call_M2({Name});" + kLine + "call_F2(VM2);",
       {{"VM0", &buffers_[0]}, {"VM1", &buffers_[1]}, {"VM2", &buffers_[2]}}},
      // Null entries are skipped and take no number.
      {"nulls",
       {nullptr},
       {nullptr, m1.get(), nullptr, f2.get()},
       "params_M1(VM0);params_F2(VM1);",
       "",
       "call_M1(VM0);" + kLine + "call_F2(VM1);",
       {{"VM0", &buffers_[1]}, {"VM1", &buffers_[2]}}},
  };
  // One chain serves every row, so a build that kept text, numbers or bindings from the previous
  // row would fail the next one.
  InstanceModifierChain chain;
  instance_modifier_chain_init(&chain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(instance_modifier_chain_build(c.spawn, c.im, &chain));
    EXPECT_EQ(chain.params_block, c.params);
    EXPECT_EQ(chain.pre_spawn_block, c.pre);
    EXPECT_EQ(chain.post_spawn_block, c.post);
    EXPECT_EQ(chain.build_error, 0);
    // Equal sizes plus a lookup of each expected name prove the maps equal, with no stray binding
    // left over.
    ASSERT_EQ(chain.bindings.size(), c.bindings.size());
    for (const auto& [name, buffer] : c.bindings) {
      ASSERT_TRUE(chain.bindings.contains(name)) << name;
      const BufferBinding& b = chain.bindings.at(name);
      EXPECT_EQ(b.kind, 1);
      EXPECT_EQ(b.buffer, buffer);
      EXPECT_EQ(b.size, buffer->size);
      EXPECT_EQ(b.offset, 0u);
    }
  }
  instance_modifier_chain_destroy(&chain);
}

// Only the keyword changes, from "uniform" to "readonly buffer". The layout qualifiers stay, so
// the CPU side can go on writing the same std140 row-major bytes.
TEST_F(InstanceModifierChainTest, ParamsUniformBlocksAreDeclaredAsStorageBlocks) {
  ModifierResource m(ResourceType::InstanceModifier, "M");
  m.params_template = "layout(std140, row_major) uniform {Name} { vec4 v; } {Name}_params;\n";
  m.call_template = "instance.m0.w += {Name}_params.v.x;\n";
  m.params_buffer = &buffers_[0];
  InstanceModifierChain chain;
  ASSERT_TRUE(instance_modifier_chain_build({}, {&m}, &chain));
  EXPECT_EQ(chain.params_block, "layout(std140, row_major) readonly buffer VM0 { vec4 v; } VM0_params;\n");
}

TEST_F(InstanceModifierChainTest, WrongKindsStopTheChainWithTheirMessages) {
  auto f1 = snippet(ResourceType::ModifierFactor, "F1", &buffers_[0]);
  auto m1 = snippet(ResourceType::InstanceModifier, "M1", &buffers_[1]);
  auto vm = snippet(ResourceType::VertexModifier, "Twist", &buffers_[2]);
  InstanceModifierChain chain;
  // An instance modifier in the spawn list empties the chain, program error included.
  chain.program_error = 1;
  chain.program_error_text = "old";
  // F1 is valid and comes before the bad entry, yet its text and binding are dropped as well. A
  // bad spawn list leaves nothing behind, unlike a bad entry in the second list, which keeps the
  // part already stitched.
  EXPECT_FALSE(instance_modifier_chain_build({f1.get(), m1.get()}, {f1.get()}, &chain));
  EXPECT_EQ(chain.build_error, 1);
  EXPECT_EQ(chain.build_error_text, "Resource <M1> in not a ModifierFactor resource");
  EXPECT_TRUE(chain.params_block.empty() && chain.pre_spawn_block.empty() && chain.post_spawn_block.empty());
  EXPECT_TRUE(chain.bindings.empty());
  // A new build also drops the error of an earlier run, so a stale message does not outlive the
  // chain it was about.
  EXPECT_EQ(chain.program_error, 0);
  EXPECT_TRUE(chain.program_error_text.empty());
  // A vertex modifier in "im" keeps what came before it.
  EXPECT_FALSE(instance_modifier_chain_build({}, {m1.get(), vm.get(), f1.get()}, &chain));
  EXPECT_EQ(chain.build_error_text, "Resource <Twist> in not an InstanceModifier or ModifierFactor resource");
  // M1 came before the bad entry and stays with its binding VM0. F1 came after it and is not
  // reached, so it adds neither text nor a binding.
  EXPECT_EQ(chain.post_spawn_block, "call_M1(VM0);");
  EXPECT_EQ(chain.bindings.size(), 1u);
  // The next good build clears the error.
  EXPECT_TRUE(instance_modifier_chain_build({}, {m1.get()}, &chain));
  EXPECT_EQ(chain.build_error, 0);
  EXPECT_TRUE(chain.build_error_text.empty());
}

TEST(InstanceSnippetNames, EmptyNameLeavesTheTemplateAndNamesAreNotReExpanded) {
  struct Case {
    std::string text, name, expected;
  };
  // Replacement is a single pass over the template. Inserted text is not scanned again, so a name
  // that itself contains the placeholder comes out once instead of expanding without end, and the
  // text around an inner placeholder stays as it was.
  const std::vector<Case> cases = {
      {"a{Name}b{Name}", "", "a{Name}b{Name}"},
      {"a{Name}b{Name}", "VM3", "aVM3bVM3"},
      {"{Name}", "x{Name}", "x{Name}"},
      {"{Nam{Name}e}", "Q", "{NamQe}"},
      {"none", "VM0", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(snippet_replace_name_instancing(c.text, c.name), c.expected) << c.text;
}

// ----- on the device

class ModifierDispatchTest : public RenderTest {
 protected:
  // Programs are built from shader files named by paths below the asset folder, so the shader
  // directories have to be copied there before a test body builds one.
  void SetUp() override {
    RenderTest::SetUp();
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instance_modifiers", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/vertex_modifiers", asset("")));
  }
  void TearDown() override {
    gputest::wait_idle();
    // A test that destroys the set itself must clear set_ or make a new set at once, since a stale
    // pointer here would be destroyed a second time.
    instance_buffers_destroy(set_);
    RenderTest::TearDown();
  }
  // A set of n instances with instance i at x = i.
  void make_set(uint32_t n) {
    // Overwrites set_ without releasing the old set, so a caller that already has one destroys it
    // first. A failed ASSERT leaves only this helper.
    set_ = instance_buffers_create(n);
    ASSERT_NE(set_, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
      float* rows = instance_transform_rows(set_, i);
      // Three rows of four floats: an identity rotation with x in the fourth float of the first
      // row. With x = i, a shift that was skipped, doubled or applied to the wrong instance shows
      // in the value.
      const float m[12] = {1, 0, 0, static_cast<float>(i), 0, 1, 0, 0, 0, 0, 1, 0};
      std::memcpy(rows, m, sizeof(m));
      *instance_hash_word(set_, i) = i;
    }
    instance_buffers_upload(set_);
    // The shader takes its limit from this record and not from the CPU count, so it has to be
    // written before a dispatch. A fresh set's last word is 0.
    instance_buffers_write_params(set_, InstanceParams{static_cast<int32_t>(n), 3, 0, static_cast<int32_t>(n)});
  }
  std::vector<float> x_of(uint32_t n) {
    // The dispatch may still be running, so the read waits for it. Instance i has its x at float
    // 12 * i + 3, for example float 15 for instance 1.
    gputest::wait_idle();
    const std::vector<float> rows = read_f32(set_->transforms, 12 * n);
    std::vector<float> x;
    for (uint32_t i = 0; i < n; ++i) x.push_back(rows[12 * i + 3]);
    return x;
  }
  InstanceBufferSet* set_ = nullptr;
};

TEST_F(ModifierDispatchTest, TheChainRunsOverCountInstancesAndTheRecordIsReadBack) {
  GpuBuffer* params = gpu_buffer_create_shadowed("ShiftParams", 16);
  ASSERT_NE(params, nullptr);
  buffers_.push_back(params);
  const float shift[4] = {100.0f, 0, 0, 0};
  gpu_buffer_write(params, 0, 16, shift);
  ModifierResource shifter(ResourceType::InstanceModifier, "Shift");
  shifter.params_template = "layout(std140) uniform {Name} { vec4 shift; } {Name}_params;\n";
  shifter.call_template = "instance.m0.w += {Name}_params.shift.x;\n";
  shifter.params_buffer = params;

  // Built first without snippets. The rebuild below puts the chain's texts into this same program
  // object, so the pointer stays valid across rebuilds.
  Program* program = program_build_compute(kProcessModifiersShaderPath, empty_define_map);
  ASSERT_NE(program, nullptr);
  InstanceModifierChain chain;
  ASSERT_TRUE(instance_modifier_chain_build({}, {&shifter}, &chain));
  ASSERT_EQ(instance_modifier_program_rebuild(chain, program), ProgramRebuild::Built);
  ASSERT_EQ(program->invalid, 0) << log_text();

  // The dispatch runs (count + 63) / 64 groups; the shader stops at the set's count.
  struct Case {
    uint32_t count;  // instances handed to the dispatch (the set holds 70)
    uint32_t shifted;
  };
  // A count of 64 gives (64 + 63) / 64 = 1 group, which covers 64 instances. A count of 65 gives 2
  // groups, or 128 invocations, so the shift reaches past 65 and ends at the set's 70. A count of
  // 0 gives no group.
  const std::vector<Case> cases = {{0, 0}, {64, 64}, {65, 70}, {70, 70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    make_set(70);
    modifier_program_dispatch(set_, program, c.count, BindingMap{}, nullptr, &chain, nullptr, "test");
    EXPECT_EQ(chain.program_error, 0) << chain.program_error_text;
    const std::vector<float> x = x_of(70);
    for (uint32_t i = 0; i < 70; ++i) {
      EXPECT_EQ(x[i], static_cast<float>(i) + (i < c.shifted ? 100.0f : 0.0f)) << i;
    }
    // The record was copied into the current frame slot's area of the host-visible
    // read-back, which the CPU takes once that slot comes round again.
    const uint32_t slot = GFXAPI::GetDeviceContext().command_ring.current % kFrameSlotCount;
    uint32_t words[4];
    // The read-back buffer holds one 16-byte record per frame slot, so the slot's area starts at
    // 16 * slot. The expected words are the set's own and do not depend on the count handed to the
    // dispatch.
    std::memcpy(words, static_cast<const uint8_t*>(gpu_buffer_record(set_->readback->id)->mapped) + 16 * slot,
                sizeof(words));
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), (std::vector<uint32_t>{70, 3, 0, 70}));
    InstanceParams seen;
    // The bytes are already visible in mapped memory, but the call refuses them until the slot has
    // come round, which takes kFrameSlotCount frames.
    EXPECT_FALSE(instance_buffers_read_back(set_, &seen)) << "not before its slot's fence";
    gputest::advance_frames(kFrameSlotCount);
    ASSERT_TRUE(instance_buffers_read_back(set_, &seen));
    EXPECT_EQ(seen.instance_count, 70);
    instance_buffers_destroy(set_);
    set_ = nullptr;
  }

  // A snippet that does not compile: the rebuild fails and the previous program
  // keeps running the old chain.
  ModifierResource broken(ResourceType::InstanceModifier, "Broken");
  broken.call_template = "instance.m0.w += no_such_thing;\n";
  // The chain build succeeds because it only joins text. The unknown identifier is found when the
  // rebuild compiles the result.
  ASSERT_TRUE(instance_modifier_chain_build({}, {&shifter, &broken}, &chain));
  EXPECT_EQ(instance_modifier_program_rebuild(chain, program), ProgramRebuild::Failed);
  EXPECT_EQ(program->invalid, 0);
  make_set(3);
  // The chain passed here is the new one, while the program still runs the old text. This works
  // because the shifter comes first in both and keeps the name VM0, so the old program finds its
  // parameters.
  modifier_program_dispatch(set_, program, 3, BindingMap{}, nullptr, &chain, nullptr, "test");
  EXPECT_EQ(chain.program_error, 0);
  EXPECT_EQ(x_of(3), (std::vector<float>{100, 101, 102}));

  // A build error dispatches nothing.
  ModifierResource wrong(ResourceType::VertexModifier, "Wrong");
  EXPECT_FALSE(instance_modifier_chain_build({}, {&wrong}, &chain));
  instance_buffers_destroy(set_);
  make_set(3);
  // The program itself is still valid. It is the build error recorded in the chain that holds the
  // dispatch back, so x stays at i.
  modifier_program_dispatch(set_, program, 3, BindingMap{}, nullptr, &chain, nullptr, "test");
  EXPECT_EQ(x_of(3), (std::vector<float>{0, 1, 2}));
}

// The count the CPU sees is the one copied back kFrameSlotCount frames before, in the
// same frame slot, after that slot's fence; it never goes back to an older copy.
TEST_F(ModifierDispatchTest, TheReadBackIsTheRecordOfTheSameSlotsEarlierFrame) {
  Program* program = program_build_compute(kProcessModifiersShaderPath, empty_define_map);
  ASSERT_NE(program, nullptr);
  InstanceModifierChain chain;
  // A chain without snippets is enough, because the test is about the copy of the record that
  // accompanies a dispatch and not about moving instances.
  ASSERT_TRUE(instance_modifier_chain_build({}, {}, &chain));
  make_set(4);
  InstanceParams seen;
  // What the CPU sees at the start of each frame (-1: nothing yet), then whether the
  // frame dispatches with that live count.
  struct Frame {
    int32_t seen;
    int32_t dispatched;  // -1: no dispatch this frame
  };
  // The table assumes a distance of three frames. The 10 written in frame 0 is seen in frame 3,
  // and the 13 of frame 3 in frame 6. Frame 7 returns to the slot of frame 4, which dispatched
  // nothing, so the answer stays 13 and does not fall back to the 11 that slot last received. The
  // 1 of frame 8 appears in frame 11.
  const std::vector<Frame> frames = {{-1, 10}, {-1, 11}, {-1, 12}, {10, 13}, {11, -1}, {12, -1},
                                     {13, -1}, {13, -1}, {13, 1},  {13, -1}, {13, -1}, {1, -1}};
  for (std::size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    // Asked before the frame's own dispatch, so the answer can only come from earlier frames. Once
    // a copy has been taken, the call goes on returning it in frames that bring nothing newer.
    const bool any = instance_buffers_read_back(set_, &seen);
    EXPECT_EQ(any ? seen.instance_count : -1, frames[f].seen);
    if (frames[f].dispatched >= 0) {
      // The last word is the live count that gets copied back. Different numbers in the first
      // frames show which frame a returned value came from.
      instance_buffers_write_params(set_, InstanceParams{4, 3, 0, frames[f].dispatched});
      modifier_program_dispatch(set_, program, 4, BindingMap{}, nullptr, &chain, nullptr, "test");
      // Within the frame the new copy is not taken, however long the CPU waits.
      gputest::wait_idle();
      EXPECT_EQ(instance_buffers_read_back(set_, &seen) ? seen.instance_count : -1, frames[f].seen);
    }
    // Moves to the next slot even when nothing was dispatched, because the distance is counted in
    // frames and not in dispatches.
    gputest::advance_frames(1);
  }
}

TEST_F(ModifierDispatchTest, TheIndirectFormTakesItsGroupCountsFromTheGpu) {
  ModifierResource shifter(ResourceType::InstanceModifier, "Shift");
  shifter.call_template = "instance.m0.w += 10.0;\n";
  Program* program = program_build_compute(kProcessModifiersShaderPath, empty_define_map);
  ASSERT_NE(program, nullptr);
  InstanceModifierChain chain;
  ASSERT_TRUE(instance_modifier_chain_build({}, {&shifter}, &chain));
  ASSERT_EQ(instance_modifier_program_rebuild(chain, program), ProgramRebuild::Built);
  struct Case {
    uint32_t groups[3];
    uint32_t shifted;  // of 100 instances
  };
  // One group covers 64 of the 100 instances, two would cover 128 but end at 100, and zero groups
  // leave the set alone although the CPU still makes the call.
  for (const Case& c : std::vector<Case>{{{1, 1, 1}, 64}, {{2, 1, 1}, 100}, {{0, 1, 1}, 0}}) {
    SCOPED_TRACE(c.groups[0]);
    make_set(100);
    // 12 bytes hold the three group counts as 32-bit words. The ring is shared, so the words are
    // written at the allocation's offset and the binding carries that offset to the dispatch.
    const BufferBinding args = indirect_ring_alloc(12);
    ASSERT_EQ(args.kind, 1);
    GpuBufferRecord* record = gpu_buffer_record(args.buffer->id);
    ASSERT_TRUE(record && record->mapped);
    std::memcpy(static_cast<uint8_t*>(record->mapped) + args.offset, c.groups, 12);
    modifier_program_dispatch_indirect(set_, program, args, BindingMap{}, nullptr, &chain, nullptr, "test");
    EXPECT_EQ(chain.program_error, 0);
    const std::vector<float> x = x_of(100);
    for (uint32_t i = 0; i < 100; ++i) {
      ASSERT_EQ(x[i], static_cast<float>(i) + (i < c.shifted ? 10.0f : 0.0f)) << i;
    }
    instance_buffers_destroy(set_);
    set_ = nullptr;
  }
  // A buffer that cannot hold indirect arguments is refused: nothing runs.
  make_set(3);
  // At 16 bytes the buffer is large enough for the three counts, so the refusal comes from its
  // being created for storage only and not from its size.
  GpuBuffer* plain = gpu_buffer_create_storage("NotIndirect", 16);
  buffers_.push_back(plain);
  modifier_program_dispatch_indirect(set_, program, buffer_binding_whole(plain), BindingMap{}, nullptr, &chain, nullptr,
                                     "test");
  EXPECT_EQ(x_of(3), (std::vector<float>{0, 1, 2}));
}

TEST_F(ModifierDispatchTest, AProgramBeyondTheDeviceLimitsIsRefusedAndTheOldOneKeepsRunning) {
  GpuBuffer* params = gpu_buffer_create_shadowed("ShiftParams", 16);
  ASSERT_NE(params, nullptr);
  buffers_.push_back(params);
  const float shift[4] = {1.0f, 0, 0, 0};
  gpu_buffer_write(params, 0, 16, shift);
  std::vector<std::unique_ptr<ModifierResource>> snippets;
  std::vector<const ModifierResource*> im;
  // One params block per snippet (chains declare them as storage blocks): more than
  // the device allows in a stage.
  const uint32_t limit = GFXAPI::GetDeviceContext().device->properties.limits.maxPerStageDescriptorStorageBuffers;
  ASSERT_LT(limit, 1000u) << "a device this generous cannot be pushed past its limit here";
  // The loop makes limit + 1 snippets. Each gets its own number and thus its own storage block,
  // even though they share one buffer, so the parameter blocks alone exceed the limit by one.
  for (uint32_t i = 0; i <= limit; ++i) {
    auto r = std::make_unique<ModifierResource>(ResourceType::InstanceModifier, "S" + std::to_string(i));
    r->params_template = "layout(std140) uniform {Name} { vec4 shift; } {Name}_params;\n";
    r->call_template = "instance.m0.w += {Name}_params.shift.x;\n";
    r->params_buffer = params;
    // The raw pointer is taken before the move. It stays valid because the move hands over
    // ownership without relocating the resource, and the owning vector outlives the chains that
    // refer to it.
    im.push_back(r.get());
    snippets.push_back(std::move(r));
  }
  Program* program = program_build_compute(kProcessModifiersShaderPath, empty_define_map);
  ASSERT_NE(program, nullptr);
  InstanceModifierChain chain;
  ASSERT_TRUE(instance_modifier_chain_build({}, {im[0], im[1]}, &chain));
  ASSERT_EQ(instance_modifier_program_rebuild(chain, program), ProgramRebuild::Built);
  // Keeps the text of the working two-snippet program, to compare after the refused rebuild.
  const std::string running = program->defines.at(kInlineModifiersPostSpawn).text();

  InstanceModifierChain big;
  // The chain build does not look at device limits, so it accepts the oversized list. The check
  // comes with the rebuild.
  ASSERT_TRUE(instance_modifier_chain_build({}, im, &big));
  std::string problem;
  // Refused means the program exceeds what the device allows, as opposed to Failed for text that
  // does not compile. The reason comes back through the optional string.
  EXPECT_EQ(instance_modifier_program_rebuild(big, program, &problem), ProgramRebuild::Refused);
  EXPECT_NE(problem.find("storage buffers"), std::string::npos) << problem;
  EXPECT_EQ(program->defines.at(kInlineModifiersPostSpawn), running) << "the previous texts are back";
  EXPECT_EQ(program->invalid, 0);
  std::string fits;
  EXPECT_TRUE(instance_program_fits_device(*program, &fits)) << fits;
  make_set(2);
  // Uses the small chain, because its bindings VM0 and VM1 match the text still in the program.
  // Instance 0 moves by 1 twice and ends at 2, instance 1 at 3.
  modifier_program_dispatch(set_, program, 2, BindingMap{}, nullptr, &chain, nullptr, "test");
  EXPECT_EQ(chain.program_error, 0) << chain.program_error_text;
  EXPECT_EQ(x_of(2), (std::vector<float>{2, 3})) << "two shifts of one";
}

TEST_F(ModifierDispatchTest, AProgramThatCannotRunIsAProgramError) {
  make_set(2);
  // A chain that was never built carries no build error, so the dispatch goes on to the program
  // and reports what it finds there.
  InstanceModifierChain chain;
  modifier_program_dispatch(set_, nullptr, 2, BindingMap{}, nullptr, &chain, nullptr, "test");
  EXPECT_EQ(chain.program_error, 1);
  EXPECT_EQ(chain.program_error_text, "Shader generated from modifiers could not be executed");

  write_asset("shaders/instance_modifiers/bad.comp",
              "#version 460\nlayout(local_size_x = 64) in;\nvoid main() { x; }\n");
  Program* bad = program_build_compute("shaders/instance_modifiers/bad.comp", empty_define_map);
  // A compile error still yields a program object, marked invalid, which is why the pointer and
  // the flag are checked separately.
  ASSERT_NE(bad, nullptr);
  ASSERT_NE(bad->invalid, 0);
  modifier_program_dispatch(set_, bad, 2, BindingMap{}, nullptr, &chain, nullptr, "test");
  EXPECT_EQ(chain.program_error, 1);
  ASSERT_FALSE(bad->compute->output.messages.empty());
  // When the compiler left messages, the first one replaces the general text, so the chain reports
  // the actual cause.
  EXPECT_EQ(chain.program_error_text, bad->compute->output.messages.front());
  // Neither attempt ran, so the instances are still where make_set put them.
  EXPECT_EQ(x_of(2), (std::vector<float>{0, 1}));
}

}  // namespace
