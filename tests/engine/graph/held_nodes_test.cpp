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

#include "engine/api/work_marks.h"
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
  static std::string kept_text(const std::string& node) {
    return "Node <" + node +
           "> of project <test> is kept from running: its work held the device in an earlier run. An edit of its "
           "text or parameters runs it as it then is: lower what drives its work (the parameter that sets its "
           "loop's count, its size) or change its text, or it holds the device again";
  }

  StatusLog status_;
  FakeNode* slow_ = nullptr;
  FakeNode* other_ = nullptr;
};

// The editor's load keeps a listed node from running until it is edited: the
// frame skips it (and only it) and tells its status every frame, the log and the
// Event log say which node and why; an edit of another node changes nothing, an
// edit of the node lets it run and takes it out of the file, which drops the
// entry of a node the project does not have with it (the file goes).
TEST_F(HeldNodesTest, AListedNodeIsKeptFromRunningUntilItIsEdited) {
  write_file("{\"nodes\": [" + entry(slow_->uuid, "Slow") + ", " + entry(77, "Gone") + "]}");
  held_nodes_load(project_);

  const std::string kept = kept_text("Slow");
  EXPECT_TRUE(component_kept_from_running(slow_));
  EXPECT_FALSE(component_kept_from_running(other_));
  EXPECT_NE(log_text().find(kept), std::string::npos) << log_text();
  EXPECT_NE(event_log_buffer().text.find(kept), std::string::npos) << event_log_buffer().text;
  EXPECT_NE(log_text().find("Held nodes file <projects/test/held_nodes.json>: 1 entry names no node of project "
                            "<test>; skipped, and left out when the file is next written"),
            std::string::npos)
      << log_text();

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
  EXPECT_FALSE(fs::exists(file()));
  status_.lines.clear();
  frame();
  EXPECT_EQ(slow_->process_count, 1);
  EXPECT_TRUE(status_.lines.empty());
}

