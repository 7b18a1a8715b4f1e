// Project files written to hurt: nesting deep enough to exhaust the stack,
// numbers beyond float range, resource names used twice. Each file loads into
// something that saves back and loads again, or is refused as a whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/gradient_set.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "fake_nodes.h"
#include "support/hostile_files.h"
#include "support/long_name_files.h"
#include "support/project_test_util.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/json_input.h"
#include "system/strings.h"

namespace {

using fake::FakeNode;
using nlohmann::json;

// `depth` levels of arrays, the outermost one included.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileProjectFilesTest : public fake::GraphFixture {
 protected:
  bool load_graph(const std::string& text) {
    testenv::write_text_file(asset("projects/test/graph.json"), text);
    return Load("projects/test/graph.json");
  }
  FakeNode* by_name(const std::string& n) {
    for (EngineComponent* c : components()) {
      if (c->name == n) return static_cast<FakeNode*>(c);
    }
    return nullptr;
  }
};

// Every loader refuses a file nested one level beyond the limit with a message
// naming the limit, and takes one at the limit (the extra levels sit in a member
// the loader ignores, under the document's own level).
TEST_F(HostileProjectFilesTest, NestingBeyondTheLimitIsRefusedByEveryLoader) {
  struct Loader {
    const char* what;
    const char* file;
    std::string prefix;  // up to the ignored member
    std::function<bool(const char*)> load;
  };
  const std::vector<Loader> loaders = {
      {"graph", "projects/test/graph.json", R"({"components": [], "extra": )",
       [](const char* file) { return Load(file); }},
      {"parameters", "projects/test/variables.json", R"({"branch_name": "", "extra": )",
       [](const char* file) { return CvarTreeLoad(file) != nullptr; }},
      {"resources", "projects/test/resources.json", R"({"extra": )",
       [](const char* file) { return resources_load(file); }},
      {"gradients", "projects/test/resources.json", R"({"extra": )",
       [](const char* file) { return gradient_resources_load(file); }},
  };
  for (const Loader& loader : loaders) {
    for (int depth : {kJsonMaxDepth, kJsonMaxDepth + 1, 200000}) {
      SCOPED_TRACE(std::string(loader.what) + " at depth " + std::to_string(depth));
      testenv::write_text_file(asset(loader.file), loader.prefix + nested_arrays(depth - 1) + "}");
      const size_t refusals = testenv::count_of(log_text(), "nest deeper than");
      EXPECT_EQ(loader.load(loader.file), depth <= kJsonMaxDepth) << log_text();
      EXPECT_EQ(testenv::count_of(log_text(), "nest deeper than"), refusals + (depth <= kJsonMaxDepth ? 0 : 1));
    }
  }
}

// The longest line of a text.
std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  return longest;
}

// A graph of one "PostTonemap" node whose branch holds `count` parameters of its
// own ("p0", "p1", ..., each exposed, with a uuid) and whose inputs are the
// exposed inputs that name them, as the editor saves a node whose parameters
// were all exposed.
std::string exposed_inputs_graph(std::size_t count) {
  std::string inputs, variables;
  inputs.reserve(count * 40);
  variables.reserve(count * 84);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string uuid = std::to_string(1'000'000 + i);
    inputs += (i > 0 ? ",{\"name\":\"p" : "{\"name\":\"p") + n + "\",\"cvar_uuid\":" + uuid + "}";
    variables += (i > 0 ? ",{\"name\":\"p" : "{\"name\":\"p") + n + "\",\"type\":0,\"uuid\":" + uuid +
                 ",\"graph_exposed\":true,\"value\":{\"v\":0.5}}";
  }
  return "{\"components\":[{\"type\":\"PostTonemap\",\"name\":\"exposer\",\"id\":1,\"outputs\":[{\"id\":2}],"
         "\"inputs\":[" +
         inputs + "],\"variables\":{\"branch_name\":\"exposer\",\"variables\":[" + variables + "]}}]}";
}

