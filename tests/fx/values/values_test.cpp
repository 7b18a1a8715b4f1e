// The value nodes: their formulas, masks and labels as one table of cases; the
// update pass driving another node's parameter from several value nodes in
// connection order; the news of a changed input reaching the consumers of
// "value", loops included; and the noise: zero on the lattice, the tables, the
// seamless negative cells and values pinned for every run and machine.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/render_pass.h"
#include "fx/values/perlin_noise.h"
#include "fx/values/value_node.h"
#include "fx/values/values_nodes.h"
#include "support/project_test_util.h"
#include "system/process_state.h"

namespace {

// The label as the nodes write it: width 7, three significant digits.
std::string fmt_label(const float v[3]) { return fmt::format("X:{0:7.3} Y:{1:7.3} Z:{2:7.3}", v[0], v[1], v[2]); }

// One parameter to set before a run. values fills the leading components, so {2} writes component
// 0 and leaves the others at their defaults.
struct Setting {
  const char* name;
  std::vector<float> values;
};

// Counts the news its one input hears.
class NewsCounter : public EngineComponent {
 public:
  // The loop test connects this input, index 0, to B's output.
  NewsCounter() : EngineComponent(0, "Counter") { component_add_input(this, "in", {ResourceType::Value}, 1); }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // Connecting the counter itself is not counted: the loop test connects it first and still
  // expects 1 after the next change upstream.
  void OnInputChanged(int) override { ++heard; }
  int heard = 0;
};

class ValuesTest : public ::testing::Test {
 protected:
  // The process-wide state is emptied first, so that no project or node type left by an earlier
  // test is found. The types are registered before any test body runs, since create looks them up
  // by key.
  void SetUp() override {
    process_state_release();
    project_ = project_create("p");
    project_list().push_back(project_);
    project_set_current(project_);
    register_values_nodes();
  }
  // The components are deleted through project_, so this comes before the process state is
  // released.
  void TearDown() override {
    graphtest::delete_components(project_);
    process_state_release();
  }

