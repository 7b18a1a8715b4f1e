#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project_file_guard.h"
#include "fake_nodes.h"
#include "support/project_test_util.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/json_output.h"
#include "system/log_lines.h"

namespace {

using fake::FakeNode;
using nlohmann::json;

class GraphFileTest : public fake::GraphFixture {
 protected:
  // A file written into the project folder, loaded into a fresh current project.
  bool load_text(const std::string& text, const char* file = "projects/test/graph.json") {
    testenv::write_text_file(asset(file), text);
    return Load(file);
  }
  void fresh_project() {
    Project* p = project_create("fresh");
    project_list().push_back(p);
    project_set_current(p);
  }
  FakeNode* by_name(const std::string& n) {
    for (EngineComponent* c : components()) {
      if (c->name == n) return static_cast<FakeNode*>(c);
    }
    return nullptr;
  }
};

TEST_F(GraphFileTest, SaveAndLoadGiveNewIdsAndTheSameGraph) {
  FakeNode* value = make(fake::kValueRow, "value");
  FakeNode* group = make(fake::kNullRow, "group");
  FakeNode* child = make(fake::kNullRow, "child");
  FakeNode* post = make(fake::kPostRow, "post");
  FakeNode* other = make(fake::kValueRow, "other");
  value->editor_x = 12.5f;
  value->editor_y = 300;
  other->editor_y = 100;
  child->parent_id = group->id;
  child->tags = {"hero", "lit"};
  child->selected = true;
  child->collapsed = true;
  post->ConnectInput("in", value->out->id);
  post->ConnectInput("in", other->out->id);
  group->ConnectInput("child", child->entity_output->id);
  post->amount.value[0] = 7.25f;
  post->tint.value[1] = 0.125f;
  post->offset.graph_exposed = true;
  post->OnCvarExposureChanged(&post->offset);
  post->ConnectInput("offset", value->out->id);
  ASSERT_EQ(post->FindInputPin("in")->connections, (std::vector<int32_t>{other->out->id, value->out->id}));

  std::string path = asset("projects/test/graph.json").string();
  ASSERT_TRUE(graph_save(path));
  std::string first_text = testenv::read_text_file(path);
  json first = json::parse(first_text);
  EXPECT_EQ(first_text, json_to_file_text(first));
  EXPECT_EQ(first["components"][2]["visual"]["collapsed"], json({{"v", true}}));

  fresh_project();
  int32_t next_id = id_counter_peek();
  ASSERT_TRUE(Load("projects/test/graph.json"));
  ASSERT_EQ(components().size(), 5u);
  FakeNode* v2 = by_name("value");
  FakeNode* g2 = by_name("group");
  FakeNode* c2 = by_name("child");
  FakeNode* p2 = by_name("post");
  FakeNode* o2 = by_name("other");
  EXPECT_GE(v2->id, next_id);
  EXPECT_NE(v2->out->id, value->out->id);
  EXPECT_EQ(v2->uuid, value->uuid);
  EXPECT_EQ(c2->uuid, child->uuid);
  EXPECT_FLOAT_EQ(v2->editor_x, 12.5f);
  EXPECT_FLOAT_EQ(v2->editor_y, 300);
  EXPECT_EQ(c2->parent_id, g2->id);
  EXPECT_EQ(c2->tags, (std::vector<std::string>{"hero", "lit"}));
  EXPECT_TRUE(c2->selected);
  EXPECT_TRUE(c2->collapsed);
  EXPECT_EQ(p2->FindInputPin("in")->connections, (std::vector<int32_t>{o2->out->id, v2->out->id}));
  EXPECT_EQ(g2->FindInputPin("child")->connections, (std::vector<int32_t>{c2->entity_output->id}));
  EXPECT_FLOAT_EQ(p2->amount.value[0], 7.25f);
  EXPECT_FLOAT_EQ(p2->tint.value[1], 0.125f);
  InputPin* exposed = p2->FindInputPin("offset");
  ASSERT_NE(exposed, nullptr);
  EXPECT_EQ(exposed->exposed, &p2->offset);
  EXPECT_TRUE(p2->offset.graph_exposed);
  EXPECT_EQ(exposed->connections, (std::vector<int32_t>{v2->out->id}));
  for (EngineComponent* c : components()) EXPECT_EQ(c->load_state, kComponentReady);
  EXPECT_EQ(current_registry()->modified_listeners.size(), 1u);
  EXPECT_EQ(current_registry()->replaced_listeners.size(), 1u);

  // Saved again, the document is the same but for the ids.
  json second = json::parse(graph_to_text());
  auto strip = [](json doc) {
    for (auto& c : doc["components"]) {
      c.erase("id");
      c.erase("parent_id");
      c.erase("outputs");
      for (auto& in : c.value("inputs", json::array())) in.erase("outputs");
      if (c.contains("inputs")) {
        for (auto& in : c["inputs"]) in.erase("outputs");
      }
    }
    return doc;
  };
  EXPECT_EQ(strip(second), strip(first));
}

// The collapsed flag comes back as the save writes it, so a group the editor
// collapsed is saved again the same; a form the save never writes is said and
// the node shown open.
TEST_F(GraphFileTest, TheCollapsedFlagIsReadAsSavedAndAnotherFormIsSaid) {
  ASSERT_TRUE(load_text(R"({"components": [
    {"type": "Null", "name": "shut", "id": 1, "visual": {"position": {"x": 0, "y": 0}, "collapsed": {"v": true}}},
    {"type": "Null", "name": "open", "id": 2, "visual": {"position": {"x": 0, "y": 0}, "collapsed": {"v": false}}},
    {"type": "Null", "name": "odd", "id": 3, "visual": {"position": {"x": 0, "y": 0}, "collapsed": 5}}
  ]})"));
  EXPECT_TRUE(by_name("shut")->collapsed);
  EXPECT_FALSE(by_name("open")->collapsed);
  EXPECT_FALSE(by_name("odd")->collapsed);
  EXPECT_EQ(testenv::count_of(log_text(), "Component <odd>: its \"visual\" \"collapsed\" is not"), 1u);
  EXPECT_EQ(testenv::count_of(log_text(), "\"collapsed\" is not"), 1u);
  const json saved = json::parse(graph_to_text());
  ASSERT_EQ(saved["components"].size(), 3u);
  EXPECT_EQ(saved["components"][0]["visual"]["collapsed"], json({{"v", true}}));
  for (int k : {1, 2}) EXPECT_FALSE(saved["components"][k]["visual"].contains("collapsed")) << k;
}