// A node or branch named with 20,000,000 characters that lists 100,000 entries
// (inputs the node lacks, parameters) loads in seconds, or is refused in seconds
// when its last entry is malformed: the checks and the lines per entry used to
// copy the name for every entry (hours for these files). Every message names it
// cut, with its length, and the lines written per entry are counted past the
// first ones, so the log stays small. So does a node of 370,000 parameters of
// its own, each exposed with an input naming it, every input bound to its
// parameter: each input's parameter was found by a walk of the whole tree
// (14.6 minutes for this file).
TEST_F(HostileProjectFilesTest, ALongNameWithManyEntriesLoadsInSecondsAndIsQuotedCut) {
  using testenv::LongNameFlaw;
  struct Case {
    const char* what;
    const char* file;
    std::string text;
    std::function<bool(const char*)> load;
    bool loads;
    const char* refusal;  // the line that names the node or branch (cut)
    std::function<void()> check = nullptr;  // what the loaded project holds, when it matters
    // Of the load's processor time: the node of 370,000 parameters costs about
    // 3 s, 6 s on two cores with three busy loops beside.
    double bound = testenv::kLoadBoundSeconds;
  };
  static constexpr std::size_t kExposed = 370'000;
  const auto every_input_bound = [this] {
    ASSERT_EQ(components().size(), 1u);
    const EngineComponent* node = components().front();
    std::size_t bound = 0;
    for (const InputPin* pin : node->inputs) {
      if (!pin->exposed) continue;
      ++bound;
      if (pin->exposed->name != pin->name || pin->exposed->uuid != 1'000'000 + std::stoull(pin->name.substr(1))) {
        ADD_FAILURE() << "input <" << pin->name << "> bound to <" << pin->exposed->name << ">";
        return;
      }
    }
    EXPECT_EQ(bound, kExposed) << "every input bound to its parameter";
  };
  const auto graph = [](const char* file) { return Load(file); };
  const auto parameters = [](const char* file) { return CvarTreeLoad(file) != nullptr; };
  const std::vector<Case> cases = {
      {"a graph node listing inputs it lacks", "projects/test/graph.json",
       testenv::long_name_graph(LongNameFlaw::kNone), graph, true, "Created component 1 : <nnn"},
      {"a graph node whose last input's connection is malformed", "projects/test/graph.json",
       testenv::long_name_graph(LongNameFlaw::kLastConnection), graph, false, "Malformed graph file"},
      {"a graph node whose last parameter is malformed", "projects/test/graph.json",
       testenv::long_name_graph(LongNameFlaw::kLastParameter), graph, false, "Malformed graph file"},
      {"a parameter branch", "projects/test/variables.json", testenv::long_name_parameters(LongNameFlaw::kNone),
       parameters, true, nullptr},
      {"a parameter branch whose last parameter is malformed", "projects/test/variables.json",
       testenv::long_name_parameters(LongNameFlaw::kLastParameter), parameters, false, "Malformed parameter file"},
      {"a graph node of 370,000 exposed parameters", "projects/test/graph.json", exposed_inputs_graph(kExposed), graph,
       true, nullptr, every_input_bound, 60.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();  // each file is a new run's first load
    SetUp();
    testenv::write_text_file(asset(c.file), c.text);
    const double start = testenv::thread_cpu_seconds();
    const bool loaded = c.load(c.file);
    const double seconds = testenv::thread_cpu_seconds() - start;
    EXPECT_EQ(loaded, c.loads) << log_text().substr(0, 4000);
    EXPECT_TRUE(testenv::cost_within(seconds, c.bound, std::string(c.what) + ": the load"));
    const std::string log = log_text();
    EXPECT_LT(longest_line(log), std::size_t{2048});
    EXPECT_LT(log.size(), std::size_t{256} << 10);
    if (c.check) c.check();
    if (c.refusal) {
      const std::size_t line = log.find(c.refusal);
      ASSERT_NE(line, std::string::npos) << log.substr(0, 4000);
      EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(testenv::kLongNameNote), std::string::npos)
          << "the name is not quoted cut with its length";
    }
  }
}

