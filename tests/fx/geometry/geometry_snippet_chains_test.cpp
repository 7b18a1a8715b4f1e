// Snippet chains in the GPU geometry processors, which run them over a geometry's
// vertices the way the material vertex stage does:
//  - every snippet node type of the modifiers family and the separate node's three
//    snippets compile in every processor chain that takes their kind (copy/deform
//    "vm deform" and "vm copy", subdivide and dense subdivide, and the
//    evaluate-and-store pass of the subdivide export), and the processor still
//    writes its output;
//  - the custom attributes of a CPU-built source (a separated mesh's face labels
//    "VTXTweenIdx" in the custom-0 slot among them) survive every processor;
//  - the face-unwrap, face-distance, From Custom and world-position snippets move
//    the vertices of a copy/deform output as the CPU says, also one processor
//    further down, and the subdivide export stores From Custom's value;
//  - a mesh renderer drawing a copy/deform of a separated mesh still unwraps it
//    (depth against a CPU ray cast).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/api/gpu_hashmap.h"
#include "engine/renderer/deferred_lighting.h"
#include "fx/geometry/geometry_processor_env.h"
#include "fx/geometry/geometrycopydeformfx.h"
#include "fx/geometry/geometrycreateattributefx.h"
#include "fx/geometry/geometrymirrorfx.h"
#include "fx/geometry/geometryrebuildnormalsfx.h"
#include "fx/geometry/geometryseparatefx.h"
#include "fx/geometry/geometrysubdividefx.h"
#include "fx/geometry/modifier_factor_store.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/modifiers/snippet_node.h"
#include "fx/modifiers/vertexmodifiercustomfx.h"
#include "fx/scene/meshrendererfx.h"

namespace {

using geotest::near3;

// A published snippet: a snippet node's output or one of the separate node's.
struct Link {
  std::string label;
  // Decides where the link may go: the copy/deform's "vm deform" input is given both kinds, while
  // "vm copy" and the subdivide's factor input are given modifier factors only.
  int32_t kind = kSnippetKindVertexModifier;
  // The connect helpers read the pin's id without a null check, so a link must have its pin set
  // before it goes into a chain.
  OutputPin* pin = nullptr;
};

// Custom channel values of the test plane's vertex v.
int32_t custom0_of(uint32_t v) { return static_cast<int32_t>(v % 5u) + 1; }
// Always larger than custom0_of for the same vertex (vertex 7 has 3 and 23), so a processor that
// swapped the two channels would be caught. Neither channel holds a 0, so zero-filled output
// cannot pass for carried data.
int32_t custom1_of(uint32_t v) { return 3 * static_cast<int32_t>(v) + 2; }

// Fixture for the chain tests. Its helpers build CPU sources, wire snippets to processor inputs
// and pack the snippets' records. A test creates its nodes, connects a chain, generates, and then
// reads the output back from the GPU heap.
class GeometryChainsTest : public geotest::ProcessorTest {
 protected:
  void SetUp() override {
    ProcessorTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // checked here before its set-up is relied on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/commons", asset("")));
    use_curve_texture();
    graph_structure_changed();
  }

  // A plane of (n + 1)^2 vertices in the XZ plane with normals, UV0 and both
  // custom channels (custom0_of, custom1_of), published under the name.
  GeometryInformation* custom_plane(const std::string& name, int32_t n = 3) {
    const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                                 vertex_attribute_builtin(VertexSlot::Normals),
                                 vertex_attribute_builtin(VertexSlot::UV0),
                                 vertex_attribute_builtin(VertexSlot::Custom0),
                                 vertex_attribute_builtin(VertexSlot::Custom1)};
    GeometryInformation* g = mesh_create_plane(layout, 2.0f, n, false, true);
    EXPECT_NE(g, nullptr);
    if (!g) return nullptr;
    GpuBuffer* c0 = geometry_find_attribute(g, "VTXCustom0");
    GpuBuffer* c1 = geometry_find_attribute(g, "VTXCustom1");
    // ASSERT macros need a function that returns void, so this helper records the failure with
    // EXPECT and hands back null, which the callers assert on.
    EXPECT_TRUE(c0 && c0->shadow && c1 && c1->shadow);
    if (!c0 || !c0->shadow || !c1 || !c1->shadow) return nullptr;
    for (uint32_t v = 0; v < g->vertex_count; ++v) {
      const int32_t a = custom0_of(v), b = custom1_of(v);
      // The channels are written as raw 32-bit words into the CPU copies, and this has to happen
      // before publish puts the geometry under its name.
      std::memcpy(c0->shadow + 4ull * v, &a, 4);
      std::memcpy(c1->shadow + 4ull * v, &b, 4);
    }
    publish(g, name);
    return g;
  }