// A graph of 25,000 nodes, each with its parameters set apart from the others'
// and the output of the one before on its input: the save writes it within the
// size limit its reader allows, and the load builds every node back with its
// place, parameters and link. The lines the load writes per node and per
// connection (several a node, tens of megabytes for the largest graphs) are
// written for the first few hundred, and then counted in one line each. So
// are the lines that say what a node keeps less of than its file holds: here
// each node's "advanced" branch listed twice, as a hand edit may leave it (the
// load merges the two, and the next save writes one).
TEST_F(GraphFileTest, TwentyFiveThousandNodesSaveAndReadBackWhole) {
  constexpr int kNodes = 25'000;
  const auto value_of = [](int i, int channel) { return static_cast<float>(i) / 7.0f + 0.001f * channel; };
  std::vector<int32_t> previous_out;
  for (int i = 0; i < kNodes; ++i) {
    FakeNode* n = make(fake::kPostRow, "node" + std::to_string(i));
    n->editor_x = value_of(i, 0);
    n->editor_y = -value_of(i, 1);
    n->amount.value[0] = value_of(i, 2);
    for (int k = 0; k < 3; ++k) n->offset.value[k] = value_of(i, 3 + k);
    for (int k = 0; k < 4; ++k) n->tint.value[k] = value_of(i, 6 + k);
    if (i > 0) n->ConnectInput("in", components()[static_cast<std::size_t>(i) - 1]->outputs[0]->id);
  }
  const std::string path = asset("projects/test/graph.json").string();
  ASSERT_TRUE(graph_save(path));
  EXPECT_LE(std::filesystem::file_size(path), kProjectFileMaxBytes);
  json saved = json::parse(testenv::read_text_file(path));
  for (json& component : saved["components"]) {
    json& children = component["variables"]["children"];
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(children[0]["branch_name"], "advanced");
    children.push_back(children[0]);
  }
  testenv::write_text_file(path, json_to_file_text(saved));

  fresh_project();
  const std::size_t log_before = log_text().size();
  ASSERT_TRUE(Load("projects/test/graph.json"));
  ASSERT_EQ(components().size(), static_cast<std::size_t>(kNodes));
  const std::string log = log_text().substr(log_before);
  // A node's resolution says it begins and ends ("Resolving dependencies for ..."
  // and "... done. Loading configuration").
  const std::pair<const char*, std::size_t> lines[] = {{"Created component ", kLogLinesShown},
                                                       {"Resolving dependencies for ", 2 * kLogLinesShown},
                                                       {"> done. Loading configuration", kLogLinesShown},
                                                       {"Input <in> required", kLogLinesShown},
                                                       {"keeps less than the file holds: its next save leaves out "
                                                        "1 parameter branch (the first: <advanced>)",
                                                        kLogLinesShown}};
  for (const auto& [line, written] : lines) {
    EXPECT_EQ(testenv::count_of(log, line), written) << line;
  }
  for (const char* count : {"Components built or kept: 25,000 in all", "Components resolved: 25,000 in all",
                            "Components configured: 25,000 in all", "Connections followed: 24,999 in all",
                            "Components that keep less than their file holds: 25,000 in all"}) {
    EXPECT_EQ(testenv::count_of(log, count), 1u) << count;
  }
  EXPECT_LT(log.size(), std::size_t{256} << 10);
  int wrong = 0;
  for (int i = 0; i < kNodes && wrong < 5; ++i) {
    auto* n = static_cast<FakeNode*>(components()[static_cast<std::size_t>(i)]);
    bool same = n->name == "node" + std::to_string(i) && n->editor_x == value_of(i, 0) &&
                n->editor_y == -value_of(i, 1) && n->amount.value[0] == value_of(i, 2);
    for (int k = 0; k < 3; ++k) same = same && n->offset.value[k] == value_of(i, 3 + k);
    for (int k = 0; k < 4; ++k) same = same && n->tint.value[k] == value_of(i, 6 + k);
    const std::vector<int32_t> link =
        i == 0 ? std::vector<int32_t>{}
               : std::vector<int32_t>{components()[static_cast<std::size_t>(i) - 1]->outputs[0]->id};
    same = same && n->FindInputPin("in")->connections == link;
    if (!same) {
      ADD_FAILURE() << "node " << i << " read back as <" << n->name << "> amount " << n->amount.value[0];
      ++wrong;
    }
  }
}