// What is at a path, without following a link there: its inode, or 0.
ino_t inode_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A project file of another kind or size is refused by every loader with its
// reason, at once (a named pipe used to stop the start for good, a sparse file of
// gigabytes was read whole, a link led out of the asset folder), and handled as a
// malformed file: the save that follows keeps it as it was, beside its
// replacement, unopened. A file just under the size limit loads.
TEST_F(HostileProjectFilesTest, ProjectFilesOfAnotherKindOrSizeAreRefusedAndKeptBySaves) {
  namespace fs = std::filesystem;
  const fs::path outside = dir_.path() / "outside.json";
  const std::string secret = R"({"components": []})";
  std::vector<testenv::HostileFileKind> kinds = testenv::hostile_project_file_kinds(outside);
  kinds.push_back({"a file just under the limit",
                   [](const fs::path& p) {
                     std::string text = R"({"branch_name": "", "components": []})";
                     text.resize(kProjectFileMaxBytes - 1, ' ');
                     testenv::write_text_file(p, text);
                   },
                   ""});
  struct Loader {
    const char* what;
    const char* file;
    std::function<bool(const char*)> load;
  };
  const std::vector<Loader> loaders = {
      {"graph", "projects/test/graph.json", [](const char* file) { return Load(file); }},
      {"parameters", "projects/test/variables.json", [](const char* file) { return CvarTreeLoad(file) != nullptr; }},
      {"resources", "projects/test/resources.json", [](const char* file) { return resources_load(file); }},
      {"gradients", "projects/test/resources.json", [](const char* file) { return gradient_resources_load(file); }},
  };
  for (const Loader& loader : loaders) {
    for (const testenv::HostileFileKind& kind : kinds) {
      SCOPED_TRACE(std::string(loader.what) + ": " + kind.what);
      TearDown();  // each file is a new run's first load
      SetUp();
      testenv::write_text_file(outside, secret);
      const fs::path path = asset(loader.file);
      fs::remove_all(path);
      fs::remove_all(path.string() + ".refused");
      fs::create_directories(path.parent_path());
      kind.make(path);
      const ino_t made = inode_at(path);
      bool loaded = false;
      EXPECT_TRUE(testenv::returns_within(testenv::kReturnsWithinSeconds, [&] { loaded = loader.load(loader.file); }, {path}))
          << "the load waited on the file";
      const bool refused = !kind.reason.empty();
      EXPECT_EQ(loaded, !refused) << log_text();
      EXPECT_EQ(project_file_was_refused(path.string()), refused);
      if (!refused) {
        continue;
      }
      EXPECT_NE(log_text().find(std::string("LoadFile: Refused <") + loader.file + ">: " + kind.reason),
                std::string::npos)
          << log_text();
      // Every save writes through project_file_write; the graph's is the whole way.
      const bool saved =
          std::string(loader.what) == "graph" ? graph_save(path.string()) : project_file_write(path.string(), "{}");
      EXPECT_TRUE(saved) << log_text();
      EXPECT_EQ(inode_at(path.string() + ".refused"), made) << "the refused file was not kept as it was";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_TRUE(json::accept(testenv::read_text_file(path)));
      EXPECT_EQ(testenv::read_text_file(outside), secret);
    }
  }
}

