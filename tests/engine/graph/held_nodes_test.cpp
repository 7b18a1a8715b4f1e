// Nodes kept from running because their work held the device: the project's
// file of them written when a wait notes a node and taken back when the wait's
// work ends, read at the editor's load (the listed nodes skipped by the frame
// and said so in the log, the Event log and their status), an edit that lets a
// node run again, and files that cannot be used keeping nothing from running.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/graph_manager.h"
#include "engine/graph/held_nodes.h"
#include "fake_nodes.h"
#include "support/hostile_files.h"
#include "support/test_env.h"
#include "system/event_log.h"

namespace {

namespace fs = std::filesystem;
using fake::FakeNode;
using nlohmann::json;

struct StatusLog : ComponentStatusListener {
  std::vector<std::string> lines;
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    lines.push_back(std::to_string(uuid) + ":" + std::to_string(status) + ":" + text);
  }
};

class HeldNodesTest : public fake::GraphFixture {
 protected:
  void SetUp() override {
    fake::GraphFixture::SetUp();
    fs::create_directories(asset("projects/test"));
    EventLog::Clear();
    component_status_listener_add(&status_);
    slow_ = make(fake::kPostRow, "Slow");
    other_ = make(fake::kPostRow, "Other");
  }
  fs::path file() const { return asset(std::string("projects/test/") + kHeldNodesFile); }
  json listed() const { return json::parse(testenv::read_text_file(file())); }
  void write_file(const std::string& text) { testenv::write_text_file(file(), text); }
  std::string entry(uint64_t uuid, const std::string& name) const {
    return json{{"uuid", uuid}, {"name", name}, {"type", "PostTonemap"}, {"why", "its work held the device for 15 s"}}
        .dump();
  }
  void frame() { graph_update_pass(nullptr, Timestep{}); }

  StatusLog status_;
  FakeNode* slow_ = nullptr;
  FakeNode* other_ = nullptr;
};

// The editor's load keeps a listed node from running until it is edited: the
// frame skips it (and only it) and tells its status every frame, the log and the
// Event log say which node and why; an edit of another node changes nothing, an
// edit of the node lets it run and takes it out of the file, which keeps the
// entry of a node the project does not have.
TEST_F(HeldNodesTest, AListedNodeIsKeptFromRunningUntilItIsEdited) {
  write_file("{\"nodes\": [" + entry(slow_->uuid, "Slow") + ", " + entry(77, "Gone") + "]}");
  held_nodes_load(project_);

  const std::string kept =
      "Node <Slow> of project <test> is kept from running: its work held the device for 15 s in an earlier run. "
      "Edit its text or parameters to run it again";
  EXPECT_TRUE(component_kept_from_running(slow_));
  EXPECT_FALSE(component_kept_from_running(other_));
  EXPECT_NE(log_text().find(kept), std::string::npos) << log_text();
  EXPECT_NE(event_log_buffer().text.find(kept), std::string::npos) << event_log_buffer().text;
  EXPECT_NE(log_text().find("names node <Gone> (uuid 77), which project <test> does not have"), std::string::npos);

  status_.lines.clear();
  frame();
  frame();
  EXPECT_EQ(slow_->process_count, 0);
  EXPECT_EQ(other_->process_count, 2);
  const std::string status = std::to_string(slow_->uuid) + ":" + std::to_string(kKeptFromRunningStatus) + ":" + kept;
  EXPECT_EQ(status_.lines, (std::vector<std::string>{status, status}));

  component_edited(other_);
  EXPECT_TRUE(component_kept_from_running(slow_));
  EXPECT_EQ(listed()["nodes"].size(), 2u);

  component_edited(slow_);
  EXPECT_FALSE(component_kept_from_running(slow_));
  EXPECT_NE(event_log_buffer().text.find("Node <Slow> runs again: its text or parameters were edited"),
            std::string::npos);
  ASSERT_EQ(listed()["nodes"].size(), 1u);
  EXPECT_EQ(listed()["nodes"][0]["uuid"], 77u);
  status_.lines.clear();
  frame();
  EXPECT_EQ(slow_->process_count, 1);
  EXPECT_TRUE(status_.lines.empty());
}