  // A separate node over a 3 x 3 plane (18 loose triangles, face distances 0 to 5).
  geometryseparatefx* separated(const std::string& name) {
    GeometryInformation* g = mesh_create_plane(
        {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)}, 2.0f, 3, false,
        true);
    publish(g, "plane " + name);
    auto* s = node<geometryseparatefx>("GeometrySeparate", name);
    if (!s) return nullptr;
    s->param(GeometrySeparateParam::Object)->text = "plane " + name;
    // Writing the cvar's text does not by itself tell the node. The notification makes it look up
    // the plane and build its output, which is expected to exist as soon as the call returns.
    CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
    EXPECT_NE(s->output.geometry, nullptr);
    return s;
  }
  // Reads the packed face label of one vertex from the CPU copy: the low two bits name an edge of
  // the triangle and the bits above hold the face distance, so 9 means distance 2 and edge 1. The
  // geometry must carry the label attribute and still have its CPU copy, since neither is checked.
  static uint32_t code_at(GeometryInformation* g, uint32_t v) {
    const int32_t i = geometry_attribute_index(g, kTweenIdxName);
    uint32_t code = 0;
    std::memcpy(&code, g->buffers[static_cast<std::size_t>(i)]->shadow + 4ull * v, 4);
    return code;
  }
  static void set_unwrap(geometryseparatefx* s, Cvar* cvar, float value) {
    cvar->value[0] = value;
    s->publish_snippets();
  }

  // Makes the processor read the object on the output pin.
  static void connect_source(GeometryProcessor* p, OutputPin* source) {
    input_connections_set(p->obj_input, {source->id});
    p->OnInputChanged(p->obj_input->id);
  }
  static void connect(geometrycopydeformfx* n, InputPin* pin, const std::vector<Link>& chain) {
    // The old connections are dropped first, so each call replaces the whole chain. Links are
    // appended in the given order, which is the order of the chain, and an empty list just
    // disconnects the input.
    input_connections_set(pin, {});
    for (const Link& l : chain) input_connection_append(pin, l.pin->id);
    n->OnInputChanged(pin->id);
  }
  static void connect(geometrysubdividefx* n, const std::vector<Link>& chain) {
    input_connections_set(n->factor_input, {});
    for (const Link& l : chain) input_connection_append(n->factor_input, l.pin->id);
    n->OnInputChanged(n->factor_input->id);
    n->rebuild_countdown = 1;  // no need to wait for connections to settle here
  }

  // One node of every snippet type of the modifiers family, then the separate
  // node's "vm", "mf1" and "mf2", with their records packed.
  std::vector<Link> every_snippet() {
    // Callers compare the size of this list with 33, the 30 family types plus the separate node's
    // three, so a type that could not be created and was skipped below shows up as a failure.
    std::vector<Link> links;
    for (const NodeClassEntry& e : modifiers_node_classes()) {
      SnippetNode* s = snippet(e.type_key);
      if (!s) continue;
      if (auto* custom = dynamic_cast<vertexmodifiercustomfx*>(s)) {
        // A program that reads what the chain context offers.
        custom->param(CustomParam::Program)->text =
            "\n{\n\tvtx_input.pos.xyz += mat3(cs_transforms.mat_local_to_model) * {Name}_params.param0 * "
            "modifier_factor.factor + vtx_input.normal * float(modifier_vertex_index % 2u) * "
            "{Name}_params.param1.x;\n}\n";
        // The program text was assigned directly, so the node is run through its after-loading
        // step to take the new text up before its record is packed and its snippet is compiled.
        custom->ConfigurationLoaded();
      }
      links.push_back({e.type_key, s->cls.kind, s->output});
      snippets_.push_back(s);
    }
    EXPECT_EQ(links.size(), 30u) << "snippet node types of the modifiers family";
    geometryseparatefx* sep = separated("Labels");
    if (sep) {
      // The separate node is not a SnippetNode and so is not in snippets_. Its three records are
      // published here, because update_snippets will not reach them.
      sep->publish_snippets();
      links.push_back({"Separate vm", kSnippetKindVertexModifier, sep->snippet_outputs[kSeparateVm]});
      links.push_back({"Separate mf1", kSnippetKindModifierFactor, sep->snippet_outputs[kSeparateMf1]});
      links.push_back({"Separate mf2", kSnippetKindModifierFactor, sep->snippet_outputs[kSeparateMf2]});
    }
    update_snippets();
    return links;
  }
  // Packs every snippet node's record as a frame does (request-update nodes in
  // their Geometry-pass callback).
  void update_snippets() {
    for (SnippetNode* s : snippets_) {
      RenderPassRequestList list;
      s->Process(&list, Timestep{});
      // Process only queues the work. The callbacks are called by hand with the Geometry pass,
      // since no frame is rendered here to run them.
      for (RenderPassRequest& r : list.requests) r.callback(&camera_, &r.transform, Renderer::Geometry, Timestep{});
    }
    // The GPU must have finished with the records before a test generates geometry that reads
    // them.
    gputest::wait_idle();
  }

  // Fetches one attribute of a generated output from the GPU heap. Each slot has four header words
  // starting at word 12: the first locates the data and the second must be 1, meaning one word per
  // vertex. Slot 2, for example, uses words 20 and 21. Any other layout gives an empty vector,
  // which callers catch by comparing the size with the vertex count.
  static std::vector<uint32_t> slot_words(const geotest::ReadBack& out, uint32_t slot, uint32_t count) {
    if (out.word(13 + 4 * slot) != 1u || count == 0) return {};
    return words(gpu_heap_data_buffer(), out.word(12 + 4 * slot), count);
  }

  // The nodes that update_snippets packs. Tests that make their own snippets assign this list
  // before calling it, and must do so after setting the parameters, or the records would hold the
  // old values.
  std::vector<SnippetNode*> snippets_;
};

