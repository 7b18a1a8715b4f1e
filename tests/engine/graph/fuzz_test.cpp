// Bounded random-input loop over the three project-file loaders: valid documents
// mutated structurally (members replaced by values of other JSON types, removed,
// duplicated) and byte-wise (flips, truncations, insertions). Every input must be
// either loaded or refused with a log line, never crash or throw. The number of
// inputs per loader is fixed (KESTRUNE_FUZZ_INPUTS raises it for longer runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "fake_nodes.h"
#include "support/project_test_util.h"

namespace {

using nlohmann::json;

// The count applies to each loader separately. atoi gives 0 for text that is no number, so such a
// setting, like zero or a negative one, falls back to 1500.
int inputs_per_loader() {
  if (const char* env = std::getenv("KESTRUNE_FUZZ_INPUTS")) {
    int n = std::atoi(env);
    if (n > 0) return n;
  }
  return 1500;
}

json random_value(std::mt19937& rng, int depth = 0) {
  // Below depth 2 only the first seven cases can be drawn, and none of them nests, so arrays and
  // objects go at most three levels deep.
  switch (rng() % (depth > 2 ? 7 : 9)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // Covers the signed 32-bit range, from -2147483648 to 2147483647.
    case 2: return static_cast<int64_t>(rng()) - (1ll << 31);
    // Shifting by 33 puts bit 30 of the first draw into bit 63, so about half of these are larger
    // than a signed 64-bit integer can hold.
    case 3: return static_cast<uint64_t>(rng()) << 33 | rng();
    case 4: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 5: return std::string(rng() % 5, static_cast<char>('a' + rng() % 26));
    case 6: return "ValueWave";
    case 7: {
      json a = json::array();
      for (unsigned i = 0, n = rng() % 4; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      const char* keys[] = {"name", "type", "id", "value", "v", "outputs", "path", "branch_name"};
      // The same key can be drawn twice, in which case the later value overwrites the earlier one
      // and the object ends up with fewer than n members.
      for (unsigned i = 0, n = rng() % 4; i < n; ++i) o[keys[rng() % 8]] = random_value(rng, depth + 1);
      return o;
    }
  }
}

// Replaces, removes or duplicates one randomly chosen member somewhere in the document.
void mutate_structure(json& doc, std::mt19937& rng) {
  json* node = &doc;
  // Walks down from the top, entering a random child of a non-empty container two times out of
  // three. It stops at a scalar or after eight steps, so the change can hit the whole document as
  // well as a deep leaf.
  for (int depth = 0; depth < 8; ++depth) {
    if (node->is_object() && !node->empty() && rng() % 3 != 0) {
      auto it = node->begin();
      std::advance(it, rng() % node->size());
      node = &it.value();
    } else if (node->is_array() && !node->empty() && rng() % 3 != 0) {
      node = &(*node)[rng() % node->size()];
    } else {
      break;
    }
  }
  // Replacing works on any node, while the other cases need a fitting one: an object, an array or
  // an integer. If the node does not fit, this round changes nothing.
  switch (rng() % 4) {
    case 0:
      *node = random_value(rng);
      break;
    case 1:
      if (node->is_object() && !node->empty()) {
        auto it = node->begin();
        std::advance(it, rng() % node->size());
        node->erase(it);
      }
      break;
    case 2:
      if (node->is_array() && !node->empty()) node->push_back((*node)[rng() % node->size()]);
      break;
    default:
      // Gives -2 to 9, small numbers that may collide with real ids, types and indices or fall
      // just outside them.
      if (node->is_number_unsigned() || node->is_number_integer()) *node = static_cast<int64_t>(rng() % 12) - 2;
      break;
  }
}

void mutate_bytes(std::string& text, std::mt19937& rng) {
  // The cases below take a remainder by the text's size, which must not be zero.
  if (text.empty()) return;
  switch (rng() % 3) {
    case 0:
      // The new length is at most one less than the old, so this always cuts something off.
      text.resize(rng() % text.size());
      break;
    case 1:
      for (int i = 0, n = 1 + rng() % 4; i < n; ++i) text[rng() % text.size()] = static_cast<char>(rng() % 256);
      break;
    default: {
      // "1e999" is too large for a double, and the last entry is the six characters of a JSON
      // escape, not a zero byte.
      const char* tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "-1", "1e999", "\\u0000"};
      text.insert(rng() % text.size(), tokens[rng() % 11]);
    }
  }
}

std::string mutated(const json& base, std::mt19937& rng) {
  json doc = base;
  for (int i = 0, n = 1 + rng() % 3; i < n; ++i) mutate_structure(doc, rng);
  std::string text = doc.dump(rng() % 2 ? 2 : -1);
  // Only a third of the inputs get byte damage. The rest remain well-formed JSON, so they get past
  // the parser and reach the checks on the content.
  if (rng() % 3 == 0) mutate_bytes(text, rng);
  return text;
}

class FuzzTest : public fake::GraphFixture {};

TEST_F(FuzzTest, GraphFilesLoadOrAreRefused) {
  fake::FakeNode* v = make(fake::kValueRow, "v");
  fake::FakeNode* n = make(fake::kNullRow, "n");
  fake::FakeNode* p = make(fake::kPostRow, "p");
  p->ConnectInput("in", v->out->id);
  n->parent_id = v->id;
  n->tags = {"x"};
  p->amount.graph_exposed = true;
  // graph_exposed is set before this call, and the connection to "amount" comes after it, because
  // that input exists only once the parameter is exposed.
  p->OnCvarExposureChanged(&p->amount);
  p->ConnectInput("amount", v->out->id);
  json base = json::parse(graph_to_text());
  // A component this build has no class for, kept as loaded, wired both ways.
  const uint32_t v_out = base["components"][0]["outputs"][0]["id"];
  base["components"].push_back(json{{"type", "Camera"}, {"name", "kept"}, {"id", 5000},
                                    {"outputs", json::array({json{{"id", 5001}}})},
                                    {"inputs", json::array({json{{"name", "in"}, {"outputs", {v_out}}}})},
                                    {"visual", json{{"position", json{{"x", 1.5}, {"y", -2}}}}}});
  // Completes the second direction: "kept" reads from v, and p now also reads from output 5001 of
  // "kept".
  base["components"][2]["inputs"][0]["outputs"].push_back(5001);
  // The text is taken, so the live nodes go before the first load; v, n and p must not be used
  // from here on.
  graphtest::delete_components(project_);

  // The fixed seed gives the same draws on each run, so a failing input can be reproduced.
  std::mt19937 rng(1234);
  int loaded = 0;
  for (int i = 0; i < inputs_per_loader(); ++i) {
    std::string text = mutated(base, rng);
    if (graph_load_text(text, "fuzz")) {
      ++loaded;
      // A damaged file may load and only cause trouble later, so each accepted graph is also
      // updated once and saved again.
      graph_update_pass(nullptr, {});
      (void)graph_to_text();
    }
    // Done after refused inputs too, so that nothing a load may have left behind reaches the next
    // one.
    graphtest::delete_components(project_);
    CvarTreeClear();  // the next input loads into an empty parameter tree
  }
  // Without this the test would pass even if every input were refused and the code after a
  // successful load never ran.
  EXPECT_GT(loaded, 0);
}

TEST_F(FuzzTest, ResourcesFilesLoadOrAreRefused) {
  const json base = json::parse(R"({
    "texture_resources": [{"name": "t", "path": "a.png"}, {"name": "u", "path": "a.png"}],
    "envmap_resources": [{"name": "e", "path": "sky.hdr"}],
    "object_resources": [{"name": "o", "path": "rock.lwo"}],
    "scene_uri_resources": [{"name": "s", "path": "s.gltf", "load_on_startup": true}],
    "gradient_resources": [{"name": "g", "interpolation": 1, "entries": [{"color": "ff00ffff", "pos": 0.5}]}]
  })");
  std::mt19937 rng(5678);
  int loaded = 0;
  for (int i = 0; i < inputs_per_loader(); ++i) {
    testenv::write_text_file(asset("projects/test/resources.json"), mutated(base, rng));
    loaded += resources_load("projects/test/resources.json") ? 1 : 0;
    // Gradients are read by their own loader from the same file; its result is not counted, it
    // only has to return normally.
    gradient_resources_load("projects/test/resources.json");
    current_registry()->records.clear();
  }
  EXPECT_GT(loaded, 0);
}

