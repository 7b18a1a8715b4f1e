#include "ui/gradient_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/api/image/cpu_image.h"
#include "engine/graph/backups.h"
#include "engine/graph/gradient_set.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/gradient.h"
#include "param_test_env.h"
#include "support/test_env.h"
#include "support/thread_time.h"
#include "system/cmdline.h"
#include "system/half_float.h"
#include "ui/editor_layout.h"
#include "ui/editor_save.h"
#include "ui/gradient_widget.h"
#include "ui/icon_glyphs.h"

namespace {

class GradientManagerTest : public uitest::ParamUiTest {
 protected:
  void TearDown() override {
    // The records and gradients of the test registry.
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Gradient)) {
      gradient_manager_delete(gradient_manager_state(), static_cast<GradientResource*>(r));
    }
    ParamUiTest::TearDown();
  }
  GradientResource* add(const std::string& name, std::vector<GradientEntry> entries, int32_t interpolation = 0) {
    auto gradient = std::make_unique<Gradient>();
    gradient->entries = std::move(entries);
    gradient->interpolation = interpolation;
    GradientResource* record = registry_add_gradient_to(gradient_set_owner(), name, gradient.get());
    record->owned_gradient = std::move(gradient);
    return record;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Gradient)) out.push_back(r->name);
    return out;
  }
  // Frames of the window at place_ (at the origin, 600 x 700 unless a test
  // puts it elsewhere).
  void window_frames(int count = 1) {
    for (int i = 0; i < count; ++i) {
      ui_->frame([&] {
        ImGui::SetNextWindowPos(place_.Min);
        ImGui::SetNextWindowSize(place_.GetSize());
        ui_gradient_manager_window(gradient_manager_state());
      });
    }
  }
  // The gradients' rows (framed child windows) drawn in the last frame, top
  // to bottom.
  static std::vector<ImGuiWindow*> rows() {
    std::vector<ImGuiWindow*> out;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->Active && std::string(w->Name).find("GradientEditor") != std::string::npos) out.push_back(w);
    }
    std::sort(out.begin(), out.end(), [](ImGuiWindow* a, ImGuiWindow* b) { return a->Pos.y < b->Pos.y; });
    return out;
  }
  // Moves the pointer over the part of the row that lies inside the manager
  // window, as a user looking for the button would, until the row's button
  // `label` is under it; the point found, or none when no part of the button
  // can be reached there.
  std::optional<ImVec2> reach_button(size_t row, const std::string& label) {
    window_frames();
    const std::vector<ImGuiWindow*> found = rows();
    if (row >= found.size()) return std::nullopt;
    ImGuiWindow* child = found[row];
    const ImGuiID id = child->GetIDNoKeepAlive(label.c_str());
    ImRect area(child->Pos, ImVec2(child->Pos.x + child->Size.x, child->Pos.y + child->Size.y));
    area.ClipWith(place_);
    for (float y = area.Min.y + 1; y < area.Max.y; y += 4) {
      for (float x = area.Min.x + 1; x < area.Max.x; x += 4) {
        ui_->mouse(x, y);
        window_frames();
        if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }
  ImRect place_{ImVec2(0, 0), ImVec2(600, 700)};
  void window_click(float x, float y) {
    ui_->mouse(x, y);
    window_frames();
    ui_->button(0, true);
    window_frames();
    ui_->button(0, false);
    window_frames();
  }
  // A texel of the gradient texture's CPU image as floats.
  static std::array<float, 4> texel(int32_t row, int32_t column) {
    const CpuImage* image = gradient_texture_cpu_image();
    const auto* halves = reinterpret_cast<const uint16_t*>(image->pixels) + (row * kGradientTextureWidth + column) * 4;
    return {half_to_float(halves[0]), half_to_float(halves[1]), half_to_float(halves[2]), half_to_float(halves[3])};
  }
};

TEST_F(GradientManagerTest, AddNamesByTheFirstFreeNumberWithOneWhiteMark) {
  add("Unnamed Gradient 2", {{0, 0, 0, 1, 0}});
  GradientResource* first = gradient_manager_add();
  GradientResource* second = gradient_manager_add();
  EXPECT_EQ(first->name, "Unnamed Gradient 1");
  EXPECT_EQ(second->name, "Unnamed Gradient 3");
  ASSERT_EQ(first->gradient->entries.size(), 1u);
  const GradientEntry& e = first->gradient->entries[0];
  EXPECT_EQ((std::vector<float>{e.r, e.g, e.b, e.a, e.position}), (std::vector<float>{1, 1, 1, 1, 0}));
  EXPECT_EQ(first->gradient->row, -1);
  window_frames();
  EXPECT_NE(first->gradient->row, -1) << "the window re-bakes unbaked gradients";
  // Finding a free name is what the search is for: no "not found" warning.
  EXPECT_EQ(log_text().find("not found"), std::string::npos) << log_text();
}

TEST_F(GradientManagerTest, ClonesCopyEntriesAndInterpolationUnderNumberedNames) {
  GradientResource* sky = add("Sky", {{0, 0, 1, 0.5f, 0}, {1, 1, 1, 1, 1}}, 1);
  GradientResource* one = gradient_manager_clone(sky);
  GradientResource* two = gradient_manager_clone(sky);
  EXPECT_EQ(one->name, "Sky Clone #1");
  EXPECT_EQ(two->name, "Sky Clone #2");
  for (GradientResource* c : {one, two}) {
    EXPECT_NE(c->gradient, sky->gradient);
    EXPECT_EQ(c->gradient->interpolation, 1);
    ASSERT_EQ(c->gradient->entries.size(), 2u);
    EXPECT_EQ(c->gradient->entries[0].a, 0.5f);
    EXPECT_EQ(c->gradient->row, -1);
  }
}

TEST_F(GradientManagerTest, ARenameOntoATakenNameIsRefused) {
  GradientResource* sky = add("Sky", {{0, 0, 1, 1, 0}});
  add("Sea", {{0, 1, 1, 1, 0}});
  EXPECT_FALSE(gradient_manager_rename(sky, "Sea"));
  EXPECT_FALSE(gradient_manager_rename(sky, ""));
  EXPECT_EQ(names(), (std::vector<std::string>{"Sea", "Sky"}));
  EXPECT_EQ(registry_find(current_registry(), "Sky"), sky);
  EXPECT_TRUE(gradient_manager_rename(sky, "Dawn"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Dawn", "Sea"}));
  EXPECT_EQ(registry_find(current_registry(), "Dawn"), sky);
  EXPECT_EQ(sky->name, "Dawn");
}

// A name typed at the end of a gradient's name is given to the gradient when
// the field lets go of the keyboard, however it lets go; Escape gives the old
// name back. While it is typed the gradient keeps its name, also through a
// timed backup between two typed letters: the backup ends no edit, and writes
// nothing outside its own folder (the shared gradients' file stays as the last
// save wrote it).
TEST_F(GradientManagerTest, ATypedNameIsGivenWhenTheFieldLetsGo) {
  struct Case {
    const char* how;
    std::function<void()> let_go;
    const char* sky;  // the gradient's name afterwards
    bool backup_while_typed = false;
  };
  const auto press = [this](ImGuiKey key) {
    return [this, key] {
      ui_->key(key, true);
      window_frames();
      ui_->key(key, false);
      window_frames();
    };
  };
  const Case cases[] = {
      {"Return", press(ImGuiKey_Enter), "Sky Dawn"},
      {"a click elsewhere in the window", [this] { window_click(300, 650); }, "Sky Dawn"},
      {"a click into the other gradient's name",
       [this] {
         const std::optional<ImVec2> other = reach_button(0, "##Name");
         ASSERT_TRUE(other);
         window_click(other->x, other->y);
       },
       "Sky Dawn"},
      {"the window no longer drawn, then the save",
       [this] {
         ui_->frame([] {});
         ui_->frame([] {});
         gradient_manager_finish_edit();
       },
       "Sky Dawn"},
      {"Escape", press(ImGuiKey_Escape), "Sky"},
      {"a backup between two typed letters, then Escape", press(ImGuiKey_Escape), "Sky", true},
  };
  // The shared set, as the editor has it: owned by the global project, whose
  // file the saves write.
  global_project_set(project_create("global"));
  const std::filesystem::path shared_file = asset("projects/global/resources.json");
  std::filesystem::create_directories(shared_file.parent_path());
  std::filesystem::create_directories(asset(project_->path));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    GradientResource* sky = add("Sky", {{0, 0, 1, 1, 0}});
    GradientResource* sea = add("Sea", {{0, 1, 1, 1, 0}});
    ASSERT_TRUE(gradient_resources_save(shared_file.string()));
    const std::string shared_text = testenv::read_text_file(shared_file);
    // Sea's row comes first (name order): Sky's field is the second row's.
    const std::optional<ImVec2> field = reach_button(1, "##Name");
    ASSERT_TRUE(field);
    window_click(field->x + 60, field->y);  // past the end of the name
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    const std::string typed = " Dawn";
    for (std::size_t k = 0; k < typed.size(); ++k) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(typed[k]));
      window_frames();
      if (c.backup_while_typed && k == 1) {
        // An editor run's timed backup, its interval passed after an edit.
        static const char* const editor_args[] = {"kestrune", "-ui"};
        cmdlineSet(2, editor_args);
        editor_project_files_install();
        advance(kBackupIntervalSeconds + 1);
        backups_note_edit();
        UpdateBackups(project_list());
        backups_finish();
        cmdlineSet(0, nullptr);
        EXPECT_NE(findLatestBackup(project_->path), project_->path) << "no backup was made";
        EXPECT_EQ(sky->name, "Sky") << "the backup ended the edit";
        ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the field let go";
      }
    }
    EXPECT_EQ(sky->name, "Sky") << "renamed while typing";
    c.let_go();
    window_frames();
    EXPECT_EQ(sky->name, c.sky);
    EXPECT_EQ(sea->name, "Sea");
    EXPECT_EQ(registry_find(gradient_set_owner(), c.sky), sky);
    EXPECT_EQ(testenv::read_text_file(shared_file), shared_text) << "the shared file was written";
    for (GradientResource* g : gradient_set_records()) gradient_manager_delete(gradient_manager_state(), g);
    // Half a second: the next case's click is no double-click.
    window_frames(30);
  }
}