// A wait notes the node that holds the device in the project's file at once (a
// second note of the same node adds nothing; a project that is not listed gets
// no file), and a wait whose work ends after all takes its notes back: the file
// goes with its last entry. What a note leaves, the next load keeps from running.
TEST_F(HeldNodesTest, AWaitNotesTheNodeAndTakesItBackWhenItsWorkEnds) {
  EXPECT_FALSE(held_node_note("elsewhere", slow_->uuid, "Slow", "PostTonemap", "its work held the device for 15 s"));
  EXPECT_FALSE(fs::exists(file()));

  for (int note = 0; note < 2; ++note) {
    EXPECT_TRUE(held_node_note("test", slow_->uuid, "Slow", "PostTonemap", "its work held the device for 15 s"));
  }
  ASSERT_TRUE(fs::exists(file()));
  ASSERT_EQ(listed()["nodes"].size(), 1u);
  EXPECT_EQ(listed()["nodes"][0]["uuid"], slow_->uuid);
  EXPECT_EQ(listed()["nodes"][0]["name"], "Slow");
  EXPECT_EQ(listed()["nodes"][0]["type"], "PostTonemap");

  held_nodes_release_notes();
  EXPECT_FALSE(fs::exists(file()));

  EXPECT_TRUE(held_node_note("test", other_->uuid, "Other", "PostTonemap", "its work held the device for 16 s"));
  held_nodes_load(project_);
  EXPECT_TRUE(component_kept_from_running(other_));
  EXPECT_FALSE(component_kept_from_running(slow_));
}

// A file that cannot be used keeps nothing from running and stops nothing: a
// document of another form, entries without a node's uuid (each skipped, the
// good ones kept), and files of kinds a project file may not be (refused by the
// checked read, with its reason).
TEST_F(HeldNodesTest, AFileThatCannotBeUsedKeepsNothingFromRunning) {
  struct Case {
    std::string what;
    std::string text;
    std::string reason;
    bool slow_kept;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"nodes\": [", "could not be parsed", false},
      {"nested past the reader's limit",
       "{\"nodes\": [" + entry(slow_->uuid, "Slow") + ", " + std::string(100000, '[') + std::string(100000, ']') + "]}",
       "could not be parsed", false},
      {"a list, not an object", "[" + entry(slow_->uuid, "Slow") + "]", "is not an object with a list \"nodes\"",
       false},
      {"nodes not a list", "{\"nodes\": {\"uuid\": 1}}", "is not an object with a list \"nodes\"", false},
      {"entries without a uuid",
       "{\"nodes\": [{\"name\": \"Slow\"}, {\"uuid\": -3}, {\"uuid\": \"12\"}, {\"uuid\": 0}, 5, " +
           entry(slow_->uuid, "Slow") + "]}",
       "an entry without a node's uuid is skipped", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slow_->kept_from_running.clear();
    write_file(c.text);
    held_nodes_load(project_);
    EXPECT_NE(log_text().find(c.reason), std::string::npos) << log_text();
    EXPECT_EQ(component_kept_from_running(slow_), c.slow_kept);
    EXPECT_FALSE(component_kept_from_running(other_));
  }
  const fs::path outside = dir_.path() / "outside.json";
  testenv::write_text_file(outside, "{\"nodes\": [" + entry(slow_->uuid, "Slow") + "]}");
  for (const testenv::HostileFileKind& kind : testenv::hostile_project_file_kinds(outside)) {
    SCOPED_TRACE(kind.what);
    slow_->kept_from_running.clear();
    fs::remove_all(file());
    kind.make(file());
    held_nodes_load(project_);
    EXPECT_NE(log_text().find(kind.reason), std::string::npos) << log_text();
    EXPECT_FALSE(component_kept_from_running(slow_));
  }
}

}  // namespace
