// Framebuffer slots and the framebuffer stack. The framebuffer code only reads the
// texture descriptions (size and type), so no GPU is needed here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "support/test_env.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

using testenv::count_of;

// Owns what the tests create. Process state is released before each test and again in TearDown,
// there while the framebuffers still exist. The textures are members, so they go after TearDown
// and outlive the framebuffers whose slots point at them.
class FramebufferTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override {
    process_state_release();
    for (auto* fb : framebuffers_) delete fb;
  }
  // Fills in just the size and type. The returned pointer stays valid when the vector grows,
  // because growth moves the unique_ptr and not the Texture.
  Texture* texture(int32_t w, int32_t h, int32_t type) {
    auto t = std::make_unique<Texture>();
    t->width = w;
    t->height = h;
    t->image_type = type;
    textures_.push_back(std::move(t));
    return textures_.back().get();
  }
  // TearDown deletes what this returns, so a test must not pass it to fbDestroy; that would free
  // it twice.
  GFXAPI::Framebuffer* framebuffer(const std::string& name) {
    framebuffers_.push_back(fbCreate(name));
    return framebuffers_.back();
  }
  std::vector<std::unique_ptr<Texture>> textures_;
  std::vector<GFXAPI::Framebuffer*> framebuffers_;
};

TEST_F(FramebufferTest, CreatedDirtyAndEmpty) {
  GFXAPI::Framebuffer* fb = framebuffer("fresh");
  EXPECT_EQ(fb->dirty, 1);
  EXPECT_EQ(fb->name, "fresh");
  EXPECT_EQ(fb->bound_colour_count, 0);
  for (const auto& slot : fb->slots) {
    EXPECT_EQ(slot.texture, nullptr);
  }
  // Counting a framebuffer without textures keeps its sizes and cleans it.
  fb->attachment_width = 7;
  EXPECT_EQ(setcurrent(fb), 1);
  EXPECT_EQ(fb->dirty, 0);
  EXPECT_EQ(fb->attachment_width, 7u);
  EXPECT_EQ(fbAttach(nullptr, 2, nullptr), 0);
  EXPECT_EQ(setcurrent(nullptr), 1);
}

TEST_F(FramebufferTest, SlotsSizesAndKindsAsTable) {
  struct Attach {
    int32_t slot;
    int32_t w, h, type, mip;
  };
  // Width and height are the expected attachment size: the smallest over all attachments, each
  // taken at its bound mip.
  struct Case {
    const char* name;
    std::vector<Attach> attachments;
    uint32_t width, height;
    std::vector<int32_t> colour_slots;
    const char* message;  // logged error, or null
  };
  // In "mip slot", 1920x1080 at mip 1 is 960x540, which is smaller than the full-size neighbour
  // and wins. In "deep mip", 4 >> 5 would be 0, so the size is held at 1. A texture of the wrong
  // kind is logged, yet it still stays attached and still counts towards the size.
  const std::vector<Case> cases = {
      {"mip slot", {{2, 1920, 1080, IMAGE_TYPE_RGBA8, 0}, {3, 1920, 1080, IMAGE_TYPE_RGBA16F, 1}}, 960, 540, {2, 3},
       nullptr},
      {"depth and colour", {{0, 1280, 720, IMAGE_TYPE_DEPTH32F_TARGET, 0}, {4, 1920, 1080, IMAGE_TYPE_RGBA8, 0}},
       1280, 720, {4}, nullptr},
      {"colour slots in slot order", {{5, 64, 64, IMAGE_TYPE_R32F, 0}, {2, 64, 64, IMAGE_TYPE_RGBA8, 0}}, 64, 64,
       {2, 5}, nullptr},
      {"deep mip stays one texel", {{2, 4, 4, IMAGE_TYPE_RGBA8, 5}}, 1, 1, {2}, nullptr},
      {"depth in a colour slot", {{2, 32, 16, IMAGE_TYPE_DEPTH32F_TARGET, 0}}, 32, 16, {2},
       "Trying to bind DEPTH/STENCIL texture to COLOR attachment:depth in a colour slot"},
      {"colour in the depth slot", {{0, 32, 16, IMAGE_TYPE_RGBA8, 0}}, 32, 16, {},
       "Trying to bind COLOR texture to DEPTH attachment:colour in the depth slot"},
      {"colour in the stencil slot", {{1, 32, 16, IMAGE_TYPE_R8, 0}}, 32, 16, {},
       "Trying to bind texturetype 10 to STENCIL attachment:colour in the stencil slot"},
      {"stencil types", {{1, 32, 16, IMAGE_TYPE_STENCIL8, 0}, {0, 32, 16, IMAGE_TYPE_DEPTH32F_STENCIL8, 0}}, 32, 16,
       {}, nullptr},
  };
  for (const Case& c : cases) {
    testenv::LogCapture log;
    GFXAPI::Framebuffer* fb = framebuffer(c.name);
    for (const Attach& a : c.attachments) {
      EXPECT_EQ(fbAttach(fb, a.slot, texture(a.w, a.h, a.type)), 1) << c.name;
      // The mip is written straight into the slot after attaching. That works because this
      // framebuffer is not current yet: it stays dirty, and fbMakeCurrent does the counting once
      // the mips are in place.
      fb->slots[a.slot].mip = a.mip;
    }
    EXPECT_EQ(fb->dirty, 1) << c.name;
    fbMakeCurrent(fb);
    EXPECT_EQ(fbGetCurrent(), fb);
    EXPECT_EQ(fb->dirty, 0) << c.name;
    EXPECT_EQ(fb->attachment_width, c.width) << c.name;
    EXPECT_EQ(fb->attachment_height, c.height) << c.name;
    // Only the first bound_colour_count entries are compared. Slots 0 and 1 hold depth and
    // stencil, so they don't appear in this list even when a colour texture was put there.
    EXPECT_EQ(std::vector<int32_t>(fb->bound_colour_slots, fb->bound_colour_slots + fb->bound_colour_count),
              c.colour_slots)
        << c.name;
    if (c.message) {
      EXPECT_EQ(count_of(log.text(), c.message), 1u) << log.text();
    } else {
      EXPECT_EQ(log.text().find(KLOG_COLOR_RED), std::string::npos) << log.text();
    }
  }
}