  // Builds the node through the type registry, as a loaded graph would, and hands it to the
  // project's component list, from which TearDown deletes it; tests must not delete it themselves.
  // The result is null when the node is not a ValueNode.
  ValueNode* create(const char* key, const std::string& name) {
    EngineComponent* c = node_type_create(node_type_find(key), name);
    EXPECT_NE(c, nullptr) << key;
    project_->components->push_back(c);
    graph_structure_changed();
    return dynamic_cast<ValueNode*>(c);
  }
  // A missing parameter is reported as a failure but does not stop the test, so a lookup that is
  // expected to find nothing must call CvarTreeNodeFindCvar directly.
  static Cvar* cvar(EngineComponent* node, const std::string& name) {
    Cvar* c = CvarTreeNodeFindCvar(name, node->GetCvarTree());
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  static void apply(EngineComponent* node, const std::vector<Setting>& settings) {
    for (const Setting& s : settings) {
      Cvar* c = cvar(node, s.name);
      if (!c) continue;
      for (std::size_t i = 0; i < s.values.size(); ++i) c->value[i] = s.values[i];
    }
  }
  // Calls Process directly, without the update pass, so connected inputs are not evaluated and the
  // node works on the values apply wrote. The empty list afterwards shows that a value node asks
  // for no rendering work.
  static void run(EngineComponent* node, float t) {
    RenderPassRequestList list;
    node->Process(&list, Timestep{t, 1.0f / 60.0f, false});
    EXPECT_TRUE(list.functions.empty());
    EXPECT_TRUE(list.requests.empty());
  }
  // Exposes a parameter to the graph and connects the value outputs to it, in order.
  InputPin* drive(EngineComponent* consumer, const std::string& name, std::initializer_list<ValueNode*> drivers) {
    // The parameter is marked as exposed before its pin is made, and the graph is told of the new
    // structure before outputs are connected to it by id.
    Cvar* c = cvar(consumer, name);
    c->graph_exposed = true;
    InputPin* pin = component_add_exposed_input(consumer, c);
    graph_structure_changed();
    // The order of this list is not the final one: the pin's connections end up sorted by the
    // drivers' editor_y, so a test that cares about order must set editor_y before calling this.
    for (ValueNode* d : drivers) EXPECT_TRUE(component_connect_from_editor(consumer, pin, d->output->id));
    return pin;
  }

  Project* project_ = nullptr;
};

}  // namespace

TEST_F(ValuesTest, FormulasMasksAndLabels) {
  // In mask, X is bit 1, Y is bit 2 and Z is bit 4, so 7 is all three and 5 is Y switched off.
  struct Case {
    const char* what;
    const char* key;
    std::vector<Setting> settings;
    float t;
    float expected[3];
    int32_t mask;
  };
  const float sine = 2.0f * sinf(0.5f);
  // Linear is time x frequency x scale, wrapped, plus base: 1.5 x 2 x 3 = 9, and a wrap of 2.5
  // leaves 9 - 3 x 2.5 = 1.5. Base is added after the wrap, so 4 survives a wrap of 2. The
  // triangle has period 2 and the sawtooth is the fraction: 0.75 x 3 = 2.25 gives 0.25, times 4 is
  // 1. Quantize is floor((input + offset) / step) x step - offset: floor(3.2) - 0.5 = 2.5. A
  // switched-off component is still computed; only its mask bit is cleared, and an output value of
  // exactly 0.5 counts as off.
  const Case cases[] = {
      {"linear", "ValueLinear", {{"frequency", {2}}, {"scale", {3}}, {"base", {1, 2, 3}}}, 1.5f, {10, 11, 12}, 7},
      {"linear, wrap below 0 is no wrap",
       "ValueLinear",
       {{"frequency", {2}}, {"scale", {3}}, {"wrap ar", {-1}}, {"base", {1, 2, 3}}},
       1.5f,
       {10, 11, 12},
       7},
      {"linear, wrapped", "ValueLinear", {{"frequency", {2}}, {"scale", {3}}, {"wrap ar", {2.5f}}}, 1.5f, {1.5f, 1.5f, 1.5f}, 7},
      {"linear, frequency 0 gives base",
       "ValueLinear",
       {{"frequency", {0}}, {"scale", {3}}, {"wrap ar", {2}}, {"base", {-1, 0.5f, 4}}},
       7.0f,
       {-1, 0.5f, 4},
       7},
      {"sine in radians", "ValueWave", {{"scale", {2}}}, 0.5f, {sine, sine, sine}, 7},
      {"triangle at 1.5", "ValueWave", {{"type", {1}}}, 1.5f, {0.5f, 0.5f, 0.5f}, 7},
      {"triangle peak at 1", "ValueWave", {{"type", {1}}, {"base", {1, 0, 0}}}, 1.0f, {2, 1, 1}, 7},
      {"triangle at 2", "ValueWave", {{"type", {1}}}, 2.0f, {0, 0, 0}, 7},
      {"triangle, type truncated", "ValueWave", {{"type", {1.9f}}, {"frequency", {0.5f}}}, 0.5f, {0.25f, 0.25f, 0.25f}, 7},
      {"sawtooth at 2.25", "ValueWave", {{"type", {2}}}, 2.25f, {0.25f, 0.25f, 0.25f}, 7},
      {"sawtooth scaled", "ValueWave", {{"type", {2}}, {"scale", {4}}, {"frequency", {3}}}, 0.75f, {1, 1, 1}, 7},
      {"manual", "ValueManual", {{"value 1", {2}}, {"value 3", {1, 2, 3}}}, 9.0f, {3, 4, 5}, 7},
      {"multiply-add",
       "ValueMultiplyAdd",
       {{"Multiply A", {1, 2, 3}}, {"Multiply B", {4, 5, 6}}, {"Add", {0.5f, 0.5f, -1}}},
       0.0f,
       {4.5f, 10.5f, 17},
       7},
      {"quantize floors negatives", "ValueQuantize", {{"Input", {-0.5f, 0.5f, -1.5f}}}, 0.0f, {-1, 0, -2}, 7},
      {"quantize with offset, step 0 on z passes z",
       "ValueQuantize",
       {{"Input", {2.7f, -2.7f, 0.3f}}, {"Step", {1, 0.5f, 0}}, {"Offset", {0.5f, 0, 0}}},
       0.0f,
       {2.5f, -3, 0.3f},
       7},
      {"quantize with step 0 passes input",
       "ValueQuantize",
       {{"Input", {-0.37f, 12.5f, 3}}, {"Step", {0, 0, 0}}, {"Offset", {0.25f, 1, 2}}},
       0.0f,
       {-0.37f, 12.5f, 3},
       7},
      {"y off", "ValueManual", {{"OutputY", {0}}, {"value 1", {1}}}, 0.0f, {1, 1, 1}, 5},
      {"all off", "ValueMultiplyAdd", {{"OutputX", {0}}, {"OutputY", {0.5f}}, {"OutputZ", {0}}}, 0.0f, {0, 0, 0}, 0},
      {"bits above one half", "ValueLinear", {{"OutputX", {0.51f}}, {"OutputY", {0.2f}}, {"OutputZ", {7}}}, 0.0f, {0, 0, 0}, 5},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The running index keeps names distinct, because the nodes of earlier cases stay in the
    // project until TearDown.
    ValueNode* node = create(c.key, "V" + std::to_string(index++));
    ASSERT_NE(node, nullptr);
    apply(node, c.settings);
    run(node, c.t);
    // Fatal, because the loop below indexes three components.
    ASSERT_EQ(node->record.value.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(node->record.value[i], c.expected[i]) << "component " << i;
      EXPECT_FALSE(std::isnan(node->record.value[i]));
    }
    EXPECT_EQ(node->record.mask, c.mask);
    // Looked up directly, since ValueManual has no label and cvar would report its absence as a
    // failure.
    Cvar* label = CvarTreeNodeFindCvar("Values", node->GetCvarTree());
    if (std::string(c.key) == "ValueManual") {
      EXPECT_EQ(label, nullptr);
    } else {
      ASSERT_NE(label, nullptr);
      EXPECT_TRUE(label->display_only);
      // The label is built from the expected values; at three digits, the last-bit differences
      // that EXPECT_FLOAT_EQ allows do not normally show.
      EXPECT_EQ(label->text, fmt_label(c.expected));
    }
  }
}

// Pins the helper that the other tests compare labels with. The width is a minimum: 1234.5 becomes
// 1.23e+03, eight characters, and is written whole without padding.
TEST(ValueLabel, WidthSevenThreeDigits) {
  const float a[3] = {10, 11, 12};
  EXPECT_EQ(fmt_label(a), "X:     10 Y:     11 Z:     12");
  const float b[3] = {-0.37f, 1.23456f, 1234.5f};
  EXPECT_EQ(fmt_label(b), "X:  -0.37 Y:   1.23 Z:1.23e+03");
}

TEST_F(ValuesTest, RecordPinAndParameterDeclarations) {
  ValueNode* node = create("ValueLinear", "Lin");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->outputs.size(), 1u);
  EXPECT_EQ(node->outputs[0]->name, "value");
  EXPECT_EQ(node->outputs[0]->type, ResourceType::Value);
  // The pin points at the node's own record, so what Process writes there is what a consumer reads
  // through the pin.
  EXPECT_EQ(node->outputs[0]->record, &node->record);
  EXPECT_EQ(node->record.name, "Lin/internal/output");
  EXPECT_EQ(node->record.mask, 7);
  EXPECT_EQ(node->record.value, std::vector<float>({0, 0, 0}));
  EXPECT_TRUE(node->inputs.empty());
  // Matches the update pass test, where a graph pass alone leaves value nodes unevaluated.
  EXPECT_TRUE(node->SkipFrameUpdate());
  // The declared order, the keyable rows and the defaults.
  std::vector<std::string> names;
  for (Cvar* c : node->params.cvars) names.push_back(c->name);
  // The node's own parameters come first, then the three output switches and the label, so a new
  // parameter or a changed order fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"base", "frequency", "scale", "wrap ar", "OutputX", "OutputY", "OutputZ",
                                             "Values"}));
  EXPECT_TRUE(cvar(node, "base")->keyable);
  EXPECT_FALSE(cvar(node, "frequency")->keyable);
  EXPECT_TRUE(cvar(node, "scale")->keyable);
  EXPECT_EQ(cvar(node, "OutputZ")->value[0], 1.0f);
  EXPECT_EQ(cvar(node, "frequency")->max, 100.0f);
  // A new name keeps the record's name.
  node->name = "Renamed";
  node->RepublishOutputs();
  EXPECT_EQ(node->record.name, "Lin/internal/output");

  ValueNode* quantize = create("ValueQuantize", "Q");
  const float* step = cvar(quantize, "Step")->value;
  EXPECT_EQ(std::vector<float>(step, step + 3), std::vector<float>({1, 1, 1}));
  ValueNode* noise = create("ValueNoise", "N");
  names.clear();
  for (Cvar* c : noise->params.cvars) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Frequency", "Scale", "Phase", "Base", "Absolute Value", "OutputX",
                                             "OutputY", "OutputZ", "Values"}));
  for (Cvar* c : noise->params.cvars) EXPECT_FALSE(c->keyable) << c->name;
}