TEST_F(GradientManagerTest, DeletingTheEditedGradientLeavesNoHoldOnIt) {
  GradientResource* sky = add("Sky", {{0, 0, 1, 1, 0}, {1, 1, 1, 1, 1}});
  add("Zinc", {{0.5f, 0.5f, 0.5f, 1, 0}});
  gradient_manager_state().edited_gradient = sky->gradient;
  window_frames(3);  // the editor is open: state, marks and mark selection exist
  ASSERT_NE(gradient_state_find(sky->gradient), nullptr);
  ASSERT_NE(gradient_mark_selection().selected, nullptr);
  const Gradient* old_address = sky->gradient;
  const std::optional<ImVec2> del = reach_button(0, std::string(kIconTrash) + "##Del");
  ASSERT_TRUE(del);
  window_click(del->x, del->y);
  EXPECT_EQ(names(), (std::vector<std::string>{"Zinc"}));
  EXPECT_EQ(gradient_manager_state().edited_gradient, nullptr);
  EXPECT_EQ(gradient_state_find(old_address), nullptr);
  EXPECT_EQ(gradient_mark_selection().dragged, nullptr);
  // A new gradient, possibly at the freed address, starts with its own marks
  // and no editor; further frames use nothing of the deleted one.
  GradientResource* fresh = gradient_manager_add();
  window_frames(3);
  EXPECT_EQ(gradient_manager_state().edited_gradient, nullptr);
  ASSERT_NE(gradient_state_find(fresh->gradient), nullptr);
  EXPECT_EQ(gradient_state_find(fresh->gradient)->marks.size(), 1u);
  const auto* zinc = static_cast<GradientResource*>(registry_find(current_registry(), "Zinc"));
  ASSERT_GE(zinc->gradient->row, 0);
  const auto row = texel(zinc->gradient->row, 0);
  EXPECT_NEAR(row[0], 0.5f, 1e-3f) << "the remaining gradients were baked again";
}