TEST_F(GraphFileTest, OlderFormsUnknownTypesAndSurplusOutputs) {
  const char* text = R"({"components": [
    {"type": "ValueWave", "name": "v", "id": 10, "outputs": [{"id": 11}, {"id": 12}, {"id": 13}], "uuid": 77},
    {"type": "NoSuchType", "name": "ghost", "id": 20, "outputs": [{"id": 21}]},
    {"type": "Camera", "name": "cam", "id": 30, "outputs": [{"id": 31}]},
    {"type": "PostTonemap", "name": "p", "id": 40, "parent_id": 99,
     "tags": [{"tag": "a"}, {"tag": "a"}, {"tag": "b"}],
     "inputs": [{"name": "in", "output": 11, "outputs": [11, 12, 21, 0]}]}
  ]})";
  ASSERT_TRUE(load_text(text));
  ASSERT_EQ(components().size(), 4u);  // the two without a class are kept
  FakeNode* v = by_name("v");
  FakeNode* p = by_name("p");
  EngineComponent* ghost = components()[1];
  EXPECT_EQ(v->uuid, 77u);
  EXPECT_EQ(p->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->parent_id, 0);
  // 11 once (older "output" and "outputs" name it); 12 (surplus) ends as 0; 21
  // is the kept component's output; the 0 in the file is not connected.
  EXPECT_EQ(p->FindInputPin("in")->connections, (std::vector<int32_t>{v->out->id, 0, ghost->outputs[0]->id}));
  std::string log = log_text();
  EXPECT_NE(log.find("    Missing dependency component"), std::string::npos);
  EXPECT_NE(log.find("Node type <Camera> (camerafx) is not available in this build"), std::string::npos);
  EXPECT_NE(log.find("Unknown node type <NoSuchType>"), std::string::npos);
  EXPECT_NE(log.find("would assign ID = "), std::string::npos);

  // Written back in the current form.
  json saved = json::parse(graph_to_text());
  EXPECT_FALSE(saved["components"][3]["inputs"][0].contains("output"));
}

// The document with its ids renumbered in the order they are declared (each
// component's id, then its outputs' ids) and every reference (parent, connection)
// through the same numbering; an id that names nothing in the document becomes -1.
// Two documents that differ only in the run that numbered them become equal.
json with_declared_ids(json doc) {
  std::map<uint64_t, int64_t> ids;
  int64_t next = 1;
  for (const json& c : doc["components"]) {
    ids[c["id"].get<uint64_t>()] = next++;
    for (const json& out : c.value("outputs", json::array())) ids[out["id"].get<uint64_t>()] = next++;
  }
  auto renumber = [&ids](json& id) {
    if (id.get<uint64_t>() != 0) {
      auto it = ids.find(id.get<uint64_t>());
      id = it == ids.end() ? -1 : it->second;
    }
  };
  for (json& c : doc["components"]) {
    renumber(c["id"]);
    if (c.contains("parent_id")) renumber(c["parent_id"]);
    if (c.contains("outputs")) {
      for (json& out : c["outputs"]) renumber(out["id"]);
    }
    if (c.contains("inputs")) {
      for (json& in : c["inputs"]) {
        if (in.contains("outputs")) {
          for (json& id : in["outputs"]) renumber(id);
        }
      }
    }
  }
  return doc;
}