// ----- every snippet in every chain

::testing::AssertionResult built(const Program* p, const char* what) {
  // Tells apart a program that was never made from one that failed to compile, and names the stage
  // in the message, so a failing trace points to both the snippet and the program.
  if (!p) return ::testing::AssertionFailure() << what << ": no program";
  if (p->invalid != 0 || p->reload_error != 0) return ::testing::AssertionFailure() << what << " did not build";
  return ::testing::AssertionSuccess();
}

std::vector<Link> of_kind(const std::vector<Link>& links, int32_t kind) {
  std::vector<Link> out;
  for (const Link& l : links) {
    if (l.kind == kind) out.push_back(l);
  }
  return out;
}

// Puts each snippet alone into each input that accepts its kind, so a compile error can be pinned
// on one snippet. All 33 links go through the deform chain and the factors through the copy chain
// as well.
TEST_F(GeometryChainsTest, EverySnippetCompilesInTheCopyDeformChainsAndTheOutputIsWritten) {
  GeometryInformation* g = custom_plane("plane");
  ASSERT_NE(g, nullptr);
  const std::vector<uint32_t> indices = cpu_indices(g->surfaces[0]);
  const std::vector<Link> links = every_snippet();
  ASSERT_EQ(links.size(), 33u);
  auto* n = node<geometrycopydeformfx>("GeometryCopyDeform", "Chains");
  ASSERT_NE(n, nullptr);
  set_text(n, "Object", "plane");
  // The frame's material table (Texture Displace reads it), as a scene player
  // builds it before its passes.
  deferred_material_table_build();
  struct Slot {
    const char* label;
    InputPin* pin;
    std::vector<Link> links;
  };
  const std::vector<Slot> slots = {
      {"vm deform", n->deform_input, links},
      {"vm copy", n->copy_input, of_kind(links, kSnippetKindModifierFactor)},
  };
  for (const Slot& slot : slots) {
    for (const Link& link : slot.links) {
      SCOPED_TRACE(std::string(slot.label) + ": " + link.label);
      connect(n, slot.pin, {link});
      generate(n);
      // A countdown of 0 means the rebuild for this chain has run. Without this check the program
      // tests below could pass on the programs of the previous link.
      ASSERT_EQ(n->rebuild_countdown, 0);
      EXPECT_TRUE(built(n->prepare_program, "prepare"));
      EXPECT_TRUE(built(n->render_program, "render"));
      const ModifierChain& chain = slot.pin == n->deform_input ? n->deform_chain : n->copy_chain;
      EXPECT_FALSE(chain.build_error) << chain.build_error_text;
      EXPECT_FALSE(chain.transform_block.empty());
      const geotest::ReadBack out = read_output(n->output.geometry);
      // The status is checked first, because the vertex and index data mean nothing until the heap
      // has placed the output.
      ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
      // The node makes a copy by default, so the 16 vertices of the 3 x 3 plane become 32.
      EXPECT_EQ(out.vertices, 2 * g->vertex_count);
      ASSERT_EQ(out.indices.size(), 1u);
      // Only the leading indices are compared with the source, so the list may be longer: the
      // copy's triangles follow the source's own.
      ASSERT_GE(out.indices[0].size(), indices.size());
      EXPECT_EQ(std::vector<uint32_t>(out.indices[0].begin(), out.indices[0].begin() + indices.size()), indices)
          << "the render pass wrote the source's triangles";
      // One test covers all three components, because a NaN or an infinity in any of them makes
      // the sum non-finite; even opposite infinities add up to NaN.
      for (const vec3& p : out.positions) ASSERT_TRUE(std::isfinite(p.x + p.y + p.z));
    }
    // Empties this input before the next slot is tried, so that only one of the two chains is ever
    // filled.
    connect(n, slot.pin, {});
  }
}

