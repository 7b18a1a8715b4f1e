// A small project rendered frame by frame as the player renders it, whose picture
// goes through texture, value and resource nodes that no other scene covers, read
// back against a CPU reference:
//   - "Resource: ImageBuffer" hands the scene layer's colour to a custom
//     processor (TexProcessCustom) that inverts it;
//   - "Resource: Texture" hands a PNG from the project's resources to a second
//     custom processor that copies it;
//   - ValueManual drives the custom block's first factor, and ValueQuantize,
//     fed by another ValueManual, the file effect's first factor;
//   - the output buffer's chain: the custom block (PostCustom) mixes the scene
//     with the inverted picture, the file effect (PostCustomExternal) scales and
//     tints it, the overlay (PostSimpleImage2D) lays the PNG over a quarter and
//     the screenshot node (PostScreenshot) passes it on and accumulates it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/image/png_writer.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/layer.h"
#include "fx/scene/outputbufferfx.h"
#include "fx/texture/postcustomexternalfx.h"
#include "fx/texture/postcustomfx.h"
#include "fx/texture/postscreenshotfx.h"
#include "fx/texture/postsimpleimage2dfx.h"
#include "fx/texture/texprocesscustomfx.h"
#include "fx/values/values_nodes.h"
#include "post_test_env.h"
#include "support/source_assets.h"
#include "support/test_env.h"