// A file of many entries it cannot use costs a line, not a line an entry: the
// entries that name no node of the project, those that repeat a node and those
// without a node's uuid are each said once with their count (in the log and the
// Event log), each kept node once, in the program's own words whatever the file's
// "why" says. The kept nodes are still kept until edited, and the next write of
// the file lists only them.
TEST_F(HeldNodesTest, EntriesItCannotUseAreSaidOnceWithTheirCount) {
  const auto unknown = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += ",{\"uuid\":" + std::to_string(9000000000000ull + i) + "}";
    return text;
  };
  const auto repeated = [](const FakeNode* node, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += ",{\"uuid\":" + std::to_string(node->uuid) + "}";
    return text;
  };
  const std::string long_why = std::string(100000, 'W');
  const std::string long_entry =
      json{{"uuid", other_->uuid}, {"name", std::string(100000, 'N')}, {"type", "T"}, {"why", long_why}}.dump();
  const auto once = [&repeated](const FakeNode* node) { return repeated(node, 1); };
  struct Case {
    std::string what;
    std::string entries;  // each after a comma
    std::string skipped;  // what the line says of them
    bool slow_kept;
    bool other_kept;
  };
  const std::vector<Case> cases = {
      {"many unknown uuids", once(slow_) + unknown(200000), "200,000 entries name no node of project <test>", true,
       false},
      {"one node repeated", repeated(slow_, 200000), "199,999 entries repeat a node listed before them", true, false},
      {"a why of 100,000 characters", "," + long_entry + "," + long_entry, "1 entry repeats a node listed before it",
       false, true},
      {"a mix with entries without a uuid",
       once(slow_) + unknown(3) + repeated(slow_, 2) +
           ",5,[1],\"x\",{},{\"uuid\":0},{\"uuid\":-4},{\"uuid\":\"12\"},{\"uuid\":{\"a\":1}},{\"uuid\":[7]}," +
           "{\"name\":\"Slow\",\"nested\":{\"uuid\":" + std::to_string(other_->uuid) + "}}" + once(other_),
       "3 entries name no node of project <test>; 2 entries repeat a node listed before them; 10 entries have no "
       "node's uuid",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slow_->kept_from_running.clear();
    other_->kept_from_running.clear();
    EventLog::Clear();
    const std::size_t log_before = log_text().size();
    write_file("{\"nodes\": [" + c.entries.substr(1) + "]}");
    held_nodes_load(project_);

    const std::string skipped = "Held nodes file <projects/test/held_nodes.json>: " + c.skipped +
                                "; skipped, and left out when the file is next written";
    const std::string log = log_text().substr(log_before);
    for (const std::string* said : {&log, &event_log_buffer().text}) {
      EXPECT_EQ(testenv::count_of(*said, "Held nodes file"), 1u) << said->substr(0, 2000);
      EXPECT_NE(said->find(skipped), std::string::npos) << said->substr(0, 2000);
      EXPECT_EQ(testenv::count_of(*said, "is kept from running"), (c.slow_kept ? 1u : 0u) + (c.other_kept ? 1u : 0u));
      EXPECT_EQ(said->find("WWWW"), std::string::npos);
      EXPECT_EQ(said->find("NNNN"), std::string::npos);
    }
    EXPECT_EQ(component_kept_from_running(slow_), c.slow_kept);
    EXPECT_EQ(component_kept_from_running(other_), c.other_kept);
    EXPECT_EQ(slow_->kept_from_running, c.slow_kept ? kept_text("Slow") : "");
    EXPECT_EQ(other_->kept_from_running, c.other_kept ? kept_text("Other") : "");
  }

  // The file of the last case, once written again, lists the kept nodes alone,
  // in the program's words; it goes with the last of them.
  component_edited(slow_);
  EXPECT_FALSE(component_kept_from_running(slow_));
  EXPECT_TRUE(component_kept_from_running(other_));
  EXPECT_EQ(listed(), (json{{"nodes",
                             {{{"uuid", other_->uuid},
                               {"name", "Other"},
                               {"type", "PostTonemap"},
                               {"why", "its work held the device in an earlier run"}}}}}));
  frame();
  EXPECT_EQ(slow_->process_count, 1);
  EXPECT_EQ(other_->process_count, 0);
  component_edited(other_);
  EXPECT_FALSE(fs::exists(file()));
  frame();
  EXPECT_EQ(other_->process_count, 1);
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

// What a wait notes follows the rule that tells a hang from a slow frame: a
// node is noted once its own work has held the device, look after look, for its
// time: short for work that runs a project's text (the only work that can hold
// it for good), long for work of the program's own shaders alone, which is said
// once as a slow frame when it passes the short time unnoted. A look without an
// owner, another owner or a new wait starts the count again. (The times here
// are the test's: 1 s and 4 s, looks a tenth of a second apart.)
TEST_F(HeldNodesTest, AWaitNotesANodeOnceItsOwnWorkHeldTheDeviceForItsTime) {
  const HeldNoteTimes times{1.0, 4.0};
  struct Run {
    const char* node;  // null: the marks tell nothing
    bool project_text;
    int from;  // the first and last looks, in tenths of a second into the wait
    int to;
    bool new_wait = false;  // its first look begins a wait
  };
  struct Case {
    const char* what;
    std::vector<Run> runs;
    const char* noted;  // null: nothing noted
    const char* why;
    std::size_t slow_lines;
  };
  const std::vector<Case> cases = {
      {"a project's text for its time",
       {{"Slow", true, 1, 10, true}},
       "Slow",
       "its work, which runs a project's text, held the device for 1 s",
       0},
      {"a project's text for less", {{"Slow", true, 1, 9, true}}, nullptr, nullptr, 0},
      {"the program's own shaders for less than theirs", {{"Slow", false, 1, 39, true}}, nullptr, nullptr, 1},
      {"the program's own shaders for their time",
       {{"Slow", false, 1, 40, true}},
       "Slow",
       "its work held the device for 4 s",
       1},
      {"a project's text after another node's slow work",
       {{"Other", false, 1, 30, true}, {"Slow", true, 31, 39}},
       nullptr,
       nullptr,
       1},
      {"a project's text after another node's, the two together past its time",
       {{"Other", true, 1, 5, true}, {"Slow", true, 6, 14}},
       nullptr,
       nullptr,
       0},
      {"a project's text broken by a look without an owner",
       {{"Slow", true, 1, 5, true}, {nullptr, false, 6, 6}, {"Slow", true, 7, 15}},
       nullptr,
       nullptr,
       0},
      {"a project's text over two waits",
       {{"Slow", true, 1, 6, true}, {"Slow", true, 1, 6, true}},
       nullptr,
       nullptr,
       0},
      {"a project's text after a run without one",
       {{"Slow", false, 1, 5, true}, {nullptr, false, 6, 6}, {"Slow", true, 7, 16}},
       "Slow",
       "its work, which runs a project's text, held the device for 1 s",
       0},
  };
  const std::string slow_line =
      "in the program's own shaders, which end: a slow frame, not noted for the next start "
      "unless its work holds the device for 4 s";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t log_before = log_text().size();
    for (const Run& run : c.runs) {
      for (int look = run.from; look <= run.to; ++look) {
        const FakeNode* node = !run.node ? nullptr : std::string(run.node) == "Slow" ? slow_ : other_;
        const WorkMarkOwner owner{node ? node->uuid : 0, "test", run.node ? run.node : "", "PostTonemap",
                                  run.project_text};
        held_nodes_watch(node ? &owner : nullptr, look / 10.0, run.new_wait && look == run.from, times);
      }
    }
    const std::string log = log_text().substr(log_before);
    EXPECT_EQ(testenv::count_of(log, slow_line), c.slow_lines) << log;
    if (!c.noted) {
      EXPECT_FALSE(fs::exists(file())) << testenv::read_text_file(file());
      EXPECT_EQ(log.find("noted in"), std::string::npos) << log;
      continue;
    }
    ASSERT_TRUE(fs::exists(file()));
    EXPECT_EQ(listed(),
              (json{{"nodes", {{{"uuid", slow_->uuid}, {"name", c.noted}, {"type", "PostTonemap"}, {"why", c.why}}}}}));
    EXPECT_EQ(testenv::count_of(log,
                                "Node <Slow> of project <test> noted in <projects/test/held_nodes.json>: the "
                                "next editor start keeps it from running"),
              1u)
        << log;
    held_nodes_release_notes();
    EXPECT_FALSE(fs::exists(file()));
  }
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
       "5 entries have no node's uuid", true},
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