TEST_F(GraphFileTest, ComponentsWithoutAClassAreKeptConnectedAndSavedUnchanged) {
  // A class whose factory makes nothing (as a node whose programs fail to build).
  node_types_test_set_factory(node_type_find("Raytracer"), [](const std::string&) -> EngineComponent* { return nullptr; });
  FakeNode* v = make(fake::kValueRow, "v");
  FakeNode* p = make(fake::kPostRow, "p");
  v->editor_y = 10;
  p->amount.value[0] = 3.5f;
  json original = json::parse(graph_to_text());
  const uint32_t v_out = original["components"][0]["outputs"][0]["id"];
  // Connected fake -> kept, kept -> kept and kept -> fake. The fake's list comes
  // in its own order (by the sources' editor y); "obj" lists its two in the
  // opposite order, which a kept component must not change.
  original["components"][1]["inputs"][0]["outputs"] = {901, v_out, 951};
  const json kept = json::parse(R"([
    {"type": "NoSuchType", "name": "ghost", "id": 900, "uuid": 9001, "parent_id": 0,
     "outputs": [{"id": 901}, {"id": 902, "label": "second"}],
     "inputs": [{"name": "src", "outputs": [0]}, {"name": "amount", "cvar_uuid": 4242}],
     "variables": {"branch_name": "ghost", "open": true,
                   "variables": [{"name": "amount", "type": 0, "uuid": 4242, "value": {"v": 2.5}}]},
     "tags": [{"tag": "a"}, {"tag": "a"}],
     "visual": {"position": {"x": 0.1, "y": -3.3}, "collapsed": {"v": true}, "selected": true},
     "future_field": {"anything": [1, "two", null]}},
    {"type": "Camera", "name": "cam", "id": 950, "parent_id": 900, "outputs": [{"id": 951}],
     "inputs": [{"name": "child", "outputs": [902]}], "visual": {"position": {"x": 5, "y": 20}}},
    {"type": "Camera", "name": "cam2", "id": 960},
    {"type": "NoSuchType", "name": "ghost2", "id": 970},
    {"type": "Object", "name": "obj", "id": 980, "outputs": [{"id": 981}],
     "inputs": [{"name": "in", "outputs": [951, 901]}]},
    {"type": "Raytracer", "name": "rt", "id": 990, "uuid": 12, "tags": [{"tag": "x"}]}
  ])");
  for (json element : kept) {
    original["components"].push_back(element);
  }
  original["components"][2]["inputs"][0]["outputs"] = {v_out};  // ghost's "src" takes v
  graphtest::delete_components(project_);
  const std::string text = original.dump(2);

  ASSERT_TRUE(load_text(text));
  ASSERT_EQ(components().size(), 8u);
  FakeNode* v2 = by_name("v");
  FakeNode* p2 = by_name("p");
  EngineComponent* ghost = components()[2];
  EngineComponent* cam = components()[3];
  EngineComponent* obj = components()[6];
  for (size_t i = 2; i < 8; ++i) {
    ASSERT_NE(dynamic_cast<KeptComponent*>(components()[i]), nullptr) << i;
    EXPECT_EQ(components()[i]->type_index, kNodeTypeInvalid) << i;  // never taken for its type's class
  }
  EXPECT_EQ(ghost->GetTypeName(), "NoSuchType");
  EXPECT_EQ(components()[7]->GetTypeName(), "Raytracer");
  EXPECT_EQ(ghost->uuid, 9001u);
  EXPECT_EQ(cam->parent_id, ghost->id);
  EXPECT_EQ(ghost->FindInputPin("src")->connections, (std::vector<int32_t>{v2->out->id}));
  EXPECT_EQ(cam->FindInputPin("child")->connections, (std::vector<int32_t>{ghost->outputs[1]->id}));
  EXPECT_EQ(obj->FindInputPin("in")->connections, (std::vector<int32_t>{cam->outputs[0]->id, ghost->outputs[0]->id}));
  EXPECT_EQ(p2->FindInputPin("in")->connections,
            (std::vector<int32_t>{ghost->outputs[0]->id, v2->out->id, cam->outputs[0]->id}));
  EXPECT_FLOAT_EQ(p2->amount.value[0], 3.5f);

  // Frames run around them: the fakes work, the kept components do nothing.
  graph_update_pass(nullptr, {});
  EXPECT_EQ(p2->process_count, 1);

  // Saved back: the same document up to this run's ids.
  const json saved = json::parse(graph_to_text());
  EXPECT_EQ(with_declared_ids(saved), with_declared_ids(original));
  // The held objects go out as they came in, e.g. the position not rounded to floats.
  EXPECT_EQ(saved["components"][2]["visual"]["position"]["x"].get<double>(), 0.1);

  // Each missing type is reported once per run, however many components and loads.
  std::string log = log_text();
  EXPECT_EQ(testenv::count_of(log, "Unknown node type <NoSuchType>: its components are kept as loaded"), 1u);
  EXPECT_EQ(testenv::count_of(log, "Node type <Camera> (camerafx) is not available in this build: its components are kept"), 1u);
  EXPECT_EQ(testenv::count_of(log, "Node type <Object> has no node class: its components are kept"), 1u);
  EXPECT_EQ(testenv::count_of(log, "Component <rt> of type <Raytracer> could not be created: it is kept"), 1u);
  fresh_project();
  ASSERT_TRUE(Load("projects/test/graph.json"));
  EXPECT_EQ(components().size(), 8u);
  log = log_text();
  EXPECT_EQ(testenv::count_of(log, "<NoSuchType>"), 1u);
  EXPECT_EQ(testenv::count_of(log, "<Camera>"), 1u);
  EXPECT_EQ(testenv::count_of(log, "<Object>"), 1u);
  EXPECT_EQ(testenv::count_of(log, "Component <rt> of type <Raytracer> could not be created"), 2u);  // each component
}

