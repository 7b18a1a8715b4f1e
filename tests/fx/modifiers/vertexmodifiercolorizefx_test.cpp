// The colorize vertex modifier: the gradient fields of its record, and the
// colour it gives the sphere's vertices read back from the G-buffer albedo.
#include "fx/modifiers/vertexmodifiercolorizefx.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/api/image/cpu_image.h"
#include "engine/api/standard_textures.h"
#include "engine/scene/gradient.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "mesh_reference_env.h"

namespace {

using modtest::MeshReferenceTest;

// Fixture for the two tests below. It adds the steps the base class lacks: baking gradients into
// the shared texture, setting a text parameter, and reading an integer out of a node's packed
// parameters. The gradient texture and its "s_Gradients" source are reached through free functions
// rather than fixture members, so each test bakes what it needs before it creates nodes.
class ColorizeTest : public MeshReferenceTest {
 protected:
  // Bakes the gradients into the texture (rows in order) and binds it as "s_Gradients".
  void bake(const std::vector<Gradient*>& gradients) {
    // A failed ASSERT in here leaves only this helper and not the test, so the callers check the
    // resulting row numbers themselves before relying on them.
    gradient_texture_gpu_install();
    ASSERT_NE(gradient_texture_binding_id(), 0);
    // The source looks the texture up on each call instead of capturing an id. It can therefore be
    // registered before the update on the next line, and it answers 0 while there is no texture.
    standard_texture_source_set("s_Gradients", [] { return gradient_texture() ? gradient_texture()->id : 0; });
    gradient_texture_update(gradients);
  }
  static void set_text(SnippetNode* node, const char* name, const std::string& text) {
    Cvar* c = node->param(name);
    ASSERT_NE(c, nullptr);
    c->text = text;
    // The text is assigned straight to the parameter, so the owning node has to be told of the
    // change separately.
    CvarTreeNotifyOwner(node->GetCvarTree(), c);
  }
  // Reads from the CPU-side shadow of the parameter buffer, so no draw is needed to inspect a
  // packed value. The offset is in bytes and offset + 4 must stay inside the buffer; memcpy avoids
  // any alignment or aliasing trouble.
  static int32_t int_at(SnippetNode* node, uint32_t offset) {
    int32_t v;
    std::memcpy(&v, node->params_buffer->shadow + offset, 4);
    return v;
  }
};

// The packed flag is 1 only if the gradient is asked for and its name leads to a baked row, while
// the row is written whatever the flag says. With "green" and use 0, offset 16 holds 0 and offset
// 28 still holds 1; with a name that leads to no baked row they hold 0 and -1.
TEST_F(ColorizeTest, GradientFieldsSayWhetherTheShaderSamplesIt) {
  Gradient baked{{{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}}};
  Gradient second{{{0, 1, 0, 1, 0}, {0, 1, 0, 1, 1}}};
  Gradient unbaked{{{0, 1, 0, 1, 0}}};
  registry_add_gradient("ramp", &baked);
  registry_add_gradient("green", &second);
  registry_add_gradient("never baked", &unbaked);
  bake({&baked, &second});
  // The lookup cases use the gradient in row 1, not row 0, so a row field left at zero cannot pass
  // for a correct one.
  ASSERT_EQ(second.row, 1);
  ASSERT_EQ(unbaked.row, -1);
  // Gives the lookup a name that does exist but belongs to something other than a gradient.
  current_registry_add_object_resource("an object", {});
  struct Case {
    const char* label;
    const char* gradient;
    float use;
    int32_t use_packed;
    int32_t row;
  };
  const std::vector<Case> cases = {
      {"used and found", "green", 1, 1, 1},
      {"found but not used: the row is still written", "green", 0, 0, 1},
      {"used, empty name", "", 1, 0, -1},
      {"used, unregistered name", "nothing", 1, 0, -1},
      {"used, a resource of another type", "an object", 1, 0, -1},
      {"used, registered but not baked into the texture", "never baked", 1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* node = snippet("VertexModifierColorize");
    ASSERT_NE(node, nullptr);
    set(node, "Use Gradient", {c.use});
    set_text(node, "Color Gradient", c.gradient);
    RenderPassRequestList list;
    // A single update both resolves the name and packs the record, so the shadow can be read right
    // after it.
    node->Process(&list, Timestep{});
    EXPECT_TRUE(list.requests.empty()) << "direct update";
    EXPECT_EQ(int_at(node, 16), c.use_packed);
    EXPECT_EQ(int_at(node, 28), c.row);
  }
}

// The factor the chain gives colorize: the custom link maps the vertex's height
// to 0..1.
constexpr const char* kFactorFromHeight =
    "\n\tmodifier_factor.factor = clamp(vtx_input.pos.y * 0.5 + 0.5, 0.0, 1.0);\n";

// The custom link sets the factor and colorize then uses it: a vertex at y = -1 gets 0, at y = 0
// it gets 0.5 and at y = 1 it gets 1. The expected colour is worked out per vertex on the CPU,
// interpolated over the triangle each pixel's ray hits, and compared with the albedo.
TEST_F(ColorizeTest, AlbedoTakesTheColourOrTheGradientAtTheFactor) {
  Gradient ramp{{{1.0f, 0.1f, 0.0f, 1.0f, 0.0f}, {0.2f, 0.3f, 1.0f, 1.0f, 0.6f}, {0.0f, 1.0f, 0.4f, 1.0f, 1.0f}}};
  registry_add_gradient("ramp", &ramp);
  bake({&ramp});
  // row_at reads from the start of the image without a row offset, so the ramp has to be in row 0.
  ASSERT_EQ(ramp.row, 0);
  // The baked row on the CPU, sampled like the include does.
  const CpuImage* image = gradient_texture_cpu_image();
  ASSERT_NE(image, nullptr);
  // Linear filtering over 128 texels of four half floats each. For u = 0.5, x is 63.5, so texels
  // 63 and 64 are mixed equally, and texel 63 starts at byte 63 * 4 * 2 = 504.
  auto row_at = [&](float u) {
    const float x = std::clamp(u, 0.0f, 1.0f) * 127.0f;
    const int i0 = static_cast<int>(std::floor(x));
    // At u = 1, i0 is already 127; without the limit the second read would run past the end of the
    // row.
    const int i1 = std::min(i0 + 1, 127);
    std::array<float, 4> out{};
    for (int c = 0; c < 4; ++c) {
      uint16_t a, b;
      std::memcpy(&a, image->pixels + (static_cast<std::size_t>(i0) * 4 + c) * 2, 2);
      std::memcpy(&b, image->pixels + (static_cast<std::size_t>(i1) * 4 + c) * 2, 2);
      out[static_cast<std::size_t>(c)] = half_to_float(a) + (half_to_float(b) - half_to_float(a)) * (x - i0);
    }
    return out;
  };
  const modtest::CpuMesh mesh = modtest::unit_sphere_mesh();
  // Colorize changes no positions, so one ray cast serves all the cases. The hits are indexed like
  // the albedo pixels.
  const std::vector<modtest::PixelHit> hits = ray_cast(placed(mesh, nullptr), mesh.triangles);

  struct Case {
    const char* label;
    std::vector<std::pair<const char*, std::vector<float>>> edits;
    bool gradient;
    // The vertex colour (from white) at the running factor f.
    std::function<std::array<float, 4>(float f)> expected;
  };
  const std::vector<Case> cases = {
      {"override with the colour, faded in by the factor",
       {{"Color", {0.2f, 0.5f, 0.8f, 0.3f}}, {"Alpha", {0.6f}}},
       false,
       [](float f) {
         // At f = 0.5 red becomes 1 + (0.2 - 1) * 0.5 = 0.6. The fourth channel follows "Alpha"
         // (0.6), not the colour's own 0.3; the two differ so that a mix-up shows.
         auto m = [f](float c) { return 1.0f + (c - 1.0f) * f; };
         return std::array<float, 4>{m(0.2f), m(0.5f), m(0.8f), m(0.6f)};
       }},
      {"modulate, half blended, faded by the factor",
       {{"Mixing Mode", {1}},
        {"Color", {0.2f, 0.4f, 0.6f, 1}},
        {"Color Blend", {0.5f}},
        {"Alpha", {0.5f}},
        {"Alpha Blend", {0}}},
       false,
       [](float f) {
         // The blend of 0.5 and the factor multiply: at f = 0.5 red is 1 - 0.8 * 0.25 = 0.8. Alpha
         // stays 1 because its blend is 0.
         auto m = [f](float c) { return 1.0f + (c - 1.0f) * 0.5f * f; };
         return std::array<float, 4>{m(0.2f), m(0.4f), m(0.6f), 1.0f};
       }},
      {"added, faded by the factor",
       {{"Mixing Mode", {2}}, {"Color", {0.25f, 0.5f, 0.0f, 1}}, {"Alpha", {0.5f}}},
       false,
       [](float f) {
         // These values exceed 1 and are not clamped, so the comparison needs an albedo read-back
         // that keeps them.
         return std::array<float, 4>{1.0f + 0.25f * f, 1.0f + 0.5f * f, 1.0f, 1.0f + 0.5f * f};
       }},
      {"the gradient at the factor",
       {{"Use Gradient", {1}}, {"Alpha", {0.8f}}},
       true,
       [&](float f) {
         // Here the factor picks the place in the row and does not also fade the result in from
         // white.
         std::array<float, 4> g = row_at(f);
         g[3] *= 0.8f;
         return g;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* factor = snippet("VertexModifierCustom");
    ASSERT_NE(factor, nullptr);
    factor->param("program")->text = kFactorFromHeight;
    // Publishes the program at once, without waiting out the delay that follows an edit.
    factor->ConfigurationLoaded();
    SnippetNode* colorize = snippet("VertexModifierColorize");
    ASSERT_NE(colorize, nullptr);
    for (const auto& [name, values] : c.edits) set(colorize, name, values);
    if (c.gradient) set_text(colorize, "Color Gradient", "ramp");
    // The custom link must come first, since colorize uses the factor left by the link before it.
    meshrendererfx* node = chain_on_sphere({factor, colorize});
    ASSERT_NE(node, nullptr);
    white_surface(node);
    render(node);
    render(node);
    ASSERT_TRUE(modtest::chain_built(node));
    const std::vector<std::array<float, 4>> got = albedo();
    int compared = 0, differing = 0;
    std::string first;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const modtest::PixelHit& hit = hits[i];
      // A NaN depth marks a pixel whose ray missed the mesh.
      if (std::isnan(hit.z)) {
        continue;
      }
      ++compared;
      // The vertex colours interpolated over the hit triangle.
      std::array<float, 4> want{};
      const double w[3] = {1.0 - hit.b1 - hit.b2, hit.b1, hit.b2};
      for (int k = 0; k < 3; ++k) {
        const vec3 p = mesh.points[mesh.triangles[3 * hit.triangle + static_cast<uint32_t>(k)]];
        // Evaluated at the corners and interpolated afterwards, as the vertex stage does.
        // Evaluating at the hit point would differ wherever the ramp bends inside a triangle.
        const std::array<float, 4> v = c.expected(std::clamp(p.y * 0.5f + 0.5f, 0.0f, 1.0f));
        for (int ch = 0; ch < 4; ++ch)
          want[static_cast<std::size_t>(ch)] += static_cast<float>(w[k]) * v[static_cast<std::size_t>(ch)];
      }
      bool same = true;
      for (int ch = 0; ch < 4; ++ch) {
        same = same && std::fabs(got[i][static_cast<std::size_t>(ch)] - want[static_cast<std::size_t>(ch)]) <= 0.01f;
      }
      // Every mismatch is counted, but only the first four are described, to keep the message
      // short.
      if (!same && ++differing <= 4) {
        first += " (" + std::to_string(i % kWidth) + "," + std::to_string(i / kWidth) + ") got " +
                 std::to_string(got[i][0]) + " " + std::to_string(got[i][1]) + " " + std::to_string(got[i][2]) + " " +
                 std::to_string(got[i][3]) + " want " + std::to_string(want[0]) + " " + std::to_string(want[1]) + " " +
                 std::to_string(want[2]) + " " + std::to_string(want[3]);
      }
    }
    // Without a minimum, an empty comparison would satisfy the 2% limit below; 400 compared pixels
    // allow 8 mismatches.
    EXPECT_GT(compared, 300);
    // Pixel centres on a silhouette edge may be covered on one side only.
    EXPECT_LE(differing, compared / 50) << first;
    EXPECT_EQ(got[0][0], 0.0f) << "a corner stays clear";
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