namespace texture_scene_test {

namespace {

using posttest::Picture;
using Rgb = std::array<float, 3>;

constexpr int kWidth = 32;
constexpr int kHeight = 24;
// The PNG covers the overlay's quarter texel for pixel.
constexpr int kImageWidth = 16;
constexpr int kImageHeight = 12;

// The scene's picture: affine in x and y in every channel (so that the
// screenshot's filtered samples have an exact reference), alpha 1.
Rgb scene_colour(float x, float y) {
  return {x / kWidth, y / kHeight, 0.75f - 0.5f * y / kHeight + 0.25f * x / kWidth};
}

// The PNG's texel (column, row from the top) in 0..255.
std::array<uint8_t, 3> image_texel(int column, int row) {
  return {static_cast<uint8_t>(column * 16), static_cast<uint8_t>(row * 20),
          static_cast<uint8_t>(255 - 8 * (column + row))};
}

// Publishes the scene layer on "img" and in the registry as "SceneLayer".
class SceneLayer : public EngineComponent {
 public:
  SceneLayer(Texture* colour, Texture* depth, ResourceRegistry* registry)
      : EngineComponent(0, "Scene"), registry(registry) {
    layer = std::make_unique<LayerResource>("SceneLayer", nullptr);
    layer->color_target = colour;
    layer->depth_target = depth;
    layer->hidden = 1;
    out = EngineComponentAddPin(this, "img", ResourceType::Layer);
    out->record = layer.get();
    registry_insert_into(registry, "SceneLayer", layer.get());
  }
  ~SceneLayer() override {
    if (registry_holds(registry, layer.get())) registry->records.erase("SceneLayer");
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  ResourceRegistry* registry = nullptr;
  std::unique_ptr<LayerResource> layer;
  OutputPin* out = nullptr;
};

// The custom processor's template with another body for its main function.
std::string processor_program(const std::string& body) {
  std::string text = kTexProcessCustomTemplate;
  const std::string old_body =
      "\tfloat depth = texelFetch(sSource, ivec2(pixel_pos), 0).r;\n"
      "\timageStore(imDest, ivec2(pixel_pos), vec4(depth));\n";
  const std::size_t at = text.find(old_body);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, old_body.size(), body);
  return text;
}

}  // namespace

class TextureSceneTest : public posttest::PostTest {
 protected:
  void SetUp() override {
    PostTest::SetUp();
    ASSERT_TRUE(testenv::copy_source_asset("shaders/custom", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/texture_processing", asset("")));
    register_values_nodes();
  }

  EngineComponent* node(const char* key, const std::string& name) {
    EngineComponent* c = create(key, name);
    EXPECT_NE(c, nullptr) << key;
    return c;
  }
  // Exposes the parameter and connects the value node's output to it.
  void drive(EngineComponent* consumer, const std::string& parameter, EngineComponent* value) {
    Cvar* c = CvarTreeNodeFindCvar(parameter, consumer->GetCvarTree());
    ASSERT_NE(c, nullptr) << parameter;
    c->graph_exposed = true;
    InputPin* pin = component_add_exposed_input(consumer, c);
    graph_structure_changed();
    ASSERT_TRUE(component_connect_from_editor(consumer, pin, value->outputs[0]->id));
  }
  static void connect(EngineComponent* consumer, const char* input, OutputPin* from) {
    ASSERT_TRUE(component_connect_from_editor(consumer, consumer->FindInputPin(input), from->id));
  }

  SceneLayer* scene_ = nullptr;
};

TEST_F(TextureSceneTest, ThePictureThroughProcessorsValuesResourcesAndTheChainMatchesTheCpu) {
  // ----- the scene layer and the PNG resource
  Picture scene(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = scene_colour(static_cast<float>(x), static_cast<float>(y));
      scene.set(x, y, c[0], c[1], c[2]);
    }
  }
  Texture* colour = texture("scene/colour", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
  posttest::upload_rgba16f(colour, scene);
  Texture* depth = texture("scene/depth", kWidth, kHeight, IMAGE_TYPE_DEPTH32F_TARGET);
  scene_ = new SceneLayer(colour, depth, project_->registry);
  project_->components->push_back(scene_);
  ASSERT_TRUE(registry_holds(project_->registry, scene_->layer.get()));

  std::vector<uint8_t> rgb;
  for (int row = 0; row < kImageHeight; ++row) {
    for (int column = 0; column < kImageWidth; ++column) {
      const std::array<uint8_t, 3> t = image_texel(column, row);
      rgb.insert(rgb.end(), t.begin(), t.end());
    }
  }
  std::vector<uint8_t> png;
  ASSERT_TRUE(png_encode_rgb(rgb.data(), kImageWidth, kImageHeight, png));
  write_asset("textures/checker.png", std::string(png.begin(), png.end()));
  write_asset("projects/p/resources.json",
              R"({"texture_resources": [{"name": "checker", "path": "textures/checker.png"}]})");
  ASSERT_TRUE(resources_load("projects/p/resources.json"));

  // ----- the processors and the resource nodes
  EngineComponent* image_buffer = node("ResourcImageBuffer", "IB");
  EngineComponent* by_name = node("ResourceTexture", "RT");
  auto* invert = static_cast<texprocesscustomfx*>(node("TexProcessCustom", "Invert"));
  auto* copy = static_cast<texprocesscustomfx*>(node("TexProcessCustom", "Copy"));
  ASSERT_TRUE(image_buffer && by_name && invert && copy);
  set(image_buffer, "Image Buffer", {}, "SceneLayer");
  set(by_name, "Texture", {}, "checker");
  connect(invert, "txt color", image_buffer->outputs[1]);
  connect(copy, "txt color", by_name->outputs[0]);
  set(invert, "Program", {},
      processor_program("\tvec4 c = texelFetch(sSource, ivec2(pixel_pos), 0);\n"
                        "\timageStore(imDest, ivec2(pixel_pos), vec4(vec3(1.0) - c.rgb, 1.0));\n")
          .c_str());
  set(copy, "Program", {},
      processor_program("\timageStore(imDest, ivec2(pixel_pos), texelFetch(sSource, ivec2(pixel_pos), 0));\n").c_str());
  for (texprocesscustomfx* p : {invert, copy}) {
    p->ConfigurationLoaded();  // compiled at the next processing, as after a load
    set(p, "Export", {1.0f});
  }

  // ----- the value nodes: Gain gives 0.2 + 0.3; Raw gives 0.9, quantized to
  // floor((0.9 + 0.1) / 0.4) * 0.4 - 0.1 = 0.7
  EngineComponent* gain = node("ValueManual", "Gain");
  EngineComponent* raw = node("ValueManual", "Raw");
  EngineComponent* steps = node("ValueQuantize", "Steps");
  ASSERT_TRUE(gain && raw && steps);
  set(gain, "value 1", {0.2f});
  set(gain, "value 3", {0.3f, 0.0f, 0.0f});
  set(raw, "value 1", {0.4f});
  set(raw, "value 3", {0.5f, 0.0f, 0.0f});
  set(steps, "Step", {0.4f, 0.4f, 0.4f});
  set(steps, "Offset", {0.1f, 0.1f, 0.1f});
  drive(steps, "Input", raw);

  // ----- the chain
  auto* output = static_cast<outputbufferfx*>(node("OutputBuffer", "Output"));
  auto* mix = make<postcustomfx>("PostCustom", "Mix");
  auto* tint = make<postcustomexternalfx>("PostCustomExternal", "Tint");
  auto* overlay = make<postsimpleimage2dfx>("PostSimpleImage2D", "Overlay");
  auto* shot = make<postscreenshotfx>("PostScreenshot", "Shot");
  ASSERT_TRUE(output && mix && tint && overlay && shot);
  graph_structure_changed();
  ASSERT_TRUE(component_connect_from_editor(output, output->image_input, scene_->out->id));
  for (PostNode* effect : std::initializer_list<PostNode*>{mix, tint, overlay, shot}) {
    ASSERT_TRUE(component_connect_from_editor(output, output->post_input, effect->output->id));
  }
  set(mix, "program", {},
      "\n{\n    outColor = outColor * params.param1 + texture(sImage1, vTexcoord1) * params.param2;\n}\n");
  set(mix, "Param2", {0.25f});
  set(mix, "Texture1", {}, "texprocesscustomfx/Invert/Color");
  drive(mix, "Param1", gain);
  tint->ConfigurationLoaded();  // the default file, as a loaded graph builds it
  set(tint, "Color 1", {1.0f, 0.5f, 0.25f, 1.0f});
  drive(tint, "Param 1", steps);
  namespace S = SimpleImage2DParam;
  overlay->param(S::ColorTexture)->text = "checker";
  overlay->param(S::ColorScale2D)->value[0] = 0.5f;
  overlay->param(S::ColorScale2D)->value[1] = 0.5f;
  overlay->param(S::ColorTranslation)->value[0] = 0.25f;
  overlay->param(S::ColorTranslation)->value[1] = 0.25f;

  // Two frames; the second restarts the accumulation, so that the first frame's
  // order of work (the processors may run after the chain) does not count.
  shot->param(PostScreenshotParam::Reset)->value[0] = 1.0f;
  render(1);
  shot->param(PostScreenshotParam::Reset)->value[0] = 0.0f;
  render(1);

  // ----- the values reached the parameters
  EXPECT_NEAR(mix->param(PostCustomParam::Param1)->value[0], 0.5f, 1e-6f);
  EXPECT_NEAR(tint->param(PostCustomExternalParam::Param1)->value[0], 0.7f, 1e-6f);

  // ----- the processors' outputs
  ASSERT_NE(invert->output, nullptr);
  const Picture inverted = posttest::download_rgba16f(invert->output);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(inverted.at(x, y)[c], 1.0f - scene.at(x, y)[c], 2e-3f) << "inverted " << x << "," << y;
      }
    }
  }
  auto* checker = dynamic_cast<TextureResource*>(registry_find(project_->registry, "checker"));
  ASSERT_TRUE(checker && checker->texture);
  ASSERT_EQ(by_name->outputs[0]->record, checker) << "the registry's own record on the pin";
  ASSERT_NE(copy->output, nullptr);
  ASSERT_EQ(copy->output->width, kImageWidth);
  ASSERT_EQ(copy->output->height, kImageHeight);
  const std::vector<uint8_t> copied = read_level(copy->output);
  ASSERT_EQ(copied.size(), static_cast<std::size_t>(kImageWidth * kImageHeight * 4));
  // The file's rows in their order (textures hold their top row first).
  for (int row = 0; row < kImageHeight; ++row) {
    for (int column = 0; column < kImageWidth; ++column) {
      const std::array<uint8_t, 3> want = image_texel(column, row);
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(copied[(row * kImageWidth + column) * 4 + c], want[c]) << "copied " << column << "," << row;
      }
    }
  }

  // ----- the shown picture
  const LayerResource* shown = scenetest::shown_layer();
  ASSERT_EQ(shown, output->layer.get());
  ASSERT_NE(shown->color_target, colour);
  const Picture out = posttest::download_rgba16f(shown->color_target);
  // Before the overlay: (Param1 scene + Param2 inverted) x Param 1 x tint; alpha
  // Param1 + Param2.
  const Rgb tint_colour = {1.0f, 0.5f, 0.25f};
  auto chained = [&](float x, float y) {
    const Rgb s = scene_colour(x, y);
    Rgb v{};
    for (int c = 0; c < 3; ++c) v[c] = (0.5f * s[c] + 0.25f * (1.0f - s[c])) * 0.7f * tint_colour[c];
    return v;
  };
  int overlaid = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
      const float* got = out.at(x, y);
      if (x >= kWidth / 2 && y >= kHeight / 2) {
        // The PNG upright, texel for pixel: its top row on the quarter's first row.
        const std::array<uint8_t, 3> want = image_texel(x - kWidth / 2, y - kHeight / 2);
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c] / 255.0f, 0.01f) << "channel " << c;
        ++overlaid;
      } else {
        const Rgb want = chained(static_cast<float>(x), static_cast<float>(y));
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c], 3e-3f) << "channel " << c;
        ASSERT_NEAR(got[3], 0.75f, 2e-3f);
      }
    }
  }
  EXPECT_EQ(overlaid, kWidth * kHeight / 4);

  // ----- the screenshot's accumulation: one frame since the reset; its texel
  // (4x + 1, 4y + 1) samples the picture an eighth of a pixel before pixel
  // (x, y), linearly filtered, which is exact where the picture is affine.
  ASSERT_NE(shot->supersampled, nullptr);
  ASSERT_EQ(shot->supersampled->width, 4 * kWidth);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(texture_read_level_now(shot->supersampled->id, 0, 0, &bytes));
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(16 * kWidth * kHeight * 16));
  std::vector<float> texels(bytes.size() / 4);
  std::memcpy(texels.data(), bytes.data(), bytes.size());
  for (int y = 1; y < kHeight; ++y) {
    for (int x = 1; x < kWidth; ++x) {
      if (x >= kWidth / 2 - 1 && y >= kHeight / 2 - 1) continue;  // the overlay and its edge
      const float* t = texels.data() + ((4 * y + 1) * 4 * kWidth + 4 * x + 1) * 4;
      const Rgb want = chained(x - 0.125f, y - 0.125f);
      for (int c = 0; c < 3; ++c)
        ASSERT_NEAR(t[c], want[c], 3e-3f) << "target at " << x << "," << y << " channel " << c;
      ASSERT_EQ(t[3], 1.0f) << "one frame since the reset, at " << x << "," << y;
    }
  }
}

}  // namespace texture_scene_test