// A component of a type this build lacks that lists a million outputs, or a
// million inputs, loads in seconds (its pin lists were made again after each
// pin it added: minutes), keeps every pin in the file's order, connected as the
// file says, and the save writes every one of them back.
TEST_F(GraphFileTest, AKeptComponentOfAMillionPinsLoadsInSecondsAndSavesThemAll) {
  constexpr std::size_t kPins = 1'000'000;
  struct Case {
    const char* what;
    bool outputs;  // else inputs
  };
  for (const Case& c : {Case{"outputs", true}, Case{"inputs", false}}) {
    SCOPED_TRACE(c.what);
    fresh_project();
    // Beside it, a post node whose "in" takes its last output, or a value node
    // that feeds its last input.
    std::string pins;
    pins.reserve(kPins * 32);
    for (std::size_t i = 0; i < kPins; ++i) {
      pins += i > 0 ? "," : "";
      pins += c.outputs ? "{\"id\":" + std::to_string(100 + i) + "}"
                        : "{\"name\":\"i" + std::to_string(i) + "\"" + (i + 1 == kPins ? ",\"outputs\":[2]}" : "}");
    }
    const std::string text =
        std::string(R"({"components": [)") +
        (c.outputs ? R"({"type": "PostTonemap", "name": "user", "id": 1, "inputs": [{"name": "in", "outputs": [)" +
                         std::to_string(100 + kPins - 1) + "]}]},"
                   : R"({"type": "ValueWave", "name": "source", "id": 1, "outputs": [{"id": 2}]},)") +
        R"({"type": "NoSuchType", "name": "ghost", "id": 3, ")" + (c.outputs ? "outputs" : "inputs") + "\": [" + pins +
        "]}]}";
    const double start = testenv::thread_cpu_seconds();
    ASSERT_TRUE(load_text(text)) << log_text().substr(0, 4000);
    const double seconds = testenv::thread_cpu_seconds() - start;
    EXPECT_TRUE(testenv::cost_within(seconds, testenv::kLoadBoundSeconds, std::string(c.what) + ": the load"));
    ASSERT_EQ(components().size(), 2u);
    EngineComponent* other = components()[0];
    auto* ghost = dynamic_cast<KeptComponent*>(components()[1]);
    ASSERT_NE(ghost, nullptr);
    ASSERT_EQ(c.outputs ? ghost->outputs.size() : ghost->inputs.size(), kPins);
    if (c.outputs) {
      EXPECT_EQ(other->FindInputPin("in")->connections, (std::vector<int32_t>{ghost->outputs.back()->id}));
    } else {
      EXPECT_EQ(ghost->inputs.front()->name, "i0");
      EXPECT_EQ(ghost->inputs.back()->name, "i" + std::to_string(kPins - 1));
      EXPECT_EQ(ghost->inputs.back()->connections, (std::vector<int32_t>{other->outputs[0]->id}));
    }

    const std::string written = graph_to_text();
    EXPECT_EQ(graph_text_size(), written.size());
    const json saved = json::parse(written)["components"][1];
    const json& listed = saved[c.outputs ? "outputs" : "inputs"];
    ASSERT_EQ(listed.size(), kPins);
    int wrong = 0;
    for (std::size_t i = 0; i < kPins && wrong < 5; ++i) {
      const bool same = c.outputs ? listed[i]["id"] == static_cast<uint32_t>(ghost->outputs[i]->id)
                                  : listed[i]["name"] == "i" + std::to_string(i);
      if (!same) {
        ADD_FAILURE() << "pin " << i << " saved as " << listed[i].dump();
        ++wrong;
      }
    }
  }
}

TEST_F(GraphFileTest, AKeptComponentSavesWhatTheEditorChangedAndTheOlderConnectionForm) {
  ASSERT_TRUE(load_text(R"({"components": [
    {"type": "ValueWave", "name": "v", "id": 1, "outputs": [{"id": 2}]},
    {"type": "NoSuchType", "name": "ghost", "id": 3, "inputs": [{"name": "a", "output": 2}, {"name": "b"}],
     "visual": {"position": {"x": 1, "y": 2}, "selected": true}}
  ]})"));
  EngineComponent* v = components()[0];
  EngineComponent* ghost = components()[1];
  ghost->name = "renamed";
  ghost->editor_x = 7.5f;
  ghost->selected = false;
  json saved = json::parse(graph_to_text())["components"][1];
  EXPECT_EQ(saved["name"], "renamed");
  EXPECT_EQ(saved["visual"], json({{"position", {{"x", 7.5}, {"y", 2.0}}}}));
  EXPECT_EQ(saved["inputs"], json::parse(R"([{"name": "a", "outputs": [)" + std::to_string(v->outputs[0]->id) + R"(]}, {"name": "b"}])"));
}

