/*
 * Tests shader snippet chains and downstream walks on fake nodes. A chain build takes an ordered
 * list of snippets and yields a parameter block, a transform block and numbered buffer bindings,
 * or an error text once it meets a wrong kind; the blocks then go into inline define slots. A walk
 * starts at an output id and follows its consumers until it meets the wanted node types. Snippets
 * are owned by the test body while nodes point at them, and the order of the component list sets
 * the order of a walk's results.
 */
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/downstream_walk.h"
#include "engine/graph/snippet_chain.h"
#include "fake_nodes.h"
#include "system/strings.h"

namespace {

using fake::FakeNode;

// Makes a pointer to compare by address; nothing lies behind it, so it must not be dereferenced.
// The number 3 gives 0x3000, and zero would give null, which means no buffer.
GpuBuffer* fake_buffer(int n) { return reinterpret_cast<GpuBuffer*>(static_cast<uintptr_t>(0x1000 * n)); }

// The templates put the snippet's name beside the placeholder, so a built block shows order and
// numbering at once: A with the first number reads P(A:VM0) in the parameters and C(A:VM0) in the
// transform. buffer_id has no effect when with_buffer is false.
std::unique_ptr<ModifierResource> snippet(int32_t kind, const std::string& name, bool with_buffer,
                                          int buffer_id = 1) {
  auto r = std::make_unique<ModifierResource>(kind, name);
  r->params_template = ShaderText::shipped("P(" + name + ":{Name})");
  r->call_template = ShaderText::shipped("C(" + name + ":{Name})");
  r->params_buffer = with_buffer ? fake_buffer(buffer_id) : nullptr;
  return r;
}

TEST(SnippetReplaceName, Table) {
  struct Case {
    const char* text;
    const char* name;
    const char* expected;
  };
  // In the fifth row the match is the inner placeholder, and the braces left around it stay as
  // plain text.
  const Case cases[] = {
      {"vm_{Name}(p, params_{Name});", "VM3", "vm_VM3(p, params_VM3);"},
      {"no placeholder", "VM0", "no placeholder"},
      {"{Name}", "", ""},
      {"{Name}{Name}", "{Name}", "{Name}{Name}"},  // the search resumes after each inserted name
      {"{Nam{Name}e}", "X", "{NamXe}"},
      {"", "VM1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snippet_replace_name(c.text, c.name), c.expected) << c.text;
  }
  EXPECT_EQ(snippet_name(12), "VM12");
}

class SnippetChainTest : public fake::GraphFixture {};

// A snippet without a buffer gets an empty name and uses up no number, so G reads P(G:) and B
// after it is VM2. The reset line goes in front of a factor that follows a vertex modifier: before
// F and H, but not before G, since F came in between. The null entry is skipped.
TEST_F(SnippetChainTest, VertexChainNumbersOnlySnippetsWithBuffers) {
  const auto a_owner = snippet(ResourceType::VertexModifier, "A", true, 1);
  const ModifierResource& a = *a_owner;
  const auto f_owner = snippet(ResourceType::ModifierFactor, "F", true, 2);
  const ModifierResource& f = *f_owner;
  const auto g_owner = snippet(ResourceType::ModifierFactor, "G", false);
  const ModifierResource& g = *g_owner;
  const auto b_owner = snippet(ResourceType::VertexModifier, "B", true, 3);
  const ModifierResource& b = *b_owner;
  const auto h_owner = snippet(ResourceType::ModifierFactor, "H", true, 4);
  const ModifierResource& h = *h_owner;
  ModifierChain chain;
  chain.consumer_flag = true;
  chain.consumer_text = "mine";
  chain.build_error = true;  // cleared by the build
  ASSERT_TRUE(vertex_modifier_chain_build({&a, &f, nullptr, &g, &b, &h}, 0, &chain));
  const std::string reset(kModifierFactorResetLine);
  EXPECT_EQ(reset, "\n\n\tmodifier_factor.position = vtx_input.pos.xyz;\n\n");
  EXPECT_EQ(chain.params_block, "P(A:VM0)P(F:VM1)P(G:)P(B:VM2)P(H:VM3)");
  EXPECT_EQ(chain.transform_block, "C(A:VM0)" + reset + "C(F:VM1)C(G:)C(B:VM2)" + reset + "C(H:VM3)");
  // Five snippets give four bindings, as G has no buffer. Buffer ids were given out in chain
  // order, so binding i holds buffer i + 1.
  ASSERT_EQ(chain.bindings.size(), 4u);
  const char* names[] = {"VM0", "VM1", "VM2", "VM3"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(chain.bindings[i].name, names[i]);
    EXPECT_EQ(chain.bindings[i].buffer, fake_buffer(i + 1));
  }
  EXPECT_FALSE(chain.build_error);
  EXPECT_TRUE(chain.build_error_text.empty());
  // The consumer's fields share the struct with the build results but belong to the caller, so a
  // build leaves them alone.
  EXPECT_TRUE(chain.consumer_flag);
  EXPECT_EQ(chain.consumer_text, "mine");

  // The first index comes from the caller.
  ASSERT_TRUE(vertex_modifier_chain_build({&f, &g, &a}, 5, &chain));
  // The chain object is reused, so a build has to drop the earlier blocks instead of appending to
  // them. Counting from 5, F takes VM5, G takes none and A takes VM6.
  EXPECT_EQ(chain.params_block, "P(F:VM5)P(G:)P(A:VM6)");
  EXPECT_EQ(chain.transform_block, "C(F:VM5)C(G:)C(A:VM6)");  // no vertex modifier before F
}

// One row: which builder runs, whether the refused record has a publisher, and how the builder
// learns of it. Without a publisher the text quotes the record's name alone.
struct WrongKindCase {
  bool vertex_chain;
  bool published;
  bool handed;  // the publishers handed in, as the consumers do, instead of found by a walk
  const char* expected;
};

TEST_F(SnippetChainTest, WrongKindStopsTheChainAndNamesThePublisher) {
  // The handed rows come last, which leaves the emitter's record null when the loop ends, before
  // the snippets are destroyed.
  const WrongKindCase cases[] = {
      {true, true, false, "Resource <emitter> : <particles/out> in not an VertexModifier or ModifierFactor resource"},
      {true, false, false, "Resource <particles/out> in not an VertexModifier or ModifierFactor resource"},
      {false, true, false, "Resource <emitter> : <particles/out> in not a ModifierFactor resource"},
      {false, false, false, "Resource <particles/out> in not a ModifierFactor resource"},
      {true, true, true, "Resource <emitter> : <particles/out> in not an VertexModifier or ModifierFactor resource"},
      {false, true, true, "Resource <emitter> : <particles/out> in not a ModifierFactor resource"},
      {false, false, true, "Resource <particles/out> in not a ModifierFactor resource"},
  };
  FakeNode* emitter = make(fake::kValueRow, "emitter");
  const auto first_vm_owner = snippet(ResourceType::VertexModifier, "V", true);
  const ModifierResource& first_vm = *first_vm_owner;
  const auto first_factor_owner = snippet(ResourceType::ModifierFactor, "F", true);
  const ModifierResource& first_factor = *first_factor_owner;
  const auto particles_owner = snippet(ResourceType::ParticleModifier, "particles/out", true);
  const ModifierResource& particles = *particles_owner;
  // A valid factor behind the wrong one: if the build skipped the bad entry and went on, this one
  // would show up in the parameters and bindings.
  const auto after_owner = snippet(ResourceType::ModifierFactor, "late", true);
  const ModifierResource& after = *after_owner;
  for (const WrongKindCase& c : cases) {
    // A handed publisher is taken as it is: the emitter's output does not hold the
    // record then, so a walk would find none.
    emitter->out->record = c.published && !c.handed ? const_cast<ModifierResource*>(&particles) : nullptr;
    std::vector<const EngineComponent*> publishers;
    // The list runs parallel to the resources, so index 1 speaks for the wrong one. Left empty, it
    // makes the builder look for the publisher itself.
    if (c.handed) publishers = {nullptr, c.published ? emitter : nullptr, nullptr};
    ModifierChain chain;
    const ModifierResource* first = c.vertex_chain ? &first_vm : &first_factor;
    const bool ok = c.vertex_chain ? vertex_modifier_chain_build({first, &particles, &after}, 0, &chain, publishers)
                                   : modifier_factor_chain_build({first, &particles, &after}, 0, &chain, publishers);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(chain.build_error);
    EXPECT_EQ(chain.build_error_text, c.expected);
    // What came before stays; nothing after it is appended.
    EXPECT_EQ(chain.params_block, c.vertex_chain ? "P(V:VM0)" : "P(F:VM0)");
    EXPECT_EQ(chain.bindings.size(), 1u);
  }
  // A vertex modifier is a wrong kind for a factor chain.
  ModifierChain chain;
  EXPECT_FALSE(modifier_factor_chain_build({&first_vm}, 0, &chain));
  EXPECT_EQ(chain.build_error_text, "Resource <V> in not a ModifierFactor resource");
}

// The names a refusal quotes are cut as messages cut them, whatever their length:
// a chain whose publisher and record carry 20,000,000 characters each says so in
// a short text.
TEST_F(SnippetChainTest, AWrongKindQuotesLongNamesCut) {
  const std::string publisher_name(20'000'000, 'p');
  const std::string record_name(20'000'000, 'r');
  FakeNode* publisher = make(fake::kValueRow, publisher_name);
  const auto wrong_owner = snippet(ResourceType::VertexModifier, record_name, true);
  publisher->out->record = wrong_owner.get();
  for (bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed" : "found by a walk");
    ModifierChain chain;
    const std::vector<const EngineComponent*> publishers = {publisher};
    EXPECT_FALSE(modifier_factor_chain_build(
        {wrong_owner.get()}, 0, &chain,
        handed ? std::span<const EngineComponent* const>(publishers) : std::span<const EngineComponent* const>()));
    // The expected text uses the same cutting function, so this shows that both names pass through
    // it; the size limit below shows that it does shorten them, from 40,000,000 characters to
    // under 1024 with the fixed words.
    EXPECT_EQ(chain.build_error_text, "Resource <" + text_shown(publisher_name) + "> : <" + text_shown(record_name) +
                                          "> in not a ModifierFactor resource");
    EXPECT_LT(chain.build_error_text.size(), 1024u);
  }
  // The record's owner is destroyed at the end of this body, before the fixture's TearDown, so the
  // node must not keep pointing at it.
  publisher->out->record = nullptr;
}

// The failures of several chains, one a line, in order; empty when none failed.
TEST_F(SnippetChainTest, TheFailureOfSeveralChainsIsOneLineEach) {
  // Neither the good chain nor the null entry leaves an empty line, and no newline follows the
  // last failure.
  ModifierChain good, first, second;
  first.build_error = true;
  first.build_error_text = "first";
  second.build_error = true;
  second.build_error_text = "second";
  EXPECT_EQ(modifier_chains_failure({&good, &first, nullptr, &second}), "first\nsecond");
  EXPECT_EQ(modifier_chains_failure({&good}), "");
}

TEST_F(SnippetChainTest, BlocksGoIntoInlineSlots) {
  const auto a_owner = snippet(ResourceType::VertexModifier, "A", true);
  const ModifierResource& a = *a_owner;
  ModifierChain chain;
  ASSERT_TRUE(vertex_modifier_chain_build({&a}, 0, &chain));
  DefineMap defines{{"OTHER", "1"}};
  EXPECT_TRUE(modifier_chain_write_slots(chain, "INLINE_VM_PARAMS", "INLINE_VM_TRANSFORM", &defines));
  EXPECT_EQ(defines["INLINE_VM_PARAMS"], "P(A:VM0)");
  EXPECT_EQ(defines["INLINE_VM_TRANSFORM"], "C(A:VM0)");
  EXPECT_EQ(defines["OTHER"], "1");
  DefineMap untouched;
  // The second name is a valid slot, yet nothing is written for it: both names have to pass before
  // the map is touched.
  EXPECT_FALSE(modifier_chain_write_slots(chain, "VM_PARAMS", "INLINE_VM_TRANSFORM", &untouched));
  EXPECT_TRUE(untouched.empty());
  EXPECT_NE(log_text().find("Define <VM_PARAMS> is not an inline slot"), std::string::npos);
}

class DownstreamWalkTest : public fake::GraphFixture {
 protected:
  // Appends to the fixture's component list, so creation order is the order in which the tests
  // expect results.
  FakeNode* node(int32_t type, const std::string& n) {
    auto* c = new FakeNode(type, n, false, false);
    components().push_back(c);
    return c;
  }
  // A failed assertion leaves only this helper; the test body runs on with the failure recorded.
  void connect(FakeNode* from, FakeNode* to, const char* pin = "in") { ASSERT_TRUE(to->ConnectInput(pin, from->out->id)); }
};

// The instancer is no renderer type, so the walk passes through it to the meshes. Element 3
// differs between the two matrices, which lets the results be told apart and their order checked.
TEST_F(DownstreamWalkTest, RenderersThroughAnInstancingNode) {
  FakeNode* source = node(40, "source");
  FakeNode* instancer = node(44, "instancer");
  FakeNode* mesh_a = node(1, "mesh a");
  FakeNode* mesh_b = node(1, "mesh b");
  FakeNode* unrelated = node(1, "unrelated");
  connect(source, instancer);
  connect(instancer, mesh_a);
  connect(instancer, mesh_b);
  Matrix ma{}, mb{};
  ma.m[3] = 1.0f;
  mb.m[3] = 2.0f;
  const std::vector<Matrix> transforms =
      downstream_renderers_find(source->out->id, [&](EngineComponent* c) -> const Matrix* {
        return c == mesh_a ? &ma : c == mesh_b ? &mb : nullptr;
      });
  ASSERT_EQ(transforms.size(), 2u);
  EXPECT_EQ(transforms[0].m[3], 1.0f);
  EXPECT_EQ(transforms[1].m[3], 2.0f);
  // A renderer not placed in the scene this frame is skipped.
  const auto only_a = downstream_renderers_find(source->out->id, [&](EngineComponent* c) -> const Matrix* {
    return c == mesh_a ? &ma : nullptr;
  });
  EXPECT_EQ(only_a.size(), 1u);
  (void)unrelated;
}

// Results are not made unique: the two branches and the direct connection are three paths, so the
// renderer is found three times. A match ends its path, which keeps out the node behind it
// although that one also has type 50.
TEST_F(DownstreamWalkTest, TraverseStopsAtMatchesAndCountsPaths) {
  FakeNode* source = node(40, "source");
  FakeNode* left = node(44, "left");
  FakeNode* right = node(45, "right");
  FakeNode* renderer = node(50, "primitive");
  FakeNode* behind = node(50, "behind the renderer");
  component_add_input(renderer, "in2", {ResourceType::Value}, 0);
  connect(source, left);
  connect(source, right);
  connect(left, renderer);
  connect(right, renderer);
  connect(source, renderer, "in2");  // a second connection from the start output
  connect(renderer, behind);
  std::vector<EngineComponent*> found;
  EXPECT_TRUE(downstream_traverse({50}, source->out->id, &found));
  // In list order of the consumers: left -> renderer, right -> renderer, then the
  // renderer itself consumes the source output through one of its two inputs.
  EXPECT_EQ(found, (std::vector<EngineComponent*>{renderer, renderer, renderer}));
  std::vector<EngineComponent*> none;
  EXPECT_FALSE(downstream_traverse({18}, source->out->id, &none));

  // Direct consumers only: the node behind the renderer takes the renderer's output and is absent.
  // A concrete type narrows the same list, so 44 leaves just left.
  EXPECT_EQ(components_consuming_output(kNodeTypeAny, source->out->id),
            (std::vector<EngineComponent*>{left, right, renderer}));
  EXPECT_EQ(components_consuming_output(44, source->out->id), (std::vector<EngineComponent*>{left}));
  (void)behind;
}

// The edge from c back to a is cut, but c's other consumer is still followed, so a walk finds the
// renderer once. Three walks cross the same cycle to show that later ones do not repeat the
// message.
TEST_F(DownstreamWalkTest, CyclesAreReportedOnceAndCut) {
  FakeNode* a = node(40, "a");
  FakeNode* b = node(41, "b");
  FakeNode* c = node(42, "c");
  FakeNode* renderer = node(1, "renderer");
  connect(a, b);
  connect(b, c);
  connect(c, a);  // a -> b -> c -> a
  connect(c, renderer);
  for (int i = 0; i < 3; ++i) {
    std::vector<EngineComponent*> found;
    EXPECT_TRUE(downstream_traverse(kDownstreamRendererTypes, a->out->id, &found));
    EXPECT_EQ(found, (std::vector<EngineComponent*>{renderer}));
  }
  const std::string log = log_text();
  const std::string line = "leads back to component";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "reported once";
}

// At 20,000 nodes, a walk with one nested call per node could run out of stack. The renderer sits
// at the far end, so a walk that merely limits its depth fails too.
TEST_F(DownstreamWalkTest, DeepChainsDoNotExhaustTheStack) {
  std::vector<FakeNode*> chain;
  for (int i = 0; i < 20000; ++i) {
    chain.push_back(node(40, "n" + std::to_string(i)));
    if (i > 0) connect(chain[i - 1], chain[i]);
  }
  FakeNode* renderer = node(21, "trails");
  connect(chain.back(), renderer);
  std::vector<EngineComponent*> found;
  EXPECT_TRUE(downstream_traverse(kDownstreamRendererTypes, chain.front()->out->id, &found));
  EXPECT_EQ(found, (std::vector<EngineComponent*>{renderer}));
}

// The answer depends on the inputs of the components downstream, not of the one asked about: the
// consumer's own output feeds nothing and gives false even after the consumer gains the modifier
// input.
TEST_F(DownstreamWalkTest, InstanceModifierConsumers) {
  FakeNode* source = node(40, "source");
  FakeNode* consumer = node(44, "consumer");
  connect(source, consumer);
  EXPECT_FALSE(consumer_accepts_instance_modifier(source->out->id));
  component_add_input(consumer, "modifiers", {ResourceType::InstanceModifier}, 1);  // unconnected still counts
  EXPECT_TRUE(consumer_accepts_instance_modifier(source->out->id));
  EXPECT_FALSE(consumer_accepts_instance_modifier(consumer->out->id));
}

}  // namespace