// Every project file is written, and a refused one kept, only in a folder that
// lies inside the asset folder once links are followed, as its read is: a save
// into a folder that leads out (the shared folder a link to a folder elsewhere,
// whose resources.json the load refused) neither renames nor writes anything
// there, and is said as a failed save (the log, the Event log, the failed saves
// the editor's exit status counts). A link that stays inside is written through.
TEST_F(HostileProjectFilesTest, ProjectFilesWhoseFolderLeadsOutOfTheAssetFolderAreNeitherWrittenNorKept) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const std::string held = R"({"gradient_resources": []})";
  struct Case {
    const char* what;
    const char* link;    // the project folder made a link to this (relative to it), or null
    const char* file;    // the file saved, below the asset folder
    std::string target;  // given to the save, as a full path
    std::function<bool(const std::string&)> save;
    bool saved;
    std::string says;  // what the failure says after "Not saved <target>: "
  };
  const std::string shared_file = asset("projects/global/resources.json").string();
  const std::string leads_out = "is a link that leads out of the asset folder, to <" + elsewhere.string() + ">";
  const std::vector<Case> cases = {
      {"the shared folder a link out, its refused file kept there", "../../elsewhere", "projects/global/resources.json",
       shared_file, [](const std::string& path) { return gradient_resources_save(path); }, false,
       "<" + asset("projects/global").string() + "> " + leads_out},
      {"a project folder a link out", "../../elsewhere", "projects/test/graph.json",
       asset("projects/test/graph.json").string(), [](const std::string& path) { return graph_save(path); }, false,
       "<" + asset("projects/test").string() + "> " + leads_out},
      {"a file named outside the asset folder", nullptr, "projects/test/graph.json",
       (elsewhere / "graph.json").string(), [](const std::string& path) { return project_file_write(path, "{}"); },
       false, "it is not a file inside the asset folder <" + dataBasePath() + ">"},
      {"a project folder a link to a folder inside", "../inside", "projects/test/graph.json",
       asset("projects/test/graph.json").string(), [](const std::string& path) { return graph_save(path); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    fs::remove_all(elsewhere);
    fs::remove_all(asset(""));
    testenv::write_text_file(elsewhere / fs::path(c.file).filename(), held);
    fs::create_directories(asset("inside"));
    if (c.link) {
      fs::create_directories(asset(c.file).parent_path().parent_path());
      fs::create_directory_symlink(c.link, asset(c.file).parent_path());
    }
    // The load refuses the file that a link takes out of the asset folder, and
    // notes it for its save to keep.
    if (std::string(c.file) == "projects/global/resources.json") {
      EXPECT_FALSE(gradient_resources_load(c.file));
      EXPECT_NE(
          log_text().find("LoadFile: Refused <projects/global/resources.json>: not a file inside the asset folder"),
          std::string::npos)
          << log_text();
      EXPECT_TRUE(project_file_was_refused(c.target));
    }
    const std::size_t failures = project_file_failed_writes().size();
    EXPECT_EQ(c.save(c.target), c.saved) << log_text();
    EXPECT_EQ(testenv::read_text_file(elsewhere / fs::path(c.file).filename()), held);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1) << "nothing renamed or written elsewhere";
    if (c.saved) {
      EXPECT_TRUE(json::accept(testenv::read_text_file(asset("inside") / fs::path(c.file).filename())));
      EXPECT_EQ(project_file_failed_writes().size(), failures);
      continue;
    }
    const std::string said = "Not saved <" + c.target + ">: " + c.says + "; ";
    EXPECT_NE(log_text().find(said), std::string::npos) << log_text();
    EXPECT_NE(event_log_buffer().text.find(said), std::string::npos) << event_log_buffer().text;
    ASSERT_EQ(project_file_failed_writes().size(), failures + 1);
    EXPECT_EQ(project_file_failed_writes().back(), c.target);
  }
}

// The deepest parameter tree the loader accepts (branches nest up to 256 levels
// below the root) saves and loads again inside a graph file: the nesting limit
// leaves room for everything the program writes.
TEST_F(HostileProjectFilesTest, TheDeepestParameterTreeSavesAndLoadsInAGraphFile) {
  FakeNode* node = make(fake::kValueRow, "deep");
  CvarTreeNode* branch = &node->root;
  for (int level = 1; level <= 256; ++level) {
    branch = CvarTreePushBranch("b" + std::to_string(level), kCvarGiven, branch);
  }
  CvarTreeSetCurrent(nullptr);
  auto* leaf = new Cvar;
  leaf->loader_owned = true;
  CvarTreeRegisterFloat(leaf, "leaf", 0.75f, 0, 1, kCvarGiven, branch);
  const std::string text = graph_to_text();
  ASSERT_TRUE(json_depth_within(text));
  graphtest::delete_components(project_);
  CvarTreeClear();  // the load starts from an empty parameter tree

  ASSERT_TRUE(load_graph(text)) << log_text();
  FakeNode* loaded = by_name("deep");
  ASSERT_NE(loaded, nullptr);
  CvarTreeNode* b = &loaded->root;
  for (int level = 1; level <= 256 && b; ++level) {
    b = CvarTreeFindBranch("b" + std::to_string(level), kCvarGiven, b);
  }
  ASSERT_NE(b, nullptr);
  Cvar* found = CvarTreeNodeFindCvar("leaf", b);
  ASSERT_NE(found, nullptr);
  EXPECT_FLOAT_EQ(found->value[0], 0.75f);
}

