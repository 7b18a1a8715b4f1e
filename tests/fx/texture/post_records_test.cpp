// The parameter records of the post effects, byte by byte: one table of cases per
// effect (defaults and edited values) against the record layouts, every word of
// the record compared (bytes no field fills must be zero).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "engine/graph/resource_registry.h"
#include "fx/texture/postaberrationfx.h"
#include "fx/texture/postdepthoffieldfx.h"
#include "fx/texture/postdisplacefx.h"
#include "fx/texture/postglowfx.h"
#include "fx/texture/postsimpleimage2dfx.h"
#include "fx/texture/posttonemapfx.h"
#include "post_test_env.h"
#include "system/mathlib.h"

namespace {

using posttest::PostTest;

// One expected 32-bit word: a float (compared within `tol` when tol > 0, else bit
// for bit) or an int.
struct Word {
  // The value sits in f or in i, and is_int picks which one expect_record reads. The default tol
  // of 0 asks for identical bits, so a tolerance has to be given wherever the expected number is
  // not exact.
  uint32_t offset = 0;
  float f = 0.0f;
  int32_t i = 0;
  bool is_int = false;
  float tol = 0.0f;
};
Word F(uint32_t offset, float value, float tol = 0.0f) { return Word{offset, value, 0, false, tol}; }
Word I(uint32_t offset, int32_t value) { return Word{offset, 0.0f, value, true, 0.0f}; }
// The size fields of a record at `offset`.
std::vector<Word> size_words(uint32_t offset, float w, float h) {
  // The reciprocals are float divisions compared bit for bit, so the record has to hold the same
  // float quotient. For 32 by 24 the words are 32, 24, 0.03125 and the float nearest to 1/24.
  return {F(offset, w), F(offset + 4, h), F(offset + 8, 1.0f / w), F(offset + 12, 1.0f / h)};
}
// Sixteen consecutive words in the storage order of Matrix::m, with no transposition, each
// compared exactly.
std::vector<Word> matrix_words(uint32_t offset, const Matrix& m) {
  std::vector<Word> out;
  for (uint32_t k = 0; k < 16; ++k) out.push_back(F(offset + 4 * k, m.m[k]));
  return out;
}
// Concatenates in argument order and keeps duplicate offsets. That order matters: expect_record
// lets the last word at an offset win, so a later part can override an earlier one.
std::vector<Word> join(std::initializer_list<std::vector<Word>> parts) {
  std::vector<Word> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Walks the record four bytes at a time, so N must be a multiple of 4 or the last copy would read
// past the array. Only words whose offset is a multiple of 4 below N are looked at; one listed
// elsewhere is silently ignored.
template <std::size_t N>
void expect_record(const std::array<uint8_t, N>& got, const std::vector<Word>& words, std::size_t fields_end = N) {
  std::map<uint32_t, Word> by_offset;
  // Assignment rather than insert, so a repeated offset replaces the earlier expectation. The
  // SimpleImage2D cases rely on this to change a few words of a common base.
  for (const Word& w : words) by_offset[w.offset] = w;
  for (uint32_t offset = 0; offset < N; offset += 4) {
    SCOPED_TRACE(::testing::Message() << "offset " << offset);
    uint32_t got_bits;
    std::memcpy(&got_bits, got.data() + offset, 4);
    auto it = by_offset.find(offset);
    // From fields_end on, zero is demanded even if a word is listed there. Leaving a word out of
    // the list is therefore itself a check, for example that the threshold words are zero in later
    // glow passes.
    if (it == by_offset.end() || offset >= fields_end) {
      EXPECT_EQ(got_bits, 0u) << "a byte no field fills";
      continue;
    }
    const Word& w = it->second;
    if (w.is_int) {
      int32_t v;
      std::memcpy(&v, &got_bits, 4);
      EXPECT_EQ(v, w.i);
    } else if (w.tol > 0.0f) {
      float v;
      std::memcpy(&v, &got_bits, 4);
      EXPECT_NEAR(v, w.f, w.tol);
    } else {
      // Comparing bits is stricter than comparing floats: -0.0 does not pass for 0.0. The float
      // copy v is made only so that a failure prints readable numbers.
      uint32_t want;
      std::memcpy(&want, &w.f, 4);
      float v;
      std::memcpy(&v, &got_bits, 4);
      EXPECT_EQ(got_bits, want) << v << " != " << w.f;
    }
  }
}

// Overwrites all four components, so any argument left out becomes 0 instead of keeping its
// default. Nothing is clamped here, which lets the cases store out-of-range values and see how the
// record code treats them.
void put(Cvar* c, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f) {
  c->value[0] = x;
  c->value[1] = y;
  c->value[2] = z;
  c->value[3] = w;
}

constexpr PostSize kSize{32, 24};

}  // namespace

class PostRecordsTest : public PostTest {};

TEST_F(PostRecordsTest, Tonemap) {
  auto* node = make<posttonemapfx>("PostTonemap", "tm");
  ASSERT_NE(node, nullptr);
  // The words that lift, gamma and gain do not touch. Offsets 28, 44 and 60 are the fourth words
  // after each grading triple, fixed at 0, 1 and 0; the rest are the defaults for contrast,
  // saturation, exposure and blend, then the type as an integer.
  auto common = [](float type) {
    return std::vector<Word>{F(28, 0.0f), F(44, 1.0f), F(60, 0.0f), F(64, 0.0f), F(68, 0.0f), F(72, 0.0f),
                             F(76, 1.0f), F(80, 1.0f), F(84, 1.0f), F(88, 1.0f), I(92, static_cast<int32_t>(type))};
  };
  // Lift at 16, gamma at 32 and gain at 48, each repeated for three channels because these cases
  // edit only alpha or equal channels. The expected gammas agree with log(point) / log((0.5 -
  // lift) / (gain - lift)): lift 0.25 with gain 1 gives log(0.5) / log(1/3), about 0.631, and gain
  // 2 with lift 0 gives log(0.5) / log(0.25) = 0.5. Logarithms are why these words carry
  // tolerances.
  auto grading = [](float l, float g, float k) {
    return std::vector<Word>{F(16, l, 1e-6f), F(20, l, 1e-6f), F(24, l, 1e-6f), F(32, g, 1e-5f), F(36, g, 1e-5f),
                             F(40, g, 1e-5f), F(48, k, 1e-6f), F(52, k, 1e-6f), F(56, k, 1e-6f)};
  };
  struct Case {
    const char* name;
    std::function<void(posttonemapfx*)> edit;
    std::vector<Word> want;
  };
  const std::vector<Case> cases = {
      {"defaults: neutral grading", [](posttonemapfx*) {}, join({size_words(0, 32, 24), grading(0, 1, 1), common(0)})},
      {"a grey gamma change without alpha is neutral",
       [](posttonemapfx* n) { put(n->param(TonemapParam::Gamma), 0.25f, 0.25f, 0.25f, 0.0f); },
       join({size_words(0, 32, 24), grading(0, 1, 1), common(0)})},
      {"gamma alpha 0.25 moves the gamma point to 0.75 in every channel",
       [](posttonemapfx* n) { put(n->param(TonemapParam::Gamma), 0.0f, 0.0f, 0.0f, 0.25f); },
       join({size_words(0, 32, 24), grading(0, static_cast<float>(std::log(0.75) / std::log(0.5)), 1), common(0)})},
      {"gain alpha 1 doubles the gain: gamma 1 / 2",
       [](posttonemapfx* n) { put(n->param(TonemapParam::Gain), 0.0f, 0.0f, 0.0f, 1.0f); },
       join({size_words(0, 32, 24), grading(0, 0.5f, 2), common(0)})},
      {"lift alpha 0.25", [](posttonemapfx* n) { put(n->param(TonemapParam::Lift), 0.0f, 0.0f, 0.0f, 0.25f); },
       join({size_words(0, 32, 24),
             grading(0.25f, static_cast<float>(std::log(0.5) / std::log(1.0 / 3.0)), 1), common(0)})},
      {"type 2.9 is sent as 2", [](posttonemapfx* n) { put(n->param(TonemapParam::Type), 2.9f); },
       join({size_words(0, 32, 24), grading(0, 1, 1), common(2)})},
      {"contrast, saturation, exposure and blend as stored",
       [](posttonemapfx* n) {
         // All four components of contrast reach the record, at 64 to 76, so the fourth is given a
         // value different from the others.
         put(n->param(TonemapParam::Contrast), 0.1f, 0.2f, 0.3f, 1.5f);
         put(n->param(TonemapParam::Saturation), 0.5f);
         put(n->param(TonemapParam::Exposure), 3.0f);
         put(n->param(TonemapParam::Blend), 0.25f);
         put(n->param(TonemapParam::Type), 4.0f);
       },
       join({size_words(0, 32, 24), grading(0, 1, 1),
             {F(28, 0.0f), F(44, 1.0f), F(60, 0.0f), F(64, 0.1f), F(68, 0.2f), F(72, 0.3f), F(76, 1.5f),
              F(80, 0.5f), F(84, 3.0f), F(88, 0.25f), I(92, 4)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, so that one case's edits cannot leak into the next and every case
    // starts from the defaults.
    auto* n = make<posttonemapfx>("PostTonemap", c.name);
    c.edit(n);
    expect_record(posttonemap_record(*n, kSize), c.want);
  }
}

TEST_F(PostRecordsTest, TonemapLabelsKeepTheirStoredIndices) {
  auto* node = make<posttonemapfx>("PostTonemap", "tm");
  ASSERT_NE(node, nullptr);
  const Cvar* type = node->param(TonemapParam::Type);
  // Fatal, because the array is indexed right below.
  ASSERT_NE(type->enum_items, nullptr);
  // The type is stored as a number, so the order is part of the contract: moving a label would
  // make an already stored index select another operator.
  const char* const want[] = {"Simple", "ACES", "Filmic", "Reinhard", "Film Stock"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(type->enum_items[i], want[i]) << i;
  // The list ends with a null pointer, so this also proves there is no sixth label.
  EXPECT_EQ(type->enum_items[5], nullptr);
}

TEST_F(PostRecordsTest, Glow) {
  struct Case {
    const char* name;
    std::function<void(postglowfx*)> edit;
    int32_t pass;
    std::vector<Word> want;
  };
  // The pass index is sent as a float at 48. The threshold at 16 to 24 belongs to pass 0 only; the
  // pass 2 case omits those words and so requires zeros.
  const std::vector<Case> cases = {
      {"defaults, first pass: threshold applied", [](postglowfx*) {}, 0,
       join({size_words(0, 32, 24),
             {F(16, 0.1f), F(20, 0.1f), F(24, 0.1f), F(32, 1.0f), F(36, 1.0f), F(40, 1.0f), F(48, 0.0f)}})},
      {"later passes: no threshold, their index", [](postglowfx*) {}, 2,
       join({size_words(0, 32, 24), {F(32, 1.0f), F(36, 1.0f), F(40, 1.0f), F(48, 2.0f)}})},
      {"colour times intensity",
       [](postglowfx* n) {
         put(n->param(GlowParam::Intensity), 2.0f);
         // Intensity 2 times (1, 0.5, 0.25) gives the expected 2, 1, 0.5. The fourth components of
         // colour and threshold are set to 1 but must not appear: offsets 28 and 44 are unlisted
         // and have to stay zero.
         put(n->param(GlowParam::Color), 1.0f, 0.5f, 0.25f, 1.0f);
         put(n->param(GlowParam::Threshold), 0.3f, 0.4f, 0.5f, 1.0f);
       },
       0,
       join({size_words(0, 32, 24),
             {F(16, 0.3f), F(20, 0.4f), F(24, 0.5f), F(32, 2.0f), F(36, 1.0f), F(40, 0.5f), F(48, 0.0f)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* n = make<postglowfx>("PostGlow", c.name);
    c.edit(n);
    // kGlowRecordBytes marks where the fields end; whatever the array holds from there on must be
    // zero.
    expect_record(postglow_record(*n, kSize, c.pass), c.want, kGlowRecordBytes);
  }
}

TEST_F(PostRecordsTest, GlowPassCount) {
  auto* node = make<postglowfx>("PostGlow", "g");
  ASSERT_NE(node, nullptr);
  // The stored float is truncated and kept within 1 to 32: 24.9 gives 24, 40 gives 32, -5 gives 1.
  // NaN must give 1 and infinity 32, values which a plain cast to int cannot deliver because
  // converting them is undefined in C++.
  const std::vector<std::pair<float, int32_t>> cases = {
      {0.0f, 1}, {0.5f, 1}, {1.0f, 1}, {3.0f, 3}, {24.9f, 24}, {40.0f, 32}, {-5.0f, 1},
      {std::numeric_limits<float>::quiet_NaN(), 1}, {std::numeric_limits<float>::infinity(), 32}};
  for (auto [stored, want] : cases) {
    // One node serves all the cases, since put replaces the whole value each time.
    put(node->param(GlowParam::Passes), stored);
    EXPECT_EQ(postglow_pass_count(*node->param(GlowParam::Passes)), want) << stored;
  }
}

TEST_F(PostRecordsTest, DepthOfField) {
  Camera camera;
  camera.fov = 90.0f;
  camera.near_plane = 0.5f;
  camera.far_plane = 10000.0f;
  // Identity first, then the two offsets; the other order would wipe them.
  matrix_identity(camera.projection);
  camera.projection.m[2] = 0.1f;
  camera.projection.m[6] = -0.2f;
  const PostSize size{1920, 1080};
  // With a 90 degree field of view the tangent of the half angle is 1, so the view at distance 1
  // is 2 high and 2 * 1920 / 1080, about 3.556, wide.
  const float fw = 2.0f * 1920.0f / 1080.0f;
  // Offsets 24 and 28 hold half the view size plus the projection's m[2] and m[6]: 1.778 + 0.1 =
  // 1.878 and 1 - 0.2 = 0.8. Offset 44 is far minus near, 9999.5. The arguments are the words the
  // cases vary.
  auto base = [&](float focus_point_far, float focus_scale_far, float speed, int32_t tracking, int32_t points,
                  float debug) {
    return join({size_words(0, 1920, 1080),
                 {F(16, fw, 1e-5f), F(20, 2.0f, 1e-6f), F(24, 0.5f * fw + 0.1f, 1e-5f), F(28, 0.8f, 1e-6f),
                  F(32, 0.5f), F(36, 10000.0f), F(40, 10000.0f), F(44, 9999.5f), F(48, 10000.0f), F(52, debug),
                  F(56, focus_point_far), F(60, focus_scale_far, 1e-3f), F(64, speed), I(68, tracking),
                  F(72, 0.5f), I(76, points), F(80, 0.5f), F(84, 0.025f)}});
  };
  struct Case {
    const char* name;
    std::function<void(postdepthoffieldfx*)> edit;
    std::vector<Word> want;
  };
  const std::vector<Case> cases = {
      {"defaults: speed 0.1 is sent as 0", [](postdepthoffieldfx*) {}, base(10000.0f, 100.0f, 0.0f, 0, 3, 0.0f)},
      {"speed 0.6 is sent as 1, tracking and debug on",
       [](postdepthoffieldfx* n) {
         // The speed acts as a switch in the record: 0.6 becomes 1 while the default 0.1 becomes
         // 0.
         put(n->param(DepthOfFieldParam::AutoFocusAdaptationSpeed), 0.6f);
         put(n->param(DepthOfFieldParam::AutoFocusTracking), 1.0f);
         put(n->param(DepthOfFieldParam::DebugBlurSize), 1.0f);
         // The focus point is scaled by the far plane, so 0.5 * 10000 gives the 5000 expected at
         // offset 56.
         put(n->param(DepthOfFieldParam::FocusPoint), 0.5f);
       },
       base(5000.0f, 100.0f, 1.0f, 1, 3, 1.0f)},
      {"points 0 is sent as 1", [](postdepthoffieldfx* n) { put(n->param(DepthOfFieldParam::AutoFocusPoints), 0.0f); },
       base(10000.0f, 100.0f, 0.0f, 0, 1, 0.0f)},
      {"points -7 is sent as 1",
       [](postdepthoffieldfx* n) { put(n->param(DepthOfFieldParam::AutoFocusPoints), -7.0f); },
       base(10000.0f, 100.0f, 0.0f, 0, 1, 0.0f)},
      {"points 20 is sent as 16",
       [](postdepthoffieldfx* n) { put(n->param(DepthOfFieldParam::AutoFocusPoints), 20.0f); },
       base(10000.0f, 100.0f, 0.0f, 0, 16, 0.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* n = make<postdepthoffieldfx>("PostDepthOfField", c.name);
    c.edit(n);
    // The last argument is passed through unchanged and expected at offset 84.
    expect_record(postdepthoffield_record(*n, camera, size, 0.025f), c.want);
  }
}

TEST_F(PostRecordsTest, SimpleImage2D) {
  Matrix identity;
  matrix_identity(identity);
  // The complete default record, with extra joined last so that its words replace those of the
  // base. Each rotation is expected twice: as an angle at 32 or 36, and as a Z rotation matrix at
  // 96 or 160.
  auto base = [&](int32_t op, float colour_rotation, float alpha_rotation, std::vector<Word> extra) {
    return join({{I(0, op), I(4, 0), F(8, 1.0f), F(12, 0.0f), F(16, 1.0f), F(20, 0.0f), I(24, 0), I(28, 0),
                  F(32, colour_rotation), F(36, alpha_rotation), I(40, 0), I(44, 0), F(48, 1.0f), F(52, 1.0f),
                  I(56, 0), I(60, 0), F(64, 0.0f), F(68, 0.0f), F(72, 1.0f), F(76, 1.0f), F(80, 0.0f), F(84, 0.0f),
                  F(88, 1.0f), F(92, 1.0f)},
                 matrix_words(96, matrix_from_euler(0.0f, 0.0f, colour_rotation)),
                 matrix_words(160, matrix_from_euler(0.0f, 0.0f, alpha_rotation)), size_words(224, 32, 24),
                 {F(240, 1.0f)}, extra});
  };
  namespace S = SimpleImage2DParam;
  // Values that all differ from the defaults, so a record that uses them can be told from one that
  // ignores them.
  auto alpha_transform = [](postsimpleimage2dfx* n) {
    put(n->param(S::AlphaRotation), 45.0f);
    put(n->param(S::AlphaScale2D), 3.0f, 4.0f);
    put(n->param(S::AlphaTranslation), 0.5f, -0.5f);
  };
  struct Case {
    const char* name;
    std::function<void(postsimpleimage2dfx*)> edit;
    std::vector<Word> want;
  };
  const std::vector<Case> cases = {
      {"defaults: no images, identity transforms", [](postsimpleimage2dfx*) {}, base(0, 0.0f, 0.0f, {})},
      {"operation 3.7 is sent as 3", [](postsimpleimage2dfx* n) { put(n->param(S::Operation), 3.7f); },
       base(3, 0.0f, 0.0f, {})},
      {"linked: the alpha transform follows the colour's",
       [&](postsimpleimage2dfx* n) {
         // The link is on by default, so these alpha settings must have no effect: both angles are
         // 30, and alpha translation and scale stay at the colour's (0, 0) and (1, 1).
         alpha_transform(n);
         put(n->param(S::ColorRotation), 30.0f);
       },
       base(0, 30.0f, 30.0f, {})},
      {"unlinked: the alpha transform is its own",
       [&](postsimpleimage2dfx* n) {
         alpha_transform(n);
         // With the link off, the angle 45, translation (0.5, -0.5) and scale (3, 4) set by
         // alpha_transform come through at 36 and 80 to 92.
         put(n->param(S::LinkAlphaToColorTransform), 0.0f);
         put(n->param(S::ColorTranslation), 0.25f, 0.125f);
         put(n->param(S::ColorScale2D), 0.5f, 2.0f);
       },
       base(0, 0.0f, 45.0f,
            {F(64, 0.25f), F(68, 0.125f), F(72, 0.5f), F(76, 2.0f), F(80, 0.5f), F(84, -0.5f), F(88, 3.0f),
             F(92, 4.0f)})},
      {"scalar parameters and switches",
       [](postsimpleimage2dfx* n) {
         put(n->param(S::ColorAsAlpha), 1.0f);
         // Switches stored as floats: 0.7 is sent as 1 and 0.4, just below, as 0.
         put(n->param(S::ColorRepeat), 0.7f);
         put(n->param(S::AlphaRepeat), 0.4f);
         put(n->param(S::ColorScale), -2.0f);
         put(n->param(S::ColorBase), 0.5f);
         put(n->param(S::AlphaScale), 3.0f);
         put(n->param(S::AlphaBase), -1.0f);
         put(n->param(S::Saturation), 2.5f);
       },
       base(0, 0.0f, 0.0f,
            {I(4, 1), F(8, -2.0f), F(12, 0.5f), F(16, 3.0f), F(20, -1.0f), I(24, 1), I(28, 0), F(240, 2.5f)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* n = make<postsimpleimage2dfx>("PostSimpleImage2D", c.name);
    c.edit(n);
    // Null images give 0 in the found words at 40 and 44, and a neutral aspect of 1 at 48 and 52.
    expect_record(postsimpleimage2d_record(*n, kSize, nullptr, nullptr), c.want);
  }
}

TEST_F(PostRecordsTest, SimpleImage2DTextureFields) {
  auto* node = make<postsimpleimage2dfx>("PostSimpleImage2D", "img");
  ASSERT_NE(node, nullptr);
  // The sizes give aspects that floats hold exactly, 1024 / 512 = 2 and 16 / 64 = 0.25, so plain
  // equality is enough. Only the second image has its rows top first, which shows that each flip
  // word follows its own texture.
  Texture* wide = texture("wide", 1024, 512, IMAGE_TYPE_RGBA8);
  Texture* tall = texture("tall", 16, 64, IMAGE_TYPE_RGBA8);
  tall->rows_top_first = 1;
  const auto bytes = postsimpleimage2d_record(*node, kSize, wide, tall);
  int32_t found_colour, found_alpha, flip_colour, flip_alpha;
  float aspect_colour, aspect_alpha;
  std::memcpy(&found_colour, bytes.data() + 40, 4);
  std::memcpy(&found_alpha, bytes.data() + 44, 4);
  std::memcpy(&aspect_colour, bytes.data() + 48, 4);
  std::memcpy(&aspect_alpha, bytes.data() + 52, 4);
  std::memcpy(&flip_colour, bytes.data() + 56, 4);
  std::memcpy(&flip_alpha, bytes.data() + 60, 4);
  EXPECT_EQ(found_colour, 1);
  EXPECT_EQ(found_alpha, 1);
  EXPECT_EQ(aspect_colour, 2.0f);
  EXPECT_EQ(aspect_alpha, 0.25f);
  EXPECT_EQ(flip_colour, 0);
  EXPECT_EQ(flip_alpha, 1);
}

TEST_F(PostRecordsTest, DisplaceAndAberration) {
  // The tag indices must be registered before the records are built. The mask expected below is 1
  // shifted by the index modulo 32: 35 leaves 3 and gives 8, 2 gives 4, and a name that is not
  // found counts as index 0 and gives 1.
  component_tags_set({{"sparks", 35}, {"glass", 2}});
  Camera camera;
  matrix_identity(camera.projection);
  camera.projection.m[2] = 0.25f;
  camera.projection.m[6] = -0.5f;
  struct Case {
    const char* name;
    const char* tags;
    int32_t bit;
  };
  const std::vector<Case> cases = {{"empty tag name: index 0", "", 1},
                                   {"index 35 wraps to bit 3", "sparks", 8},
                                   {"index 2", "glass", 4},
                                   {"an unknown name joins with index 0", "nowhere", 1},
                                   {"the whole text is one name", "sparks glass", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefixes keep the two nodes of a case from sharing a name.
    auto* d = make<postdisplacefx>("PostDisplace", std::string("d ") + c.name);
    d->param(DisplaceParam::IncludedTags)->text = c.tags;
    expect_record(postdisplace_record(*d, kSize, nullptr, nullptr),
                  join({size_words(0, 32, 24),
                        {F(16, 0.0f), F(20, 0.0f), F(24, 1.0f), F(28, 1.0f), F(32, 0.0f), I(36, c.bit), I(40, 0),
                         I(44, 0)}}));
    auto* a = make<postaberrationfx>("PostAberration", std::string("a ") + c.name);
    a->param(AberrationParam::IncludedTags)->text = c.tags;
    // The projection's m[2] and m[6] go in unchanged at 16 and 20, unlike in the depth of field
    // record, where half the view size is added. Offsets 24, 28 and 44, if inside the record, must
    // be zero.
    expect_record(postaberration_record(*a, camera, kSize),
                  join({size_words(0, 32, 24), {F(16, 0.25f), F(20, -0.5f), F(32, 1.0f), F(36, 1.0f), I(40, c.bit)}}));
  }
  // Edited values and found images.
  auto* d = make<postdisplacefx>("PostDisplace", "edited");
  put(d->param(DisplaceParam::RadialStrength), 2.0f, 0.5f);
  put(d->param(DisplaceParam::OffsetStrength), -0.1f, 0.3f);
  put(d->param(DisplaceParam::ColorSeparation), 7.0f);
  Texture* flipped = texture("flipped", 4, 4, IMAGE_TYPE_RGBA8);
  flipped->rows_top_first = 1;
  Texture* plain = texture("plain", 4, 4, IMAGE_TYPE_RGBA8);
  // One flipped and one plain image, so swapped flags at 40 and 44 would show. The tags are left
  // at their default, which gives the mask 1.
  expect_record(postdisplace_record(*d, kSize, flipped, plain),
                join({size_words(0, 32, 24),
                      {F(16, -0.1f), F(20, 0.3f), F(24, 2.0f), F(28, 0.5f), F(32, 7.0f), I(36, 1), I(40, 1),
                       I(44, 0)}}));
  auto* a = make<postaberrationfx>("PostAberration", "edited");
  put(a->param(AberrationParam::Strength), 4.0f);
  put(a->param(AberrationParam::Spread), 0.5f);
  // A size of 7 by 3 has no exact reciprocals, so this also pins how they are rounded.
  expect_record(postaberration_record(*a, camera, PostSize{7, 3}),
                join({size_words(0, 7, 3), {F(16, 0.25f), F(20, -0.5f), F(32, 4.0f), F(36, 0.5f), I(40, 1)}}));
}

TEST_F(PostRecordsTest, EveryPostNodePublishesItsRecordOnPost) {
  // Driven by the registered classes, so a newly registered type whose key starts with Post is
  // covered without editing this test.
  for (const NodeClassEntry& entry : texture_node_classes()) {
    const std::string key = entry.type_key;
    // rfind with position 0 can match only at the start of the key, which makes it a prefix test.
    if (key.rfind("Post", 0) != 0) continue;
    SCOPED_TRACE(key);
    auto* node = make<PostNode>(key, key);
    ASSERT_NE(node, nullptr);
    // Fatal, because outputs[0] is read next; a failure here ends the whole test, including the
    // remaining classes.
    ASSERT_EQ(node->outputs.size(), 1u);
    EXPECT_EQ(node->outputs[0]->name, "post");
    EXPECT_EQ(node->outputs[0]->type, ResourceType::PostEffect);
    // Compares addresses: the output points at the effect inside the node instead of a copy, so
    // the pointer is valid only while the node lives.
    EXPECT_EQ(node->outputs[0]->record, &node->effect);
    EXPECT_TRUE(node->effect.update);
    EXPECT_TRUE(node->effect.apply);
    EXPECT_TRUE(node->SkipFrameUpdate());
    EXPECT_EQ(node->label(), std::string(entry.node_class) + ":" + key);
    EXPECT_EQ(node->GetCvarTree()->owner, node);
    EXPECT_EQ(node->GetCvarTree()->name, key);
  }
}
