// The reach of a graph file's text through the values that frames write into
// its parameters (sequencer/value_reach.h): what a save at any frame writes lies
// between its least and most, and a graph whose values no frame writes is
// measured exactly.
#include "sequencer/value_reach.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/project_file_guard.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_time.h"
#include "sequencer_fixture.h"
#include "system/json_output.h"

namespace {

using seqtest::SequencerFixture;
using seqtest::TestNode;

class ValueReachTest : public SequencerFixture {};

// Each row keys or links the parameters of a node (its "amount" float, its
// "rotation" vec3) as a project may; the reach is then what the row says, as far
// from the size now as the texts of the values say, and the timeline evaluated at
// frames across and around the keys (the values every frame writes, the exit's
// save at any of them) keeps the graph's text within it.
TEST_F(ValueReachTest, ASaveAtAnyFrameWritesWithinTheReachOfTheValuesFramesWrite) {
  const std::size_t any_least = kJsonFloatTextMinBytes;
  const std::size_t any_most = kJsonFloatTextMaxBytes;
  struct Case {
    const char* what;
    std::function<void(TestNode*)> make;
    // How much shorter and longer than now the text may be, from the texts of
    // the values held now ("1.0" for the amount, "0.0" for the rotation's three).
    std::size_t shorter;
    std::size_t longer;
  };
  const std::vector<Case> cases = {
      {"nothing keyed or linked", [](TestNode*) {}, 0, 0},
      {"a step track: its keys' values only",
       [](TestNode* n) {
         AddKeyframeValue(&n->amount, 0, {0.5f, 0, 0, 0});
         AddKeyframeValue(&n->amount, 50, {1.2345678f, 0, 0, 0});
         AddKeyframeValue(&n->amount, 90, {-25.0f, 0, 0, 0});
         keyframe_track_find(&n->amount)->interpolated = false;
       },
       0, std::string("1.2345678").size() - 3},
      {"one key of a spline track: that value",
       [](TestNode* n) {
         AddKeyframeValue(&n->amount, 10, {-0.001f, 0, 0, 0});
       },
       0, std::string("-0.001").size() - 3},
      {"a spline between different keys: any value",
       [](TestNode* n) {
         AddKeyframeValue(&n->amount, 0, {1.0f, 0, 0, 0});
         AddKeyframeValue(&n->amount, 100, {2.0f, 0, 0, 0});
       },
       3 - any_least, any_most - 3},
      {"a line between different keys: any value",
       [](TestNode* n) {
         AddKeyframeValue(&n->amount, 0, {1.0f, 0, 0, 0});
         AddKeyframeValue(&n->amount, 100, {3.0f, 0, 0, 0});
         keyframe_track_find(&n->amount)->linear = true;
       },
       3 - any_least, any_most - 3},
      {"a spline between keys that are all -0: -0 at the keys, 0 between",
       [](TestNode* n) {
         for (int frame : {0, 30, 60}) AddKeyframeValue(&n->amount, frame, {-0.0f, 0, 0, 0});
       },
       0, 1},
      {"rotations between keys: any value for each of the three",
       [](TestNode* n) {
         AddKeyframeValue(&n->rotation, 0, {0, 0, 0, 0});
         AddKeyframeValue(&n->rotation, 100, {0, 90, 0, 0});
         keyframe_track_find(&n->rotation)->spherical = true;
       },
       3 * (3 - any_least), 3 * (any_most - 3)},
      {"a key of the rotation: only the vec3's three values written",
       [](TestNode* n) {
         AddKeyframeValue(&n->rotation, 5, {0.125f, 0, 0, 123456.79f});
       },
       0, std::string("0.125").size() - 3},
      {"an exposed parameter whose input is linked: any value",
       [](TestNode* n) {
         n->amount.graph_exposed = true;
         auto* pin = new InputPin("amount", {ResourceType::Value}, 1);
         pin->exposed = &n->amount;
         input_connections_set(pin, {4242});
         n->dynamic_inputs.push_back(pin);
         component_lists_rebuild(n);
       },
       3 - any_least, any_most - 3},
      {"an exposed parameter whose input is not linked: what it holds",
       [](TestNode* n) {
         n->amount.graph_exposed = true;
         auto* pin = new InputPin("amount", {ResourceType::Value}, 1);
         pin->exposed = &n->amount;
         n->dynamic_inputs.push_back(pin);
         component_lists_rebuild(n);
       },
       0, 0},
      {"a parameter the frames write: any value for each of its values",
       [](TestNode* n) { n->rotation.frame_written = true; }, 3 * (3 - any_least), 3 * (any_most - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    sequencer_time().export_variables = true;
    Project* project = add_project("p");
    add_node(project, "before");
    TestNode* node = add_node(project, "keyed");
    add_node(project, "after");
    c.make(node);

    const ProjectFileReach reach = graph_text_reach();
    EXPECT_EQ(reach.now, graph_to_text().size());
    EXPECT_EQ(reach.now - reach.least, c.shorter);
    EXPECT_EQ(reach.most - reach.now, c.longer);
    std::size_t shortest = reach.now;
    std::size_t longest = reach.now;
    for (double t = -20.0; t < 130.0; t += 0.37) {
      keyframe_holds_release();
      EvaluateSequence(t);
      const std::size_t written = graph_to_text().size();
      shortest = std::min(shortest, written);
      longest = std::max(longest, written);
      if (written < reach.least || written > reach.most) {
        ADD_FAILURE() << "at frame " << t << " the graph is written in " << written << " bytes, outside " << reach.least
                      << " to " << reach.most;
        break;
      }
    }
    // A track of keys only reaches what its keys hold.
    if (c.longer > 0 && c.longer < any_most - 3) {
      EXPECT_EQ(longest, reach.most) << "the longest key is written at its frame";
    }
  }
}

}  // namespace