// The size pass counts the text the save writes, to the byte, for kept
// components whatever the editor changed of them since the load (it measures a
// kept component's held object once and then only what follows the run), beside
// the components of this build, in files of many forms.
TEST_F(GraphFileTest, TheSizePassOfAGraphIsTheTextOfItsSaveAfterEveryChangeOfItsKeptComponents) {
  ASSERT_TRUE(load_text(R"({"components": [
    {"type": "ValueWave", "name": "v", "id": 1, "outputs": [{"id": 2}]},
    {"type": "NoSuchType", "name": "ghost", "id": 3, "inputs": [{"name": "a", "output": 2}, {"name": "b"},
       {"name": "c", "outputs": [], "extra": [[1, {"deep": [[]]}]]}],
     "outputs": [{"id": 40, "note": [{}]}, {"id": 41}],
     "visual": {"position": {"x": 1, "y": 2}, "selected": true, "collapsed": {"v": true}},
     "held": [[[], [{}]], {"k": [[0.1, -3e-7]]}], "text": "caf\u00e9 \"quoted\"\n"},
    {"type": "NoSuchType", "name": "bare", "id": 5},
    {"type": "NoSuchType", "name": "parented", "id": 6, "parent_id": 1, "uuid": 99, "inputs": [{"name": "x"}]}
  ]})"));
  EngineComponent* v = components()[0];
  EngineComponent* ghost = components()[1];
  EngineComponent* bare = components()[2];
  EngineComponent* parented = components()[3];
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"as loaded", [] {}},
      {"renamed", [&] { ghost->name = "renamed \"again\" \xc3\xa9"; }},
      {"renamed back", [&] { ghost->name = "ghost"; }},
      {"moved", [&] { ghost->editor_x = -1234.5678f; }},
      {"a kept one without a place moved", [&] { bare->editor_y = 3e30f; }},
      {"unselected", [&] { ghost->selected = false; }},
      {"a kept one without a place selected", [&] { bare->selected = true; }},
      {"linked to more",
       [&] {
         input_connections_set(ghost->inputs[1], {v->outputs[0]->id, 123456});
         input_connections_set(ghost->inputs[2], {v->outputs[0]->id});
       }},
      {"unlinked", [&] { input_connections_set(ghost->inputs[0], {}); }},
      {"parented", [&] { bare->parent_id = ghost->id; }},
      {"parent gone", [&] { parented->parent_id = 0; }},
      {"a component of this build changed", [&] { v->name = std::string(300, 'n'); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(graph_text_size(), graph_to_text().size());
  }
  // Each once more, measured after the held objects were measured whole.
  ghost->editor_y = 0.1f;
  bare->selected = false;
  EXPECT_EQ(graph_text_size(), graph_to_text().size());
}

TEST_F(GraphFileTest, ExposedInputsAreRestoredAfterResolution) {
  const char* text = R"({"components": [
    {"type": "ValueWave", "name": "v", "id": 1, "outputs": [{"id": 2}]},
    {"type": "PostTonemap", "name": "p", "id": 3, "outputs": [{"id": 4}],
     "inputs": [{"name": "in"}, {"name": "amount", "cvar_uuid": 555, "outputs": [2]},
                {"name": "lost", "cvar_uuid": 556}],
     "variables": {"branch_name": "p", "open": true, "variables": [
        {"name": "amount", "type": 0, "uuid": 555, "graph_exposed": true, "value": {"v": 2}}]}}
  ]})";
  ASSERT_TRUE(load_text(text));
  FakeNode* p = by_name("p");
  FakeNode* v = by_name("v");
  InputPin* amount = p->FindInputPin("amount");
  ASSERT_NE(amount, nullptr);
  EXPECT_EQ(amount->exposed, &p->amount);
  EXPECT_EQ(amount->accepted_types, (std::vector<int32_t>{ResourceType::Value}));
  EXPECT_EQ(amount->connections, (std::vector<int32_t>{v->out->id}));
  InputPin* lost = p->FindInputPin("lost");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->exposed, nullptr);
  EXPECT_EQ(lost->accepted_types, (std::vector<int32_t>{ResourceType::Value}));

  v->value.value = {6.5f};
  graph_update_pass(nullptr, {});
  EXPECT_FLOAT_EQ(p->amount.value[0], 6.5f);
}

// A file that flags parameters as exposed but lists no input for them (as one
// saved after a clone or paste that made none was written) loads with an input
// for each, as exposing it by hand makes it: unconnected, of the parameter's
// type, a parameter without a unique id given one; a parameter whose input the
// file lists keeps that one input and its link. Saved and loaded again, the
// inputs are listed and none is made twice.
TEST_F(GraphFileTest, ExposedParametersWhoseInputsTheFileOmitsGetThemAtLoad) {
  FakeNode* value = make(fake::kValueRow, "value");
  FakeNode* post = make(fake::kPostRow, "post");
  post->offset.graph_exposed = true;
  post->OnCvarExposureChanged(&post->offset);
  post->ConnectInput("offset", value->out->id);
  post->amount.uuid = 901;
  post->source.uuid = 902;
  post->tint.uuid = 0;
  for (Cvar* flagged : {&post->amount, &post->source, &post->tint}) flagged->graph_exposed = true;
  json written = json::parse(graph_to_text());
  ASSERT_EQ(written["components"][1]["inputs"].size(), 2u) << "\"in\" and \"offset\" only: " << written.dump();

  const struct {
    const char* name;
    std::vector<int32_t> accepted;
    int32_t multi;
    bool linked;
  } expected[] = {
      {"amount", {ResourceType::Value}, 1, false},
      {"offset", {ResourceType::Value}, 1, true},
      {"source", {ResourceType::Texture}, 0, false},
      {"tint", {ResourceType::Value}, 1, false},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the file without the inputs" : "saved again and loaded");
    fresh_project();
    ASSERT_TRUE(load_text(written.dump(2)));
    FakeNode* p = by_name("post");
    FakeNode* v = by_name("value");
    ASSERT_NE(p, nullptr);
    std::size_t exposed_inputs = 0;
    for (const InputPin* pin : p->inputs) exposed_inputs += pin->exposed ? 1 : 0;
    EXPECT_EQ(exposed_inputs, std::size(expected)) << "one input for each exposed parameter";
    for (const auto& e : expected) {
      SCOPED_TRACE(e.name);
      InputPin* pin = p->FindInputPin(e.name);
      ASSERT_NE(pin, nullptr);
      ASSERT_NE(pin->exposed, nullptr);
      EXPECT_EQ(pin->exposed->name, e.name);
      EXPECT_TRUE(pin->exposed->graph_exposed);
      EXPECT_NE(pin->exposed->uuid, 0u);
      EXPECT_EQ(pin->accepted_types, e.accepted);
      EXPECT_EQ(pin->multi, e.multi);
      EXPECT_EQ(pin->connections, e.linked ? std::vector<int32_t>{v->out->id} : std::vector<int32_t>{});
    }
    written = json::parse(graph_to_text());
    std::size_t listed = 0;
    for (const json& input : written["components"][1]["inputs"]) listed += input.contains("cvar_uuid") ? 1 : 0;
    EXPECT_EQ(listed, std::size(expected)) << "the save lists every exposed input";
  }
}