TEST_F(ValuesTest, UpdatePassDrivesAParameterInConnectionOrder) {
  // x from one node, y from another; z keeps the consumer's own value.
  ValueNode* x_source = create("ValueManual", "X");
  // The 100s sit in components that are masked off; if a mask were ignored, one of them would show
  // up in the consumer's result.
  apply(x_source, {{"value 3", {5, 100, 100}}, {"OutputY", {0}}, {"OutputZ", {0}}});
  ValueNode* y_source = create("ValueLinear", "Y");
  apply(y_source, {{"frequency", {1}}, {"base", {100, 7, 100}}, {"OutputX", {0}}, {"OutputZ", {0}}});
  ValueNode* late_x = create("ValueManual", "X2");
  apply(late_x, {{"value 3", {9, 100, 100}}, {"OutputY", {0}}, {"OutputZ", {0}}});
  x_source->editor_y = 0.0f;
  y_source->editor_y = 10.0f;
  late_x->editor_y = 20.0f;

  ValueNode* consumer = create("ValueMultiplyAdd", "C");
  // A x B is 2 in each component, so the results below read as 2 plus whatever reached Add.
  apply(consumer, {{"Multiply A", {1, 1, 1}}, {"Multiply B", {2, 2, 2}}, {"Add", {0, 0, 0.25f}}});
  InputPin* add = drive(consumer, "Add", {late_x, x_source, y_source});
  ASSERT_EQ(add->connections.size(), 3u);
  EXPECT_EQ(add->connections[0], x_source->output->id);  // sorted by the editor's y

  RenderPassRequestList list;
  // Evaluating the consumer runs its sources first, in the order X, Y, X2. Add's x becomes 5 and
  // then 9, y becomes 2 x 1 x 1 + 7 = 9, and no source has z in its mask. Each call takes a new
  // frame stamp, and the second call does evaluate Y again at its own time.
  process_engine_component(&list, consumer, Timestep{2.0f, 0.0f, false}, frame_stamp_advance());
  // Y ran at t = 2: its y is 2 + 7; the later x wins.
  EXPECT_EQ(consumer->record.value, std::vector<float>({2 + 9, 2 + 9, 2 + 0.25f}));
  EXPECT_EQ(cvar(consumer, "Add")->value[2], 0.25f);
  EXPECT_NE(cvar(consumer, "Values")->text, "");

  // The other order: the first x loses.
  late_x->editor_y = -5.0f;
  // With X2 now at -5 the order is X2, X, Y, so Add's x is 9 and then 5. At t = 3, y is 3 + 7 =
  // 10.
  input_connections_sort(consumer);
  process_engine_component(&list, consumer, Timestep{3.0f, 0.0f, false}, frame_stamp_advance());
  EXPECT_EQ(consumer->record.value, std::vector<float>({2 + 5, 2 + 3 + 7, 2 + 0.25f}));

  // Value nodes are no roots: an update pass alone runs none of them.
  const std::string label = cvar(consumer, "Values")->text;
  // Had the pass run these nodes at t = 9, Y would give 16 and the consumer's y would be 18, which
  // would change the label.
  graph_update_pass(&list, Timestep{9.0f, 0.0f, false});
  EXPECT_EQ(cvar(consumer, "Values")->text, label);
  EXPECT_TRUE(list.functions.empty());
}