// Runs each factor through the plain and the dense subdivision. The factor export is on, so the
// evaluate-and-store program has to build from the same chain as the prepare and render programs.
TEST_F(GeometryChainsTest, EveryFactorCompilesInBothSubdivisionsAndTheStorePass) {
  GeometryInformation* g = custom_plane("plane");
  ASSERT_NE(g, nullptr);
  const std::vector<vec3> positions = cpu_vec3s(g, VertexSlot::Coords);
  const std::vector<Link> factors = of_kind(every_snippet(), kSnippetKindModifierFactor);
  ASSERT_EQ(factors.size(), 23u);
  auto* n = node<geometrysubdividefx>("GeometrySubdivide", "Chains");
  ASSERT_NE(n, nullptr);
  set_text(n, "Object", "plane");
  set(n, "Export Factor As Custom0", {1.0f});
  for (const bool dense : {false, true}) {
    set(n, "Dense Tesselation", {dense ? 1.0f : 0.0f});
    for (const Link& link : factors) {
      SCOPED_TRACE(std::string(dense ? "dense: " : "plain: ") + link.label);
      connect(n, {link});
      generate(n);
      ASSERT_EQ(n->rebuild_countdown, 0);
      EXPECT_TRUE(built(n->prepare_program, "prepare"));
      EXPECT_TRUE(built(n->render_program, "render"));
      EXPECT_FALSE(n->chain.build_error) << n->chain.build_error_text;
      EXPECT_FALSE(n->chain.transform_block.empty());
      EXPECT_TRUE(built(evaluate_and_store_program(n->chain), "evaluate and store"));
      const geotest::ReadBack out = read_output(n->output.geometry);
      ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
      ASSERT_GE(out.vertices, g->vertex_count);
      // Header word 44 must be the source's triangle count times 4, or times 9 when dense. For the
      // plane's 18 triangles that is 72 or 162, whatever the factor evaluates to.
      EXPECT_EQ(out.word(44), (dense ? 9u : 4u) * g->surfaces[0]->triangle_count);
      for (uint32_t v = 0; v < g->vertex_count; ++v) {
        // The source's vertices lead the output in their old order and are copied bit for bit,
        // hence the zero tolerance. Vertices added on edges come after them.
        ASSERT_TRUE(near3(out.positions[v], positions[v], 0.0f)) << "the render pass wrote vertex " << v;
      }
      // The export gives the output a custom-0 word per vertex for the store pass.
      const std::vector<uint32_t> stored = slot_words(out, VertexSlot::Custom0, out.vertices);
      ASSERT_EQ(stored.size(), out.vertices);
    }
  }
}

// ----- custom attributes through the processors

TEST_F(GeometryChainsTest, CustomChannelsAndFaceLabelsOfACpuSourceSurviveEveryProcessor) {
  geometryseparatefx* s = separated("Labels");
  ASSERT_NE(s, nullptr);
  GeometryInformation* labelled = s->output.geometry;
  GeometryInformation* plane = custom_plane("custom plane");
  ASSERT_NE(plane, nullptr);
  struct Source {
    const char* label;
    GeometryInformation* g;
    // Pairs an attribute slot with a function giving the word expected at a source vertex, so that
    // computed channel values and labels read from the mesh go through the same comparison.
    std::vector<std::pair<uint32_t, std::function<uint32_t(uint32_t)>>> slots;
  };
  const std::vector<Source> sources = {
      {"separated mesh", labelled, {{VertexSlot::Custom0, [&](uint32_t v) { return code_at(labelled, v); }}}},
      {"plane with both custom channels",
       plane,
       {{VertexSlot::Custom0, [](uint32_t v) { return static_cast<uint32_t>(custom0_of(v)); }},
        {VertexSlot::Custom1, [](uint32_t v) { return static_cast<uint32_t>(custom1_of(v)); }}}},
  };
  const char* const processors[] = {"GeometryCopyDeform", "GeometrySubdivide", "GeometryMirror",
                                    "GeometryCreateAttribute", "GeometryRebuildNormals"};
  for (const Source& source : sources) {
    for (const char* key : processors) {
      SCOPED_TRACE(std::string(source.label) + " through " + key);
      auto* p = node<GeometryProcessor>(key, std::string(key) + source.label);
      ASSERT_NE(p, nullptr);
      // The two sources reach the processor by different routes: the separated mesh through a
      // connection to the separate node's output pin, the plane by its published name.
      if (source.g == labelled) {
        connect_source(p, s->output.pin);
      } else {
        set_text(p, "Object", "custom plane");
      }
      ASSERT_NE(p->output.geometry, nullptr);
      generate(p);
      const geotest::ReadBack out = read_output(p->output.geometry);
      ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
      const uint32_t v_count = source.g->vertex_count;
      // Processors may add vertices, so the count is only a lower bound. The comparison below
      // relies on the source's vertices coming first and in order.
      ASSERT_GE(out.vertices, v_count);
      for (const auto& [slot, want] : source.slots) {
        // Header word 2 is a bit mask of the attribute slots the output has. A slot must be
        // announced there as well as have its data.
        EXPECT_NE(out.word(2) & (1u << slot), 0u) << "slot " << slot << " in the mask";
        const std::vector<uint32_t> got = slot_words(out, slot, out.vertices);
        ASSERT_EQ(got.size(), out.vertices) << "slot " << slot << " with one word per vertex";
        for (uint32_t v = 0; v < v_count; ++v) ASSERT_EQ(got[v], want(v)) << "slot " << slot << ", vertex " << v;
        // With its default copy, copy/deform places the copy of vertex v at v_count + v, and that
        // half has to carry the same words as the first.
        if (std::string(key) == "GeometryCopyDeform") {
          ASSERT_EQ(out.vertices, 2 * v_count);
          for (uint32_t v = 0; v < v_count; ++v) ASSERT_EQ(got[v_count + v], want(v)) << "copy of vertex " << v;
        }
      }
    }
  }
}