TEST_F(FramebufferTest, AttachingToTheCurrentFramebufferCountsAtOnce) {
  GFXAPI::Framebuffer* fb = framebuffer("current");
  fbMakeCurrent(fb);
  fbAttach(fb, 2, texture(100, 50, IMAGE_TYPE_RGBA8));
  // No second fbMakeCurrent is needed: attaching to the current framebuffer recounts it
  // immediately, which is why it is clean again here.
  EXPECT_EQ(fb->dirty, 0);
  EXPECT_EQ(fb->attachment_width, 100u);
  EXPECT_EQ(fbGetCurrent(), fb);
  // Another framebuffer stays dirty until it is counted; counting leaves the current one.
  GFXAPI::Framebuffer* other = framebuffer("other");
  fbAttach(other, 3, texture(10, 20, IMAGE_TYPE_RGBA8));
  EXPECT_EQ(other->dirty, 1);
  // fbBind counts the framebuffer without making it current and without touching the stack, as the
  // next lines confirm.
  EXPECT_EQ(fbBind(other), 1);
  EXPECT_EQ(other->dirty, 0);
  EXPECT_EQ(other->attachment_height, 20u);
  EXPECT_EQ(fbGetCurrent(), fb);
  EXPECT_EQ(fbStackDepth(), 0);
  EXPECT_EQ(fbAttach(fb, 6, nullptr), 0) << "there is no slot 6";
}