// Numbers beyond float range load as the largest float of their sign with a
// warning; the save writes numbers, never null, so the next load succeeds.
TEST_F(HostileProjectFilesTest, GraphNumbersBeyondFloatRangeSurviveARoundTrip) {
  make(fake::kValueRow, "node");
  json document = json::parse(graph_to_text());
  graphtest::delete_components(project_);
  CvarTreeClear();  // the save below starts from an empty parameter tree
  json& component = document["components"][0];
  component["visual"]["position"] = json{{"x", 1e39}, {"y", -1e300}};
  component["variables"] = json::parse(R"({"branch_name": "node", "variables": [
      {"name": "amount", "type": 0, "value": {"v": 1e39}},
      {"name": "offset", "type": 5, "value": {"x": -1e39, "y": 2, "z": 1e38}}]})");
  // A component this build has no class for keeps its numbers as loaded.
  document["components"].push_back(
      json{{"type", "Camera"}, {"name", "kept"}, {"id", 9000}, {"visual", {{"position", {{"x", 1e39}, {"y", 0}}}}}});

  ASSERT_TRUE(load_graph(document.dump())) << log_text();
  FakeNode* node = by_name("node");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->editor_x, FLT_MAX);
  EXPECT_EQ(node->editor_y, -FLT_MAX);
  EXPECT_EQ(node->amount.value[0], FLT_MAX);
  EXPECT_EQ(node->offset.value[0], -FLT_MAX);
  EXPECT_EQ(node->offset.value[2], 1e38f);
  EXPECT_GE(testenv::count_of(log_text(), "outside float range"), 5u) << log_text();

  ASSERT_TRUE(graph_save(asset("projects/test/graph.json").string()));
  const std::string saved = testenv::read_text_file(asset("projects/test/graph.json"));
  EXPECT_EQ(saved.find("null"), std::string::npos) << saved;
  graphtest::delete_components(project_);
  CvarTreeClear();  // the load starts from an empty parameter tree
  ASSERT_TRUE(Load("projects/test/graph.json")) << log_text();
  node = by_name("node");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->editor_x, FLT_MAX);
  EXPECT_EQ(node->amount.value[0], FLT_MAX);
}

TEST_F(HostileProjectFilesTest, ParameterNumbersBeyondFloatRangeSurviveARoundTrip) {
  testenv::write_text_file(asset("projects/p/variables.json"), R"({"branch_name": "", "children": [
      {"branch_name": "globals", "variables": [
        {"name": "speed", "type": 0, "value": {"v": 1e39}},
        {"name": "count", "type": 1, "value": {"v": -1e39}},
        {"name": "tint", "type": 4, "value": {"r": 1e39, "g": 0, "b": 0, "a": -1e39}},
        {"name": "curve", "type": 7, "value": {"interpolation": 1, "keys": [{"x": 0, "y": 1e39}]}},
        {"name": "texture", "type": 10, "value": {"resource_name": "t", "resource_type": 15,
          "texture": {"clip_01": 0, "remap_from": -1e39, "remap_to": 1e39}}}]}]})");
  ASSERT_EQ(CvarTreeLoad("projects/p/variables.json"), CvarTreeGlobalRoot()) << log_text();
  CvarTreeNode* globals = CvarTreeFindBranch("globals", kCvarGlobalRoot);
  ASSERT_NE(globals, nullptr);
  Cvar* speed = CvarTreeNodeFindCvar("speed", globals);
  Cvar* tint = CvarTreeNodeFindCvar("tint", globals);
  Cvar* texture = CvarTreeNodeFindCvar("texture", globals);
  ASSERT_TRUE(speed && tint && texture);
  EXPECT_EQ(speed->value[0], FLT_MAX);
  EXPECT_EQ(tint->value[3], -FLT_MAX);
  EXPECT_EQ(texture->remap_to, FLT_MAX);
  EXPECT_EQ(testenv::count_of(log_text(), "outside float range"), 7u) << log_text();

  ASSERT_TRUE(CvarTreeSave(CvarTreeGlobalRoot(), "projects/p/variables.json"));
  const std::string saved = testenv::read_text_file(asset("projects/p/variables.json"));
  EXPECT_EQ(saved.find("null"), std::string::npos) << saved;
  CvarTreeClear();  // the load starts from an empty parameter tree
  ASSERT_EQ(CvarTreeLoad("projects/p/variables.json"), CvarTreeGlobalRoot()) << log_text();
  globals = CvarTreeFindBranch("globals", kCvarGlobalRoot);
  ASSERT_NE(globals, nullptr);
  speed = CvarTreeNodeFindCvar("speed", globals);
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(speed->value[0], FLT_MAX);
}