TEST_F(ValuesTest, InputNewsReachesConsumersOnceAroundALoop) {
  ValueNode* a = create("ValueMultiplyAdd", "A");
  ValueNode* b = create("ValueMultiplyAdd", "B");
  auto* counter = new NewsCounter;
  project_->components->push_back(counter);
  graph_structure_changed();
  ASSERT_TRUE(component_connect_from_editor(counter, counter->inputs[0], b->output->id));
  // A drives B's first input: B tells its consumers.
  drive(b, "Multiply A", {a});
  // B's input changed, so B passes the news on through "value" to the counter, which hears it
  // once.
  EXPECT_EQ(counter->heard, 1);
  // B drives A too: a loop, which the news goes round once and stops.
  drive(a, "Multiply A", {b});
  // A's input changed: A tells B, B tells the counter and A again, and there it ends. The counter
  // hears exactly one more; without a stop at nodes already visited the news would never finish.
  EXPECT_EQ(counter->heard, 2);
  RenderPassRequestList list;
  // Evaluation must get round the same loop: the counter needs B, B needs A, and A needs B. The
  // main point is that this call returns.
  process_engine_component(&list, counter, Timestep{}, frame_stamp_advance());
  EXPECT_EQ(b->record.value.size(), 3u);
}

// ----- noise