// At its first-use place, at the smallest and the usual display size, the
// window is narrower than a row once was: every control of a row must still
// lie inside it, and a click on Delete deletes that gradient.
TEST_F(GradientManagerTest, ARowsControlsCanBeClickedAtTheFirstUsePlace) {
  for (const ImVec2 display : {ImVec2(1280, 720), ImVec2(1920, 1080), ImVec2(3840, 2160)}) {
    SCOPED_TRACE(testing::Message() << display.x << " x " << display.y);
    ImGui::GetIO().DisplaySize = display;
    const std::vector<EditorWindowPlace> layout = editor_first_use_layout(display, editor_menu_bar_height());
    const EditorWindowPlace* manager = editor_window_place(layout, kWindowGradientManager);
    ASSERT_NE(manager, nullptr);
    place_ = ImRect(manager->pos, ImVec2(manager->pos.x + manager->size.x, manager->pos.y + manager->size.y));
    add("Sky", {{0, 0, 1, 1, 0}, {1, 1, 1, 1, 1}});
    add("Zinc", {{0.5f, 0.5f, 0.5f, 1, 0}});

    for (const char* icon : {kIconSliders, kIconClone}) {
      EXPECT_TRUE(reach_button(0, std::string(icon) + (icon == kIconSliders ? "##Edit" : "##Clone"))) << icon;
    }
    const std::optional<ImVec2> del = reach_button(0, std::string(kIconTrash) + "##Del");
    ASSERT_TRUE(del) << "Delete lies outside the window";
    window_click(del->x, del->y);
    EXPECT_EQ(names(), (std::vector<std::string>{"Zinc"}));
    // The name field can be reached too, and the row lies within the window.
    window_frames();
    ASSERT_EQ(rows().size(), 1u);
    ImGuiWindow* row = rows()[0];
    EXPECT_LE(row->Pos.x + row->Size.x, place_.Max.x);
    EXPECT_TRUE(reach_button(0, "##Name"));

    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Gradient)) {
      gradient_manager_delete(gradient_manager_state(), static_cast<GradientResource*>(r));
    }
  }
}