TEST_F(GraphFileTest, EmptyObjectNullAndEmptyListsLoadNothingAndSucceed) {
  for (const char* text : {"{}", "null", R"({"components": []})", R"({"components": null})"}) {
    EXPECT_TRUE(load_text(text)) << text;
    EXPECT_TRUE(components().empty()) << text;
  }
  EXPECT_FALSE(Load("projects/missing/graph.json"));
  ASSERT_TRUE(graph_save(asset("projects/test/graph.json").string()));
  EXPECT_EQ(testenv::read_text_file(asset("projects/test/graph.json")), "null");
}

// Each refused file is kept by the save that replaces it, beside the copies
// earlier runs kept, each under a name of its own; a project may ship files under
// every numbered name (".refused" to ".refused.1000"), and the copy then takes a
// name none of them has: the save is made, nothing shipped is replaced, and the
// log and the Event log say where the old content went.
TEST_F(GraphFileTest, MalformedAndTruncatedFilesAreRefusedAndTheOldFileKept) {
  make(fake::kValueRow, "v");
  std::string good = graph_to_text();
  graphtest::delete_components(project_);
  struct Case {
    std::string text;
    bool names_shipped = false;  // every numbered name not kept yet holds a file the project shipped
  };
  std::vector<Case> cases = {
      {good.substr(0, good.size() / 2)},
      {good.substr(0, good.size() - 1)},
      {"[]"},
      {"42"},
      {R"({"components": {}})"},
      {R"({"components": [{"name": "x", "id": 1}]})"},
      {R"({"components": [{"type": "ValueWave", "name": 5, "id": 1}]})"},
      {R"({"components": [{"type": "ValueWave", "name": "x", "id": -1}]})"},
      {R"({"components": [{"type": "ValueWave", "name": "x", "id": 1, "inputs": [{"outputs": [1]}]}]})"},
      {R"({"components": [{"type": "ValueWave", "name": "x", "id": 1, "inputs": [{"name": "in", "outputs": ["1"]}]}]})"},
      {R"({"components": [{"type": "ValueWave", "name": "x", "id": 1, "visual": {"position": {"x": "0", "y": 0}}}]})"},
      {R"({"components": [{"type": "ValueWave", "name": "x", "id": 1, "variables": {"branch_name": "x", "open": "no"}}]})"},
      {R"({"components": [{"type": "ValueWave", "name": "ok", "id": 1}, {"type": "ValueWave", "id": 2}]})"},
      {R"({"components": [{"type": "ValueWave", "name": "shipped", "id": 1})", true},
  };
  const std::filesystem::path folder = asset("projects/test");
  const std::string path = asset("projects/test/graph.json").string();
  const auto numbered = [&](int n) { return path + ".refused" + (n == 1 ? std::string() : "." + std::to_string(n)); };
  std::map<std::string, std::string> before;  // what the folder holds besides graph.json, by name
  int refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each file is a new run's first load.
    TearDown();
    SetUp();
    if (c.names_shipped) {
      for (int n = refusals + 1; n <= 1000; ++n) testenv::write_text_file(numbered(n), "shipped " + std::to_string(n));
    }
    std::filesystem::create_directories(folder);
    before.clear();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      before[entry.path().string()] = testenv::read_text_file(entry.path());
    }
    EXPECT_FALSE(load_text(c.text));
    EXPECT_TRUE(components().empty());
    EXPECT_EQ(testenv::read_text_file(path), c.text);
    // Saving the fallback keeps the refused file beside the new one, under a name
    // nothing had.
    ASSERT_TRUE(graph_save(path)) << log_text();
    EXPECT_TRUE(json::accept(testenv::read_text_file(path)));
    std::vector<std::string> added;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().string();
      if (name == path) continue;
      const auto was = before.find(name);
      if (was == before.end()) {
        added.push_back(name);
      } else {
        EXPECT_EQ(testenv::read_text_file(entry.path()), was->second) << name << " was replaced";
      }
    }
    ASSERT_EQ(added.size(), 1u) << "one kept copy, and nothing else, is added";
    const std::string& kept = added.front();
    EXPECT_EQ(testenv::read_text_file(kept), c.text);
    ++refusals;
    if (!c.names_shipped) {
      EXPECT_EQ(kept, numbered(refusals));
    } else {
      EXPECT_EQ(kept.rfind(path + ".refused.", 0), 0u) << kept;
      const std::string said = "Kept the unreadable old content of <" + path + "> as <" + kept + "> (every name <" +
                               path + ".refused> to <" + path + ".refused.1000> is taken)";
      EXPECT_NE(log_text().find(said), std::string::npos) << log_text();
      EXPECT_NE(event_log_buffer().text.find(said), std::string::npos) << event_log_buffer().text;
    }
  }
  EXPECT_NE(log_text().find("Malformed graph file <" + path), std::string::npos);
  EXPECT_NE(log_text().find("Failed to parse graph file"), std::string::npos);
}