// Writes one branch with several parameter types and a child to text, then uses that text as the
// document to damage.
TEST_F(FuzzTest, ParameterFilesLoadOrAreRefused) {
  CvarTreeNode branch("b");
  Cvar f, c, cur, res, txt, v2;
  CvarTreeRegisterFloat(&f, "f", 1, 0, 1, kCvarGiven, &branch);
  const float rgba[4] = {1, 0, 0, 1};
  CvarTreeRegisterColor(&c, "c", rgba, kCvarGiven, &branch);
  CvarCurve curve;
  CvarTreeRegisterCurve(&cur, "cur", &curve, kCvarGiven, &branch);
  CvarTreeRegisterResource(&res, "res", "t", 15, kCvarGiven, &branch);
  CvarTreeRegisterText(&txt, "txt", "x", kCvarGiven, &branch);
  const float xy[2] = {1, 2};
  CvarTreeNode* child = CvarTreePushBranch("child", kCvarGiven, &branch);
  CvarTreeRegisterVec2(&v2, "v2", xy, kCvarGiven, child);
  CvarTreeSetCurrent(nullptr);
  const json base = json::parse(CvarTreeToJsonString(&branch));
  // Only the text is needed now, and the Cvars are destroyed before branch, so both lists are
  // emptied here.
  branch.parameters.clear();
  child->parameters.clear();

  std::mt19937 rng(91011);
  int loaded = 0;
  for (int i = 0; i < inputs_per_loader(); ++i) {
    testenv::write_text_file(asset("projects/test/variables.json"), mutated(base, rng));
    if (CvarTreeLoad("projects/test/variables.json")) {
      ++loaded;
      (void)CvarTreeToJsonString(CvarTreeGlobalRoot());
      // Pruning also has to cope with whatever odd tree a damaged file produced.
      CvarTreePruneUndeclared(CvarTreeGlobalRoot());
    }
    // Checked after refused files as well: a load that gives up halfway must not leave the current
    // branch inside the tree it was building.
    EXPECT_EQ(CvarTreeCurrent(), CvarTreeGlobalRoot());
    CvarTreeClear();  // the next input loads into an empty parameter tree
  }
  EXPECT_GT(loaded, 0);
}

}  // namespace