TEST_F(GradientManagerTest, TheBakedRowHoldsTheGradient) {
  GradientResource* sky = add("Sky", {{0, 0, 1, 1, 0}, {1, 1, 1, 0.5f, 1}});
  window_frames();
  ASSERT_GE(sky->gradient->row, 0);
  const auto first = texel(sky->gradient->row, 0);
  const auto last = texel(sky->gradient->row, kGradientTextureWidth - 1);
  EXPECT_NEAR(first[0], 0.0f, 1e-3f);
  EXPECT_NEAR(first[2], 1.0f, 1e-3f);
  EXPECT_NEAR(first[3], 1.0f, 1e-3f);
  EXPECT_NEAR(last[0], 1.0f, 1e-3f);
  EXPECT_NEAR(last[3], 0.5f, 1e-3f);
  // Switching to the spline changes the bar but not the bake.
  const auto middle = texel(sky->gradient->row, 64);
  sky->gradient->interpolation = 1;
  gradient_manager_rebake();
  EXPECT_EQ(texel(sky->gradient->row, 64), middle);
}

TEST_F(GradientManagerTest, AnEditCopiesTheMarksBackWithOpaqueAlpha) {
  GradientResource* sky = add("Sky", {{0, 0, 1, 0.25f, 0}, {1, 1, 1, 0.25f, 1}});
  gradient_manager_state().edited_gradient = sky->gradient;
  window_frames(2);
  EXPECT_EQ(sky->gradient->entries[0].a, 0.25f) << "looking keeps the stored alphas";
  // A click on the editor's bar (below the name row, 10 pixels in) adds a mark.
  ImGuiWindow* child = nullptr;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (std::string(w->Name).find("GradientEditor") != std::string::npos) child = w;
  }
  ASSERT_NE(child, nullptr);
  window_click(child->Pos.x + 10 + 0.5f * (child->Size.x - 20), child->Pos.y + 13 + 20);
  ASSERT_EQ(sky->gradient->entries.size(), 3u);
  for (const GradientEntry& e : sky->gradient->entries) EXPECT_EQ(e.a, 1.0f);
  EXPECT_NEAR(sky->gradient->entries[1].position, 0.5f, 0.01f);
}