TEST_F(GraphFileTest, AFailedWriteKeepsTheOldFile) {
  make(fake::kValueRow, "v");
  std::filesystem::create_directories(asset("projects/test"));
  std::string path = asset("projects/test/graph.json").string();
  testenv::write_text_file(path, "old");
  dataTestFailWrites(true);  // as on a full disk
  EXPECT_FALSE(graph_save(path));
  dataTestFailWrites(false);
  EXPECT_EQ(testenv::read_text_file(path), "old");
  EXPECT_NE(log_text().find("Failed to write <" + path + ">"), std::string::npos);
}

TEST_F(GraphFileTest, ACyclicGraphFileLoadsReportsTheCycleAndRuns) {
  const char* text = R"({"components": [
    {"type": "PostTonemap", "name": "a", "id": 1, "outputs": [{"id": 2}], "inputs": [{"name": "in", "outputs": [4]}],
     "parent_id": 3},
    {"type": "PostTonemap", "name": "b", "id": 3, "outputs": [{"id": 4}], "inputs": [{"name": "in", "outputs": [2]}],
     "parent_id": 1}
  ]})";
  ASSERT_TRUE(load_text(text));
  ASSERT_EQ(components().size(), 2u);
  graph_update_pass(nullptr, {});
  graph_update_pass(nullptr, {});
  EXPECT_EQ(by_name("a")->process_count, 2);
  EXPECT_EQ(by_name("b")->process_count, 2);
  std::string log = log_text();
  EXPECT_NE(log.find("is already being resolved"), std::string::npos);
  EXPECT_NE(log.find("Parent cycle in graph"), std::string::npos);
  EXPECT_NE(log.find("is upstream of itself"), std::string::npos);
}

TEST_F(GraphFileTest, LoadingAppendsAndLeavesEarlierComponentsConnected) {
  FakeNode* early_source = make(fake::kValueRow, "early_source");
  FakeNode* early = make(fake::kPostRow, "early");
  early->ConnectInput("in", early_source->out->id);
  ASSERT_TRUE(load_text(R"({"components": [{"type": "ValueWave", "name": "late", "id": 1}]})"));
  EXPECT_EQ(components().size(), 3u);
  EXPECT_EQ(early->FindInputPin("in")->connections, (std::vector<int32_t>{early_source->out->id}));
}

TEST_F(GraphFileTest, AProjectFolderLoadsRunsAndSavesBackUnchanged) {
  FakeNode* v = make(fake::kValueRow, "v");
  FakeNode* n = make(fake::kNullRow, "n");
  FakeNode* p = make(fake::kPostRow, "p");
  p->ConnectInput("in", v->out->id);
  n->tags = {"t"};
  p->source.text = "some texture";
  p->amount.value[0] = 0.1f;
  std::string path = asset("projects/test/graph.json").string();
  ASSERT_TRUE(graph_save(path));

  // A run: ids start at 1 again, the graph loads, frames run, the graph is saved.
  auto run = [&](const std::string& from, const std::string& to) {
    // A new run: the fixture's end and a new start.
    TearDown();
    SetUp();
    identity_counters_restart(1, 1);
    ASSERT_TRUE(Load(from));
    for (int i = 0; i < 3; ++i) graph_update_pass(nullptr, {});
    ASSERT_TRUE(graph_save(asset(to).string()));
  };
  run("projects/test/graph.json", "projects/test/run1.json");
  run("projects/test/run1.json", "projects/test/run2.json");
  std::string run1 = testenv::read_text_file(asset("projects/test/run1.json"));
  EXPECT_EQ(testenv::read_text_file(asset("projects/test/run2.json")), run1);

  // Against the original only the ids differ.
  auto without_ids = [](const std::string& text) {
    json doc = json::parse(text);
    for (auto& c : doc["components"]) {
      c.erase("id");
      c.erase("outputs");
      if (c.contains("inputs")) {
        for (auto& in : c["inputs"]) in.erase("outputs");
      }
    }
    return doc;
  };
  EXPECT_EQ(without_ids(run1), without_ids(testenv::read_text_file(path)));
}

}  // namespace