TEST(PerlinNoise, ZeroOnTheLattice) {
  // In gradient noise the nearest corner's offset is zero at a lattice point and the other corners
  // have zero weight, so the result is exactly 0 and no tolerance is needed. The coordinates lie
  // on both sides of 0 and of the 256-cell period.
  const PerlinNoise& noise = perlin_noise();
  for (float x : {-300.0f, -256.0f, -1.0f, 0.0f, 1.0f, 17.0f, 255.0f, 256.0f, 1000.0f}) {
    for (float y : {-3.0f, 0.0f, 5.0f}) {
      for (float z : {-1.0f, 2.0f, 128.0f}) EXPECT_EQ(noise.noise(x, y, z), 0.0f) << x << " " << y << " " << z;
    }
  }
}

TEST(PerlinNoise, TablesAreUnitGradientsAndARepeatedPermutation) {
  const PerlinNoise& noise = perlin_noise();
  std::vector<int> seen(256, 0);
  for (int i = 0; i < 256; ++i) {
    const auto& g = noise.gradients[i];
    EXPECT_NEAR(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]), 1.0f, 1e-6f) << i;
    // The range is checked fatally before the entry is used as an index into seen.
    ASSERT_GE(noise.permutation[i], 0);
    ASSERT_LT(noise.permutation[i], 256);
    ++seen[noise.permutation[i]];
    EXPECT_EQ(noise.permutation[i + 256], noise.permutation[i]);
  }
  for (int v = 0; v < 256; ++v) EXPECT_EQ(seen[v], 1) << v;
  // The engine is the standard one: its 10000th output from the default seed.
  std::mt19937 engine;
  engine.discard(9999);
  EXPECT_EQ(engine(), 4123659995u);
  std::mt19937 twice(2016);
  // The two draws are separate statements because the operands of + have no fixed evaluation
  // order. perlin_uniform takes the first draw as the low 32 bits and the second as the high 32,
  // then divides by 2 to the 64th.
  const uint32_t r0 = twice();
  const uint32_t r1 = twice();
  std::mt19937 again(2016);
  EXPECT_EQ(perlin_uniform(again), (static_cast<double>(r0) + static_cast<double>(r1) * 4294967296.0) /
                                       18446744073709551616.0);
}

TEST(PerlinNoise, NegativeCellsContinueTheLattice) {
  const PerlinNoise& noise = perlin_noise();
  // Cell -1 hashes as cell 255, at the same fraction.
  EXPECT_EQ(noise.noise(-0.5f, 0.25f, 0.75f), noise.noise(255.5f, 0.25f, 0.75f));
  // The same for y and z: -1.75 lies in cell -2 at fraction 0.25, and -2 wraps to 254, hence
  // 254.25. Halves and quarters are exact in binary, so the fractions agree to the bit and
  // equality can be exact.
  EXPECT_EQ(noise.noise(0.25f, -0.5f, -1.75f), noise.noise(0.25f, 255.5f, 254.25f));
  // No seam at 0.
  for (float y : {0.1f, 0.45f, 0.8f}) {
    // The two samples are 2e-4 apart. Rounding cells toward zero instead of down would put both in
    // cell 0 and break the negative side's fraction.
    EXPECT_NEAR(noise.noise(-1e-4f, y, 0.3f), noise.noise(1e-4f, y, 0.3f), 1e-3f) << y;
  }
}

