// An editor session on a project whose graph cannot be read: the real program
// opens a copy of the "opening" project in "-ui" on an X server of the test's
// own with its graph.json cut short, so it runs the default scene; closing the
// window (as a window manager asks) saves every project file. The unreadable
// graph is kept beside the new one, and the timeline file still holds every
// component entry and keyed track it had, exactly, so putting the kept graph
// back brings the animation back.
//
// Needs Xvfb, ImageMagick and xdotool (scripts/setup.sh installs them); skipped
// without.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/program_under_x.h"
#include "support/test_env.h"
#include "support/x11_close.h"
#include "support/x11_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace x11session;

class RefusedGraphEndToEnd : public ProgramUnderX {
 protected:
  void SetUp() override {
    ProgramUnderX::SetUp();
    keep_as_ = "refused_graph";
  }
};

// The file's component entry with that uuid, or null.
const json* entry_with_uuid(const json& timeline, const json& uuid) {
  for (const json& entry : timeline["components"]) {
    if (entry["uuid"] == uuid) return &entry;
  }
  return nullptr;
}

TEST_F(RefusedGraphEndToEnd, ClosingTheEditorKeepsEveryKeyedTrackOfTheTimeline) {
  const fs::path opening = assets_ / "projects/opening";
  const std::string graph_text = testenv::read_text_file(opening / "graph.json");
  const json timeline_before = json::parse(testenv::read_text_file(opening / "sequencer.json"));
  size_t keyed = 0;
  for (const json& entry : timeline_before["components"]) keyed += entry.contains("cvars") ? 1 : 0;
  ASSERT_GT(keyed, 10u) << "the opening's timeline has few keyed components";
  // Cut short in the middle of its components: not JSON.
  const std::string cut = graph_text.substr(0, graph_text.size() / 2);
  testenv::write_text_file(opening / "graph.json", cut);

  {
    OwnXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(start_editor(x)) << log();
    ASSERT_NE(log().find("Failed to parse graph file <"), std::string::npos) << "the graph was not refused\n" << log();
    ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
    ASSERT_EQ(wait_exit(pid_, std::chrono::seconds(240)), 0) << log();
    pid_ = -1;
  }

  // The unreadable graph is kept as it was; the new one is the default scene's.
  EXPECT_EQ(testenv::read_text_file(opening / "graph.json.refused"), cut);
  const json graph_after = json::parse(testenv::read_text_file(opening / "graph.json"));
  const json timeline_after = json::parse(testenv::read_text_file(opening / "sequencer.json"));
  EXPECT_FALSE(fs::exists(opening / "sequencer.json.refused")) << "the timeline file was readable";

  // Every entry of the timeline as it was, keyed tracks and all, none of them a
  // component of the default scene.
  size_t found = 0;
  for (const json& before : timeline_before["components"]) {
    SCOPED_TRACE("component " + before["uuid"].dump());
    const json* after = entry_with_uuid(timeline_after, before["uuid"]);
    ASSERT_NE(after, nullptr) << "dropped from sequencer.json";
    EXPECT_EQ(*after, before);
    ++found;
  }
  EXPECT_EQ(found, timeline_before["components"].size());
  // And the default scene's own components have their entries beside them.
  for (const json& component : graph_after["components"]) {
    EXPECT_NE(entry_with_uuid(timeline_after, component["uuid"]), nullptr) << component.dump();
  }
  EXPECT_EQ(timeline_after["components"].size(),
            timeline_before["components"].size() + graph_after["components"].size());
}

}  // namespace
