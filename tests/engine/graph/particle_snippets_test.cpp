// Stitching of particle snippets: chain names, templates, extra inline blocks and
// extra bindings with "{Name}" replaced, as a particle container puts them into
// its lifecycle program.
#include "engine/graph/particle_snippets.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"

namespace {

// Checks how an ordered list of modifier records becomes one particle chain. Each table row
// describes its snippets as plain data, which a helper turns into real records. These are stitched
// into a chain, and the chain is then read three ways: directly, as a binding map and as shader
// defines. The names VM0, VM1 and so on come from a snippet's position among the accepted records,
// and they replace "{Name}" in texts and in map keys alike. The records are passed as raw
// pointers, so each test keeps their owners alive while it uses the chain.
struct SnippetCase {
  int32_t kind = ResourceType::ParticleModifier;
  std::string call;
  std::string params;
  GpuBuffer* buffer = nullptr;
  std::map<std::string, std::string> inline_blocks;
  std::map<std::string, GpuBuffer*> extra_bindings;
};

// Only the particle modifier kind goes through the init function and takes the two maps. For
// another kind the fields are set by hand, and inline_blocks and extra_bindings of the case are
// ignored.
std::unique_ptr<ModifierResource> make(const SnippetCase& s) {
  if (s.kind == ResourceType::ParticleModifier) {
    auto r = std::make_unique<ParticleModifierResource>();
    particle_modifier_resource_init(r.get(), "snippet", ShaderText::shipped(s.call), ShaderText::shipped(s.params),
                                    s.buffer);
    for (const auto& [key, text] : s.inline_blocks) r->extra_inline_blocks[key] = ShaderText::shipped(text);
    for (const auto& [key, buffer] : s.extra_bindings) r->extra_bindings[key] = buffer_binding_whole(buffer);
    return r;
  }
  auto r = std::make_unique<ModifierResource>(s.kind, "other");
  r->call_template = ShaderText::shipped(s.call);
  r->params_template = ShaderText::shipped(s.params);
  r->params_buffer = s.buffer;
  return r;
}

TEST(ParticleSnippets, InitSetsKindElevenAndEmptiesTheMaps) {
  ParticleModifierResource r;
  // Both maps get an entry before the init, so the checks for empty maps prove that it clears a
  // record already in use.
  r.extra_inline_blocks["X"] = "y";
  GpuBuffer b;
  r.extra_bindings["B"] = buffer_binding_whole(&b);
  particle_modifier_resource_init(&r, "particlemodifierfx/N", "call", "params", &b);
  EXPECT_EQ(r.type, ResourceType::ParticleModifier);
  // The literal pins the number itself, which the comparison with the enumerator above would not
  // notice changing.
  EXPECT_EQ(r.kind(), 11);
  EXPECT_EQ(r.name, "particlemodifierfx/N");
  EXPECT_EQ(r.call_template, "call");
  EXPECT_EQ(r.params_template, "params");
  EXPECT_EQ(r.params_buffer, &b);
  EXPECT_TRUE(r.extra_inline_blocks.empty());
  EXPECT_TRUE(r.extra_bindings.empty());
  EXPECT_TRUE(r.extra_texture_bindings.empty());
}

TEST(ParticleSnippets, ChainTextsBlocksAndBindingKeysForZeroOneAndThreeSnippets) {
  // The sizes all differ, so a binding that takes its size from the wrong buffer fails.
  GpuBuffer b0, b1, b2, shared, extra0, extra2;
  b0.id = 1; b0.size = 32;
  b1.id = 2; b1.size = 48;
  b2.id = 3; b2.size = 16;
  shared.id = 4; shared.size = 64;
  extra0.id = 5; extra0.size = 128;
  extra2.id = 6; extra2.size = 256;

  struct Case {
    const char* label;
    std::vector<SnippetCase> snippets;
    std::string params_text;
    std::string transform_text;
    std::map<std::string, std::string> blocks;
    std::map<std::string, GpuBuffer*> bindings;  // every key the step binds, and to what
  };
  // In the last row the first and third snippets both write INLINE_SHARED and SharedBuffer. The
  // later one wins, giving "last VM2" and b2 in place of shared. The third has no params buffer,
  // so there is no VM2 key, yet it still takes the number 2 for its texts and for VM2Faces.
  const std::vector<Case> cases = {
      {"no snippet", {}, "", "", {}, {}},
      {"one snippet with both maps",
       {{ResourceType::ParticleModifier, "call({Name}_params, p);", "uniform {Name} { int x; } {Name}_params;", &b0,
         {{"INLINE_{Name}_EXTRA", "int {Name}_extra;"}},
         {{"{Name}Faces", &extra0}}}},
       "layout(std140) readonly buffer VM0 { int x; } VM0_params;",
       "call(VM0_params, p);",
       {{"INLINE_VM0_EXTRA", "int VM0_extra;"}},
       {{"VM0", &b0}, {"VM0Faces", &extra0}}},
      {"three snippets: a factor in the middle, a shared name, a snippet without buffer",
       {{ResourceType::ParticleModifier, "a({Name});", "pa {Name};", &b0,
         {{"INLINE_SHARED", "first {Name}"}, {"INLINE_{Name}_OWN", "own {Name}"}},
         {{"SharedBuffer", &shared}, {"{Name}Faces", &extra0}}},
        {ResourceType::ModifierFactor, "f({Name});", "pf {Name};", &b1, {}, {}},
        {ResourceType::ParticleModifier, "c({Name}{Name});", "pc {Name};", nullptr,
         {{"INLINE_SHARED", "last {Name}"}},
         {{"{Name}Faces", &extra2}, {"SharedBuffer", &b2}}}},
       "pa VM0;pf VM1;pc VM2;",
       "a(VM0);f(VM1);c(VM2VM2);",
       {{"INLINE_SHARED", "last VM2"}, {"INLINE_VM0_OWN", "own VM0"}},
       {{"VM0", &b0}, {"VM1", &b1}, {"VM0Faces", &extra0}, {"VM2Faces", &extra2}, {"SharedBuffer", &b2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::unique_ptr<ModifierResource>> owned;
    std::vector<const Resource*> records;
    for (const SnippetCase& s : c.snippets) {
      owned.push_back(make(s));
      records.push_back(owned.back().get());
    }
    const ParticleChain chain = particle_chain_stitch(records);
    EXPECT_EQ(chain.params_text, c.params_text);
    EXPECT_EQ(chain.transform_text, c.transform_text);
    std::map<std::string, ShaderText> blocks;
    for (const auto& [key, text] : c.blocks) blocks[key] = ShaderText::shipped(text);
    EXPECT_EQ(chain.inline_blocks, blocks);
    // A snippet without a params buffer still counts here: the last row expects three entries,
    // though one of its buffers is null.
    EXPECT_EQ(chain.params_buffers.size(), c.snippets.size());

    BindingMap map;
    particle_chain_bindings(chain, &map);
    // The loop below looks up only expected keys, so this count is what catches an extra one.
    EXPECT_EQ(map.size(), c.bindings.size());
    for (const auto& [key, buffer] : c.bindings) {
      auto it = map.find(key);
      ASSERT_NE(it, map.end()) << key;
      EXPECT_EQ(it->second.buffer, buffer) << key;
      EXPECT_EQ(it->second.size, buffer->size) << key;
      EXPECT_EQ(it->second.offset, 0u) << key;
    }

    DefineMap defines{{"INLINE_FROM_BEFORE", "kept"}};
    particle_chain_write_defines(chain, &defines);
    // at() throws on an absent key, so both slots must be written even for the empty chain, where
    // their text is "".
    EXPECT_EQ(defines.at(kParticleParamsSlot), c.params_text);
    EXPECT_EQ(defines.at(kParticleTransformSlot), c.transform_text);
    EXPECT_EQ(defines.at("INLINE_FROM_BEFORE"), "kept") << "earlier blocks are never removed";
    for (const auto& [key, text] : c.blocks) EXPECT_EQ(defines.at(key), text);
  }
}

TEST(ParticleSnippets, NullRecordsAndOtherKindsTakeNoNumber) {
  auto vertex = make({ResourceType::VertexModifier, "v({Name});", "pv;", nullptr, {}, {}});
  auto first = make({ResourceType::ParticleModifier, "a({Name});", "", nullptr, {}, {}});
  auto second = make({ResourceType::ParticleModifier, "b({Name});", "", nullptr, {}, {}});
  // The nulls and the vertex modifier are skipped before numbering, so the record at index 4
  // becomes VM1, not VM4.
  const ParticleChain chain = particle_chain_stitch({nullptr, first.get(), vertex.get(), nullptr, second.get()});
  EXPECT_EQ(chain.transform_text, "a(VM0);b(VM1);");
  EXPECT_EQ(chain.params_text, "");
  ASSERT_EQ(chain.records.size(), 2u);
  EXPECT_EQ(chain.records[1], second.get());
  BindingMap map;
  particle_chain_bindings(chain, &map);
  EXPECT_TRUE(map.empty()) << "snippets without a params buffer get no binding of their own";
}

}  // namespace