std::string path_of(const Resource* record) {
  if (auto* r = dynamic_cast<const TextureResource*>(record)) return r->path;
  if (auto* r = dynamic_cast<const EnvmapResource*>(record)) return r->path;
  if (auto* r = dynamic_cast<const SceneUriResource*>(record)) return r->path;
  if (auto* r = dynamic_cast<const ObjectResource*>(record)) return r->path;
  return "<no path>";
}

// A project file whose texts hold bytes that are not UTF-8 (a node's name, a
// parameter's text, a gradient's name) loads with each invalid sequence read as
// U+FFFD, said once for the file with the count; the next save writes valid
// text that reads back the same, and is said no more. Such a file used to be
// refused whole by the parser, or, where the text came in otherwise, ended the
// editor in its exit saves when the writer threw on the text.
TEST_F(HostileProjectFilesTest, InvalidUtf8IsReadAsReplacementCharactersAndSavedAsValidText) {
  const std::string R(kUtf8Replacement);
  struct Reader {
    const char* what;
    const char* file;
    std::string text;  // the file, with invalid bytes in its texts
    std::size_t replaced;
    std::function<bool(const char*)> load;
    std::function<std::string()> read_back;  // the loaded texts, joined by "|"
    std::function<bool(const std::string&)> save;
  };
  const std::vector<Reader> readers = {
      {"graph: a node's name and a resource parameter's text", "projects/test/graph.json",
       "{\"components\": [{\"type\": \"PostTonemap\", \"name\": \"Tone\xFF map\", \"id\": 1, "
       "\"outputs\": [{\"id\": 2}], \"variables\": {\"branch_name\": \"Tone\xFF map\", \"variables\": [{\"name\": "
       "\"source\", \"type\": 10, \"value\": {\"resource_name\": \"tex\xE2\x82.png\", \"resource_type\": 15}}]}}]}",
       3, [](const char* file) { return Load(file); },
       [this] {
         std::string texts;
         for (EngineComponent* c : components()) {
           texts += c->name + "|" + static_cast<FakeNode*>(c)->source.text.str();
         }
         return texts;
       },
       [this](const std::string& path) {
         const bool saved = graph_save(path);
         graphtest::delete_components(project_);
         CvarTreeClear();
         return saved;
       }},
      {"parameters: a text parameter", "projects/test/variables.json",
       "{\"branch_name\": \"\", \"children\": [{\"branch_name\": \"globals\", \"variables\": [{\"name\": \"note\", "
       "\"type\": 12, \"value\": {\"text\": \"a\xC0\xAF" "b\xED\xA0\x80" "c\"}}]}]}",
       5, [](const char* file) { return CvarTreeLoad(file) != nullptr; },
       [] {
         CvarTreeNode* globals = CvarTreeFindBranch("globals", kCvarGlobalRoot);
         const Cvar* note = globals ? CvarTreeNodeFindCvar("note", globals) : nullptr;
         return note ? note->text.str() : std::string("<none>");
       },
       [](const std::string& path) {
         const bool saved = CvarTreeSave(CvarTreeGlobalRoot(), "projects/test/variables.json");
         CvarTreeClear();
         return saved && !path.empty();
       }},
      {"gradients: a gradient's name", "projects/test/resources.json",
       "{\"gradient_resources\": [{\"name\": \"Sky\xF5\", \"interpolation\": 1, \"entries\": [{\"color\": "
       "\"0000ffff\", \"pos\": 0.0}]}]}",
       1, [](const char* file) { return gradient_resources_load(file); },
       [] {
         std::string names;
         for (const GradientResource* record : gradient_set_records()) names += record->name + "|";
         return names;
       },
       [this](const std::string& path) {
         const bool saved = gradient_resources_save(path);
         TearDown();  // the next load reads into a new set
         SetUp();
         return saved;
       }},
  };
  const std::vector<std::string> expected = {"Tone" + R + " map|tex" + R + ".png", "a" + R + R + "b" + R + R + R + "c",
                                             "Sky" + R + "|"};
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const Reader& r = readers[i];
    SCOPED_TRACE(r.what);
    const std::string full = asset(r.file).string();
    testenv::write_text_file(full, r.text);
    const std::string said = "<" + full + ">: " + std::to_string(r.replaced) + " invalid UTF-8 sequence" +
                             (r.replaced == 1 ? "" : "s") + " read as U+FFFD";
    const std::size_t said_before = testenv::count_of(log_text(), said);
    ASSERT_TRUE(r.load(r.file)) << log_text();
    EXPECT_EQ(r.read_back(), expected[i]);
    EXPECT_EQ(testenv::count_of(log_text(), said), said_before + 1) << log_text();
    EXPECT_FALSE(project_file_was_refused(full));

    ASSERT_TRUE(r.save(full)) << log_text();
    const std::string saved = testenv::read_text_file(full);
    EXPECT_EQ(utf8_valid_prefix(saved), saved.size()) << "the save wrote invalid UTF-8";
    EXPECT_NE(saved.find(R), std::string::npos) << saved;
    const std::size_t said_after = testenv::count_of(log_text(), "invalid UTF-8");
    ASSERT_TRUE(r.load(r.file)) << log_text();
    EXPECT_EQ(r.read_back(), expected[i]) << "the saved file reads back the same";
    EXPECT_EQ(testenv::count_of(log_text(), "invalid UTF-8"), said_after) << "the saved file is valid text";
  }
}