// Past the texture's 256 rows the gradients left out are said once, and frames
// without a change bake nothing and make no bar again: the window used to take
// a gradient without a row for one that needed a bake, and baked the set and
// made those gradients' bars in every frame, saying the refusal each time. A
// change of the set bakes once more, and says the refusal again for the new set.
TEST_F(GradientManagerTest, PastTheTexturesRowsTheRefusalIsSaidOnceAndUnchangedFramesBakeNothing) {
  static int uploads = 0;
  uploads = 0;
  const GradientTextureUploadHook previous = gradient_texture_upload_hook();
  gradient_texture_set_upload_hook([](CpuImage*) { ++uploads; });
  const auto refusals = [this] {
    const std::string text = log_text();
    size_t count = 0;
    for (size_t at = text.find("ColorGradientTexture holds 256 rows"); at != std::string::npos;
         at = text.find("ColorGradientTexture holds 256 rows", at + 1)) {
      ++count;
    }
    return count;
  };
  std::vector<GradientResource*> records;
  for (int i = 0; i < 300; ++i) {
    records.push_back(add(fmt::format("G{0:03}", i), {{0, 0, 0, 1, 0}, {1, 0.5f, 0.25f, 1, 1}}, i % 2));
  }
  // Tall enough to show every row, so that every gradient has its bar.
  place_ = ImRect(ImVec2(0, 0), ImVec2(600, 300 * 80.0f));
  window_frames();
  EXPECT_EQ(uploads, 1) << "the first frame bakes the set";
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(records[255]->gradient->row, 255);
  EXPECT_EQ(records[256]->gradient->row, -1);
  // A bar made again would overwrite these.
  for (GradientResource* record : {records[10], records[280]}) {
    ImGradient* state = gradient_state_find(record->gradient);
    ASSERT_NE(state, nullptr) << record->name;
    state->cache[100] = {-1.0f, -1.0f, -1.0f};
  }
  window_frames(5);
  EXPECT_EQ(uploads, 1) << "nothing changed";
  EXPECT_EQ(refusals(), 1u);
  for (GradientResource* record : {records[10], records[280]}) {
    EXPECT_EQ(gradient_state_find(record->gradient)->cache[100][0], -1.0f) << record->name << "'s bar made again";
  }

  GradientResource* added = gradient_manager_add();
  window_frames(5);
  EXPECT_EQ(uploads, 2) << "a gradient added";
  EXPECT_EQ(refusals(), 2u) << "another set refused";
  EXPECT_EQ(added->gradient->row, -1);
  gradient_texture_set_upload_hook(previous);
}

// Only the rows in view are drawn, and a frame without a change collects and
// compares nothing: 2,000 gradients, and the 1,300,000 of a large shared set, in
// the window's usual size draw a window's worth of rows and make no bar for the
// others; each frame of the large set stays within its bound (the whole set
// collected twice a frame held the editor at 0.12 frames a second), and the
// wheel reaches its last row.
TEST_F(GradientManagerTest, OnlyTheRowsInViewAreDrawn) {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  for (const int count : {2000, 1300000}) {
    SCOPED_TRACE(count);
    std::vector<GradientResource*> records;
    for (int i = 0; i < count; ++i) records.push_back(add(fmt::format("G{0:07}", i), {{0, 0, 0, 1, 0}}));
    window_frames(2);
    double slowest = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double start = testenv::thread_cpu_seconds();
      window_frames();
      slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
    }
    EXPECT_TRUE(testenv::cost_within(slowest, 1.0, std::to_string(count) + " gradients: one frame"));
    EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 100000) << "the draw list holds the rows in view";
    EXPECT_GE(rows().size(), 5u);
    EXPECT_LE(rows().size(), 12u);
    EXPECT_NE(gradient_state_find(records[0]->gradient), nullptr);
    EXPECT_EQ(gradient_state_find(records.back()->gradient), nullptr);
    EXPECT_EQ(records[200]->gradient->row, 200) << "the set is baked all the same";
    ui_->mouse(300, 400);
    for (int i = 0; i < 40 && !gradient_state_find(records.back()->gradient); ++i) {
      ui_->wheel(-1.0e7f);
      window_frames();
    }
    EXPECT_NE(gradient_state_find(records.back()->gradient), nullptr) << "scrolled to the end, the last one is drawn";
    EXPECT_LE(rows().size(), 12u);
    for (GradientResource* record : records) gradient_manager_delete(gradient_manager_state(), record);
    ui_->wheel(1.0e7f);
    window_frames(2);
  }
}

}  // namespace