// ----- behaviour against the CPU

TEST_F(GeometryChainsTest, FaceLabelAndCustomSnippetsMoveCopyDeformVerticesAsTheCpuSays) {
  // Each case runs one chain on the GPU and compares every output vertex with its source position
  // plus an offset worked out here from the same parameters.
  geometryseparatefx* s = separated("Unwrap");
  ASSERT_NE(s, nullptr);
  GeometryInformation* g = s->output.geometry;
  GeometryInformation* plane = custom_plane("custom plane");
  ASSERT_NE(plane, nullptr);
  const float unwrap = 2.5f, stretch = 0.7f, spacing = 1.0f;
  s->param(GeometrySeparateParam::UnwrapFactor)->value[0] = unwrap;
  s->param(GeometrySeparateParam::FaceStretching)->value[0] = stretch;
  s->param(GeometrySeparateParam::UnwrapSpacing)->value[0] = spacing;
  s->param(GeometrySeparateParam::Mf1Function)->value[0] = 1.0f;  // Override
  // Publishing comes after the parameters are set, so that the records the shaders read hold these
  // values and not the defaults.
  s->publish_snippets();
  SnippetNode* displace = snippet("VertexModifierDisplace");
  ASSERT_NE(displace, nullptr);
  set(displace, "Normal Displacement", {0.0f, 0.1f, 0.0f});
  SnippetNode* from_custom = snippet("ModifierFactorFromCustom");
  ASSERT_NE(from_custom, nullptr);
  set(from_custom, "Modifier Function", {1.0f});
  // World x as the factor: "Use World Position" takes the vertex stage's path here.
  SnippetNode* world = snippet("ModifierFactorUseWorldPosition");
  SnippetNode* from_position = snippet("ModifierFactorFromPosition");
  ASSERT_TRUE(world && from_position);
  set(from_position, "Modifier Function", {1.0f});
  snippets_ = {displace, from_custom, world, from_position};
  update_snippets();
  const Link vm{"vm", kSnippetKindVertexModifier, s->snippet_outputs[kSeparateVm]};
  const Link mf1{"mf1", kSnippetKindModifierFactor, s->snippet_outputs[kSeparateMf1]};
  const Link disp{"displace", kSnippetKindVertexModifier, displace->output};
  const Link custom{"from custom", kSnippetKindModifierFactor, from_custom->output};
  const Link world_position{"use world position", kSnippetKindModifierFactor, world->output};
  const Link x_factor{"from position", kSnippetKindModifierFactor, from_position->output};
  const vec3 shift{1.5f, 0.0f, 0.0f};  // the copy/deform node's position in the world case

  // The offset the CPU predicts for vertex v of the source (position, normal, code).
  using Move = std::function<vec3(uint32_t v, vec3 p, vec3 n, uint32_t code)>;
  // With unwrap 2.5 and spacing 1, faces at distances 0 and 1 are fully unwrapped, distance 2 has
  // progress 0.5 and lifts by 0.5 * 0.7 = 0.35, and farther faces lift by the full 0.7. Only the
  // corner opposite the labelled edge moves: edges 0, 1 and 2 leave corners 2, 0 and 1 free.
  // Taking v % 3 as the corner works because the triangles are loose, with three vertices of their
  // own.
  const Move fold = [&](uint32_t v, vec3, vec3 n, uint32_t code) {
    const float p = std::clamp(unwrap - static_cast<float>(code >> 2) * spacing, 0.0f, 1.0f);
    const bool free_corner = v % 3 == ((code & 3u) + 2u) % 3u;
    return free_corner ? n * ((1.0f - p) * stretch) : vec3{0.0f, 0.0f, 0.0f};
  };
  // The factor overrides with the face distance and scales the 0.1 displacement along the normal,
  // so a face at distance 3 moves by 0.3. Only y matters, since the displacement has no x or z
  // part.
  const Move by_distance = [](uint32_t, vec3, vec3 n, uint32_t code) {
    return vec3{0.0f, n.y * 0.1f * static_cast<float>(code >> 2), 0.0f};
  };
  const Move by_custom = [](uint32_t v, vec3, vec3 n, uint32_t) {
    return vec3{0.0f, n.y * 0.1f * static_cast<float>(custom0_of(v)), 0.0f};
  };
  // The factor is the vertex's x after the node's transform. A vertex at x = 0.5 with the shift of
  // 1.5 gets factor 2 and moves by 0.2 along the normal.
  const Move by_world_x = [&](uint32_t, vec3 p, vec3 n, uint32_t) {
    return vec3{0.0f, n.y * 0.1f * (p.x + shift.x), 0.0f};
  };
  struct Case {
    const char* label;
    bool labelled;  // the separated mesh (else the custom plane)
    bool through_copy_deform;  // read from a plain copy/deform's output (GPU-allocated)
    std::vector<Link> chain;
    Move move;
    bool shifted = false;  // the node's position is `shift`
  };
  // Order within a chain matters: a factor stands before the modifier it weights, and the
  // world-position snippet stands before the factor that reads the position it switches.
  const std::vector<Case> cases = {
      {"face unwrap on the separated mesh", true, false, {vm}, fold},
      {"face unwrap one copy/deform further down", true, true, {vm}, fold},
      {"face distance weighting a displacement", true, false, {mf1, disp}, by_distance},
      {"face distance one copy/deform further down", true, true, {mf1, disp}, by_distance},
      {"From Custom weighting a displacement", false, false, {custom, disp}, by_custom},
      {"From Custom one copy/deform further down", false, true, {custom, disp}, by_custom},
      {"world x through the node's transform", false, false, {world_position, x_factor, disp}, by_world_x, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GeometryInformation* source = c.labelled ? g : plane;
    // The case's index, found from its address, keeps the node names distinct. This needs c to be
    // a reference into the vector and not a copy.
    const std::string tag = std::to_string(&c - cases.data());
    geometrycopydeformfx* upstream = nullptr;
    auto* n = node<geometrycopydeformfx>("GeometryCopyDeform", "Deform" + tag);
    ASSERT_NE(n, nullptr);
    set(n, "Create Copy", {0.0f});
    // Copies x, y and z as three consecutive floats into the position parameter.
    if (c.shifted) std::copy(&shift.x, &shift.x + 3, n->param(GeometryCopyDeformParam::Position)->value);
    if (c.through_copy_deform) {
      upstream = node<geometrycopydeformfx>("GeometryCopyDeform", "Plain" + tag);
      ASSERT_NE(upstream, nullptr);
      set(upstream, "Create Copy", {0.0f});
      if (c.labelled) {
        connect_source(upstream, s->output.pin);
      } else {
        set_text(upstream, "Object", "custom plane");
      }
      connect_source(n, upstream->obj_output);
    } else if (c.labelled) {
      connect_source(n, s->output.pin);
    } else {
      set_text(n, "Object", "custom plane");
    }
    connect(n, n->deform_input, c.chain);
    // The upstream node has to generate first, since its GPU output is what this node reads as its
    // source.
    if (upstream) generate(upstream);
    generate(n);
    ASSERT_TRUE(built(n->render_program, "render"));
    const geotest::ReadBack out = read_output(n->output.geometry);
    ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
    // The copy is switched off here, so output vertex v corresponds to source vertex v and nothing
    // follows them.
    ASSERT_EQ(out.vertices, source->vertex_count);
    const std::vector<vec3> positions = cpu_vec3s(source, VertexSlot::Coords);
    const std::vector<vec3> normals = cpu_vec3s(source, VertexSlot::Normals);
    int moved = 0;
    for (uint32_t v = 0; v < source->vertex_count; ++v) {
      // The custom plane has no face labels, so code_at must not be called for it. Its moves
      // ignore the code, and 0 stands in.
      const vec3 offset = c.move(v, positions[v], normals[v], c.labelled ? code_at(source, v) : 0u);
      // The expected position leaves out the node's shift even in the world case: the transform
      // feeds the factor, but the generated vertices stay in the node's local space. An upstream
      // copy/deform has no chain, so the source's own positions still serve as the reference.
      EXPECT_TRUE(near3(out.positions[v], positions[v] + offset, 1e-5f)) << "vertex " << v;
      moved += vec3_length(offset) > 0.05f ? 1 : 0;
    }
    // Guards against a case whose predicted offsets are all near zero, which a chain that does
    // nothing would also satisfy.
    EXPECT_GE(moved, 5) << "the chain must move vertices visibly";
  }
}

TEST_F(GeometryChainsTest, TheSubdivideExportStoresFromCustomOfTheCarriedChannel) {
  GeometryInformation* g = custom_plane("plane");
  ASSERT_NE(g, nullptr);
  SnippetNode* from_custom = snippet("ModifierFactorFromCustom");
  ASSERT_NE(from_custom, nullptr);
  set(from_custom, "Modifier Function", {1.0f});
  snippets_ = {from_custom};
  update_snippets();
  auto* n = node<geometrysubdividefx>("GeometrySubdivide", "Stored");
  ASSERT_NE(n, nullptr);
  set_text(n, "Object", "plane");
  set(n, "Export Factor As Custom0", {1.0f});
  connect(n, {{"from custom", kSnippetKindModifierFactor, from_custom->output}});
  generate(n);
  ASSERT_TRUE(built(evaluate_and_store_program(n->chain), "evaluate and store"));
  const geotest::ReadBack out = read_output(n->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  // Without added vertices the edge-vertex check below would have nothing to test.
  ASSERT_GT(out.vertices, g->vertex_count) << "every factor is at least 1: everything splits";
  const std::vector<uint32_t> bits = slot_words(out, VertexSlot::Custom0, out.vertices);
  ASSERT_EQ(bits.size(), out.vertices);
  // The values an edge vertex may hold, here 1 to 5. Stored factors are matched exactly, so a
  // fractional blend of two end points, such as 2.5, fails.
  std::set<float> values;
  for (uint32_t v = 0; v < g->vertex_count; ++v) values.insert(static_cast<float>(custom0_of(v)));
  for (uint32_t v = 0; v < out.vertices; ++v) {
    float f;
    // The source's custom-0 channel holds integers, but the export replaces it with the factor's
    // float bits. Vertex 7 goes in as the integer 3 and comes out as 3.0f.
    std::memcpy(&f, &bits[v], 4);
    if (v < g->vertex_count) {
      EXPECT_EQ(f, static_cast<float>(custom0_of(v))) << "source vertex " << v;
    } else {
      EXPECT_EQ(values.count(f), 1u) << "edge vertex " << v << " stored " << f;
    }
  }
}

// Separate -> Copy/Deform (no chains, no copy) -> a mesh renderer with the
// face-unwrap modifier: the labels carried into the GPU-allocated output fold its
// faces as they fold the separated mesh itself.
TEST_F(GeometryChainsTest, FaceUnwrapStillUnwrapsACopyDeformOfASeparatedMeshWhenDrawn) {
  // A strip of four triangles 2.4 wide and 1.6 high in the plane z = 0, facing -z
  // (face distances 0 to 3 along it).
  GeometryInformation* strip = geometry_create(
      6, 1, 1024, 1, {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)});
  ASSERT_NE(strip, nullptr);
  for (uint32_t i = 0; i < 3; ++i) {
    // Columns stand at x = -1.2, 0 and 1.2. Column i has its bottom vertex at index 2i and its top
    // vertex at 2i + 1, which the triangle list below relies on.
    const float x = -1.2f + 1.2f * static_cast<float>(i);
    const vec3 bottom{x, -0.8f, 0.0f}, top{x, 0.8f, 0.0f};
    std::memcpy(geometry_attribute_data(strip, VertexSlot::Coords, 2 * i), &bottom.x, 12);
    std::memcpy(geometry_attribute_data(strip, VertexSlot::Coords, 2 * i + 1), &top.x, 12);
  }
  surface_resize(strip->surfaces[0], 4);
  // Each triangle shares one edge with the next, (1,2), (2,3) and then (3,4), which gives the
  // distances 0 to 3. All four wind the same way, so their normals agree on -z.
  const uint32_t triangles[4][3] = {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}, {3, 5, 4}};
  for (uint32_t t = 0; t < 4; ++t) std::memcpy(surface_triangle(strip->surfaces[0], t), triangles[t], 12);
  // Normals are derived from the triangles, so this must follow the index writes, and it must
  // precede publishing because the unwrap lifts corners along them.
  geometry_rebuild_normals(strip);
  publish(strip, "strip");
  auto* s = node<geometryseparatefx>("GeometrySeparate", "Strip");
  ASSERT_NE(s, nullptr);
  s->param(GeometrySeparateParam::Object)->text = "strip";
  CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
  GeometryInformation* g = s->output.geometry;
  ASSERT_NE(g, nullptr);
  const float unwrap = 1.5f, stretch = 0.6f, spacing = 1.0f;
  s->param(GeometrySeparateParam::UnwrapFactor)->value[0] = unwrap;
  s->param(GeometrySeparateParam::FaceStretching)->value[0] = stretch;
  s->param(GeometrySeparateParam::UnwrapSpacing)->value[0] = spacing;

  auto* n = node<geometrycopydeformfx>("GeometryCopyDeform", "Plain");
  ASSERT_NE(n, nullptr);
  set(n, "Create Copy", {0.0f});
  connect_source(n, s->output.pin);
  auto* r = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), "Renderer"));
  ASSERT_NE(r, nullptr);
  component_add_child_input(r);
  component_add_entity_output(r);
  project_->components->push_back(r);
  graph_structure_changed();
  input_connections_set(r->obj_input, {n->obj_output->id});
  r->OnInputChanged(r->obj_input->id);
  set(r, "position", {0.0f, 0.0f, kSphereDistance});
  input_connections_set(r->vm_input, {s->snippet_outputs[kSeparateVm]->id});
  r->OnInputChanged(r->vm_input->id);
  // Processes the renderer until its rebuild countdown runs out. The limit of 60 keeps a countdown
  // that never ends from hanging the test; the assertion after the loop then reports the missing
  // programs.
  for (int f = 0; f < 60 && r->rebuild_countdown > 0; ++f) {
    RenderPassRequestList list;
    r->Process(&list, Timestep{});
  }
  ASSERT_TRUE(programs_compiled(r));

  auto* player = new modtest::StandInPlayer;
  player->camera = &camera_;
  // Listed in the direction of the data: the separate node feeds the copy/deform, which feeds the
  // renderer.
  player->nodes = {s, n, r};
  project_->components->insert(project_->components->begin(), player);
  for (int f = 0; f < 3; ++f) {
    project_frame_render(context_.get(), Timestep{1.0f / 60.0f, f / 60.0f, false});
    gputest::wait_idle();
  }
  auto& list = *project_->components;
  // The player has to leave the component list before it is deleted, or the project would keep a
  // dangling pointer.
  list.erase(std::remove(list.begin(), list.end(), player), list.end());
  delete player;
  ASSERT_EQ(read_output(n->output.geometry).vertices, g->vertex_count);

  // Distances 0, 1, 2, 3: progress 1, 0.5, 0, 0; a face not yet unwrapped has the
  // corner opposite its reaching edge lifted along its normal.
  std::vector<std::array<vec3, 3>> want;
  int folded = 0;
  // Each group of three vertices is one loose triangle, so the loop advances by whole faces.
  for (uint32_t v = 0; v + 2 < g->vertex_count; v += 3) {
    std::array<vec3, 3> t;
    for (uint32_t c = 0; c < 3; ++c) {
      const auto* p = reinterpret_cast<const float*>(geometry_attribute_data(g, VertexSlot::Coords, v + c));
      const auto* q = reinterpret_cast<const float*>(geometry_attribute_data(g, VertexSlot::Normals, v + c));
      const uint32_t code = code_at(g, v + c);
      const float progress = std::clamp(unwrap - static_cast<float>(code >> 2) * spacing, 0.0f, 1.0f);
      const bool free_corner = (v + c) % 3 == ((code & 3u) + 2u) % 3u;
      // With stretch 0.6 the free corner of the face at distance 1 lifts by 0.3 and those at
      // distances 2 and 3 by 0.6, while the face at distance 0 stays flat.
      const float lift = free_corner ? (1.0f - progress) * stretch : 0.0f;
      folded += lift > 0.0f ? 1 : 0;
      // The last term is the renderer's position, which brings the expected triangles into world
      // space for the comparison with the drawn depth.
      t[c] = vec3{p[0], p[1], p[2]} + vec3{q[0], q[1], q[2]} * lift + vec3{0.0f, 0.0f, kSphereDistance};
    }
    want.push_back(t);
  }
  ASSERT_EQ(folded, 3) << "three faces are not yet unwrapped";
  // The returned count has to exceed 300 too, so a strip that is missing from the picture cannot
  // pass for lack of anything to compare.
  EXPECT_GT(expect_triangles(want, 0.01f), 300);
}

}  // namespace