// A name used twice keeps the record of the entry written first, whichever
// lists the two are in (the lists are taken in the file's order); nothing is
// imported or made for the later elements, which would belong to nobody. The
// project keeps them as written, says them once with their count, naming the
// entry each gives way to, and a save writes every element back (each after the
// record of its name, the list of a record before the lists of the entries that
// repeat its name), so that loading the saved file into a new project loads the
// same records and gives the same file again: the later elements used to be gone
// from the file after the first save, and an object entry written after the
// scene of its name took the scene's place (the lists were taken objects first).
int imports = 0;
int envmaps = 0;

TEST_F(HostileProjectFilesTest, DuplicateResourceNamesKeepTheFirstRecordLoadNothingElseAndAreSavedBack) {
  imports = envmaps = 0;
  // The records only hold the object pointer; nothing here looks behind it.
  resource_load_hooks().object_import = [](const std::string&, Object** object) {
    static char stand_in;
    ++imports;
    *object = reinterpret_cast<Object*>(&stand_in);
    return true;
  };
  resource_load_hooks().envmap_from_hdr = [](const std::string&, const std::string&, Texture**, Texture**) {
    ++envmaps;
    return true;
  };
  registry_add_texture(current_registry(), "earlier", nullptr)->path = "textures/earlier.png";
  // The files the first elements name are there (the stand-ins read nothing): a
  // missing one is imported by no hook.
  for (const char* file : {"a.obj", "a.hdr", "d.obj"}) testenv::write_text_file(asset(file), "");
  testenv::write_text_file(asset("projects/test/resources.json"), R"({
    "scene_uri_resources": [{"name": "city", "path": "a.gltf"}, {"name": "city", "path": "b.gltf",
                             "load_on_startup": true}],
    "object_resources": [{"name": "rock", "path": "a.obj"}, {"name": "rock", "path": "b.obj"},
                         {"name": "earlier", "path": "c.obj"}, {"name": "city", "path": "d.obj"}],
    "envmap_resources": [{"name": "sky", "path": "a.hdr"}, {"name": "sky", "path": "b.hdr"}],
    "texture_resources": [{"name": "tex", "path": "a.png"}, {"name": "tex", "path": "b.png"},
                          {"name": "city", "path": "c.png"}]
  })");
  ASSERT_TRUE(resources_load("projects/test/resources.json")) << log_text();

  EXPECT_EQ(imports, 1);
  EXPECT_EQ(envmaps, 1);
  struct Expected {
    const char* name;
    const char* path;
  };
  const Expected expected[] = {
      {"city", "a.gltf"}, {"earlier", "textures/earlier.png"}, {"rock", "a.obj"}, {"sky", "a.hdr"},
      {"tex", "a.png"}};
  ASSERT_EQ(current_registry()->records.size(), std::size(expected));
  for (const Expected& e : expected) {
    const Resource* record = registry_find(current_registry(), e.name);
    ASSERT_NE(record, nullptr) << e.name;
    EXPECT_EQ(path_of(record), e.path) << e.name;
  }
  EXPECT_EQ(testenv::count_of(log_text(), "repeat a name an entry before them has"), 1u) << log_text();
  EXPECT_NE(log_text().find("7 resource entries of <"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("(the first: <city> of \"scene_uri_resources\", whose name <city> of "
                            "\"scene_uri_resources\" has)"),
            std::string::npos)
      << log_text();

  // Every element of the file is written back, and the record made before the
  // load; the lists in name order, a kept element after the record of its name.
  const json written = json::parse(R"({
    "object_resources": [{"name": "city", "path": "d.obj"}, {"name": "earlier", "path": "c.obj"},
                         {"name": "rock", "path": "a.obj"}, {"name": "rock", "path": "b.obj"}],
    "scene_uri_resources": [{"load_on_startup": false, "name": "city", "path": "a.gltf"},
                            {"load_on_startup": true, "name": "city", "path": "b.gltf"}],
    "envmap_resources": [{"name": "sky", "path": "a.hdr"}, {"name": "sky", "path": "b.hdr"}],
    "texture_resources": [{"name": "city", "path": "c.png"}, {"name": "earlier", "path": "textures/earlier.png"},
                          {"name": "tex", "path": "a.png"}, {"name": "tex", "path": "b.png"}]
  })");
  const std::string saved = asset("projects/test/saved.json").string();
  ASSERT_TRUE(resources_save(saved));
  const std::string saved_text = testenv::read_text_file(saved);
  EXPECT_EQ(json::parse(saved_text), written);
  EXPECT_EQ(resources_text_size(), saved_text.size());
  // The scene list before the texture and object lists that repeat its "city",
  // the textures before the object that repeats their "earlier".
  const auto at = [&saved_text](const char* list) { return saved_text.find(std::string("\"") + list + "\":"); };
  EXPECT_LT(at("envmap_resources"), at("scene_uri_resources")) << saved_text;
  EXPECT_LT(at("scene_uri_resources"), at("texture_resources")) << saved_text;
  EXPECT_LT(at("texture_resources"), at("object_resources")) << saved_text;

  // The saved file loads into a new project as the first did, loading the first
  // of each name only (the texture "earlier" now comes from the file), and its
  // save writes the same file.
  imports = envmaps = 0;
  Project* again = project_create("again");
  project_list().push_back(again);
  project_set_current(again);
  testenv::write_text_file(asset("projects/again/resources.json"), saved_text);
  ASSERT_TRUE(resources_load("projects/again/resources.json")) << log_text();
  EXPECT_EQ(imports, 1);
  EXPECT_EQ(envmaps, 1);
  ASSERT_EQ(current_registry()->records.size(), std::size(expected));
  for (const Expected& e : expected) {
    const Resource* record = registry_find(current_registry(), e.name);
    ASSERT_NE(record, nullptr) << e.name;
    EXPECT_EQ(path_of(record), e.path) << e.name;
  }
  ASSERT_TRUE(resources_save(asset("projects/again/saved.json").string()));
  EXPECT_EQ(testenv::read_text_file(asset("projects/again/saved.json")), saved_text);
  project_set_current(project_);
}

TEST_F(HostileProjectFilesTest, ResourcesWithoutACurrentProjectAreRefused) {
  testenv::write_text_file(asset("projects/test/resources.json"),
                           R"({"texture_resources": [{"name": "tex", "path": "a.png"}],
                               "gradient_resources": [{"name": "g", "interpolation": 1}]})");
  project_set_current(nullptr);
  EXPECT_FALSE(resources_load("projects/test/resources.json"));
  EXPECT_FALSE(gradient_resources_load("projects/test/resources.json"));
  EXPECT_EQ(testenv::count_of(log_text(), "No current project"), 2u) << log_text();
  project_set_current(project_);
}

}  // namespace