TEST(PerlinNoise, ValuesHoldOnEveryRunAndMachine) {
  // Taken from the tables built on the Mersenne Twister's raw outputs; any change
  // of the draws, the hashing or the interpolation moves them.
  struct Golden {
    float x, y, z;
    uint32_t bits;
  };
  // Positive, negative and mixed coordinates, some of them beyond one 256-cell period.
  const Golden golden[] = {
      {0.5f, 0.5f, 0.5f, 0xbea89c95u},
      {0.25f, 0.75f, 0.125f, 0xbd137cddu},
      {1.3f, -2.7f, 3.9f, 0xbec3368bu},
      {-17.25f, 42.5f, 0.0625f, 0xbd90a607u},
      {100.1f, 200.2f, 300.3f, 0xbe9bd03eu},
  };
  const PerlinNoise& noise = perlin_noise();
  for (const Golden& g : golden) {
    const float n = noise.noise(g.x, g.y, g.z);
    uint32_t bits;
    // Bits are compared rather than floats, so even a difference in the last place fails. The
    // message prints the new bits in hexadecimal, the form used in the table.
    std::memcpy(&bits, &n, 4);
    EXPECT_EQ(bits, g.bits) << g.x << " " << g.y << " " << g.z << " gives " << n << " (0x" << std::hex << bits << ")";
    EXPECT_LE(std::fabs(n), 1.0f);
  }
  // A second set of tables is the first one.
  const PerlinNoise fresh;
  // Building the tables again must not depend on anything the first build left behind, such as an
  // advanced random engine.
  EXPECT_EQ(fresh.permutation, noise.permutation);
  EXPECT_EQ(fresh.gradients, noise.gradients);
}

TEST_F(ValuesTest, NoiseNodeSamplesAtFrequencyTimesPhase) {
  const PerlinNoise& noise = perlin_noise();
  struct Case {
    const char* what;
    std::vector<Setting> settings;
    float expected;
  };
  // The sample point is 2 x (0.1, 0.2, 0.3). Doubling a float is exact, so frequency 2 with that
  // phase reaches the same point.
  const float n = noise.noise(0.2f, 0.4f, 0.6f);
  // The result is (noise + base) x scale, the same in all three components: (0 + 1.5) x 3 = 4.5.
  // The absolute value is taken after base is added: n - 10 is negative, so it gives 10 - n,
  // whereas the absolute value of the noise alone would leave a result near -10.
  const Case cases[] = {
      {"phase 0 gives base x scale", {{"Base", {1.5f}}, {"Scale", {3}}}, 4.5f},
      {"defaults give 0", {}, 0.0f},
      {"frequency scales the phase", {{"Frequency", {2}}, {"Phase", {0.1f, 0.2f, 0.3f}}}, n},
      {"absolute with base -10", {{"Frequency", {2}}, {"Phase", {0.1f, 0.2f, 0.3f}}, {"Base", {-10}}, {"Absolute Value", {1}}}, 10.0f - n},
      {"time is not read", {{"Phase", {0.2f, 0.4f, 0.6f}}, {"Scale", {2}}}, 2.0f * n},
  };
  // With n at 0, the cases that expect n or 2n could not be told from a node that ignores its
  // phase.
  ASSERT_NE(n, 0.0f);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ValueNode* node = create("ValueNoise", "N" + std::to_string(index++));
    apply(node, c.settings);
    run(node, 12.5f);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(node->record.value[i], c.expected);
    const std::string label = cvar(node, "Values")->text;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the numbers after it open.
    EXPECT_EQ(label.rfind("[V = (Noise() + Base) * Scale] X:", 0), 0u) << label;
  }
}