// Each axis is decided separately, and zero on either side means "not given". With 1280x0 set over
// 1920x1080 attached, the width is min(1280, 1920) = 1280 and the height falls back to 1080. With
// both sides zero the result is 0.
TEST_F(FramebufferTest, EffectiveSizeTakesTheSmallerOfSetAndAttachmentSize) {
  struct Case {
    int32_t set_w, set_h;
    uint32_t att_w, att_h;
    int32_t width, height;
  };
  const std::vector<Case> cases = {
      {1280, 720, 1920, 1080, 1280, 720}, {2560, 1440, 1920, 1080, 1920, 1080}, {0, 0, 1920, 1080, 1920, 1080},
      {1280, 0, 1920, 1080, 1280, 1080},  {512, 256, 0, 0, 512, 256},           {0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The sizes are written directly into a local framebuffer with no textures, so the getters are
    // tested apart from the counting.
    GFXAPI::Framebuffer fb;
    fb.set_width = c.set_w;
    fb.set_height = c.set_h;
    fb.attachment_width = c.att_w;
    fb.attachment_height = c.att_h;
    EXPECT_EQ(fbGetWidth(&fb), c.width) << c.set_w << " / " << c.att_w;
    EXPECT_EQ(fbGetHeight(&fb), c.height) << c.set_h << " / " << c.att_h;
  }
  EXPECT_EQ(fbGetWidth(nullptr), 0);
}

TEST_F(FramebufferTest, SevenPushesFitTheEighthOverflows) {
  std::vector<GFXAPI::Framebuffer*> fbs;
  for (int i = 0; i < 9; ++i) fbs.push_back(framebuffer("fb" + std::to_string(i)));
  testenv::LogCapture log;
  for (int i = 0; i < 7; ++i) {
    fbMakeCurrent(fbs[i]);
    fbPush();
    EXPECT_EQ(fbStackDepth(), i + 1);
  }
  // The stack holds seven places. The eighth push is refused, and the message names fb6, the last
  // framebuffer that was saved, not the one being pushed.
  fbMakeCurrent(fbs[7]);
  fbPush();
  EXPECT_EQ(fbStackDepth(), 7);
  EXPECT_EQ(count_of(log.text(), "Framebuffer stack overflow! (current top:fb6)"), 1u) << log.text();
  EXPECT_EQ(fbGetCurrent(), fbs[7]) << "an overflow changes nothing";
  // Pops give the framebuffers back newest first.
  for (int i = 6; i >= 0; --i) {
    fbPop();
    EXPECT_EQ(fbGetCurrent(), fbs[i]);
    EXPECT_EQ(fbStackDepth(), i);
  }
  EXPECT_EQ(log.text().find("underflow"), std::string::npos);
  // The stack is empty here, so this pop restores nothing and fbs[0] stays current. The message
  // still names fb0, the framebuffer last saved in the bottom place.
  fbPop();
  EXPECT_EQ(count_of(log.text(), "Framebuffer stack underflow! (current bottom:fb0)"), 1u) << log.text();
  EXPECT_EQ(fbGetCurrent(), fbs[0]);
}

TEST_F(FramebufferTest, StackMessagesAsTable) {
  struct Case {
    const char* name;
    int pushes;  // of the default (null) framebuffer
    int pops;
    const char* message;
  };
  // Nothing is made current in these cases, so each push saves null, which the messages print as
  // <default>. Null takes up a place like any framebuffer: of eight pushes, seven fit and the
  // eighth overflows.
  const std::vector<Case> cases = {
      {"empty stack", 0, 1, "Framebuffer stack underflow! (current bottom:<default>)"},
      {"balanced", 3, 3, nullptr},
      {"default on top", 8, 0, "Framebuffer stack overflow! (current top:<default>)"},
  };
  for (const Case& c : cases) {
    fb_stack_test_clear();  // each case starts from an empty stack
    testenv::LogCapture log;
    for (int i = 0; i < c.pushes; ++i) fbPush();
    for (int i = 0; i < c.pops; ++i) fbPop();
    if (c.message) {
      EXPECT_EQ(count_of(log.text(), c.message), 1u) << c.name << ": " << log.text();
    } else {
      EXPECT_EQ(log.text().find("Framebuffer stack"), std::string::npos) << c.name;
    }
    EXPECT_EQ(fbGetCurrent(), nullptr) << c.name;
  }
}

TEST_F(FramebufferTest, PopCountsTheRestoredFramebuffer) {
  GFXAPI::Framebuffer* outer = framebuffer("outer");
  fbMakeCurrent(outer);
  fbPush();
  GFXAPI::Framebuffer* inner = framebuffer("inner");
  fbMakeCurrent(inner);
  // The outer framebuffer changes while it is saved; pop counts it again.
  fbAttach(outer, 2, texture(30, 40, IMAGE_TYPE_RGBA8));
  // The outer framebuffer is not current now, so attaching only marks it dirty; its width of 30 is
  // known once the pop recounts it.
  EXPECT_EQ(outer->dirty, 1);
  fbPop();
  EXPECT_EQ(fbGetCurrent(), outer);
  EXPECT_EQ(outer->dirty, 0);
  EXPECT_EQ(outer->attachment_width, 30u);
}

// A framebuffer whose owner goes is freed; the current framebuffer and the saved
// places stop pointing at it, so a later pop restores no freed framebuffer.
TEST_F(FramebufferTest, ADestroyedFramebufferIsNeitherCurrentNorSaved) {
  GFXAPI::Framebuffer* keep = framebuffer("keep");
  // Created directly and not through the fixture, because fbDestroy frees it below and TearDown
  // would delete it again.
  GFXAPI::Framebuffer* gone = fbCreate("gone");
  fbMakeCurrent(gone);
  fbPush();  // saves "gone"
  fbMakeCurrent(keep);
  fbPush();  // saves "keep"
  // "gone" is now both current and in the bottom saved place, with "keep" above it, so the destroy
  // has to clear two references. The saved place is set to null rather than removed: two pops are
  // still needed to empty the stack.
  fbMakeCurrent(gone);
  fbDestroy(gone);
  EXPECT_EQ(fbGetCurrent(), nullptr);
  fbPop();
  EXPECT_EQ(fbGetCurrent(), keep);
  fbPop();
  EXPECT_EQ(fbGetCurrent(), nullptr) << "the saved place of the destroyed framebuffer holds null";
  EXPECT_EQ(fbStackDepth(), 0);
  fbDestroy(nullptr);
}

// Slots are looked at in order and unsuitable types are passed over. The sampled depth texture in
// slot 0 gives no result, so slot 1 is found next; once slot 0 holds a real depth target, it wins
// over slot 1.
TEST_F(FramebufferTest, DepthAttachmentIsTheFirstAttachableDepthTexture) {
  GFXAPI::Framebuffer* fb = framebuffer("depth");
  Texture* sampled_depth = texture(8, 8, IMAGE_TYPE_DEPTH32F);
  Texture* target = texture(8, 8, IMAGE_TYPE_DEPTH32F_STENCIL8);
  fbAttach(fb, 0, sampled_depth);
  EXPECT_EQ(fb_depth_attachment(fb), nullptr) << "type 2 is never an attachment";
  fbAttach(fb, 1, target);
  EXPECT_EQ(fb_depth_attachment(fb), target);
  fbAttach(fb, 0, texture(8, 8, IMAGE_TYPE_DEPTH32F_TARGET));
  EXPECT_EQ(fb_depth_attachment(fb), fb->slots[0].texture);
  EXPECT_EQ(fb_depth_attachment(nullptr), nullptr);
}

}  // namespace
