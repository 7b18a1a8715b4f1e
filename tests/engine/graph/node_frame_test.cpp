// The node frame: parameter tables registered into a node's own tree, records
// packed from field tables, and class entries made from a class's type key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/node_class.h"
#include "engine/graph/node_params.h"
#include "engine/graph/node_record.h"
#include "fake_nodes.h"

namespace {

using Output = CvarVisibilityCondition::VisibilityConditionOutput;

// The closing nullptr marks the end of the list, because the table row passes a bare pointer
// without a count. An item's position is its enum value: 0 is Off, 1 is Soft, 2 is Hard.
const char* const kModeItems[] = {"Off", "Soft", "Hard", nullptr};

namespace Row {
// Each value is the index of a row in kTable, so the two must keep the same order: the transform
// rows, the visibility rules and the param() calls all go by these numbers. Reset is 11, the last
// of twelve rows, which makes Reset + 1 the first index out of range.
enum : int32_t { Amount = 0, Mode, Enabled, Offset, Tint, Count, Label, Source, Falloff, Advanced, Stats, Reset };
}

// shown_values is a bit mask over the other row's value: 0b110 shows Falloff while Mode is 1 or 2,
// and 0b10 shows Advanced while Enabled is 1. A failed rule gives Disabled unless the row sets
// otherwise. Reset stands after the two rows of the More branch, so table order and tree order
// differ.
const NodeParam kTable[] = {
    {.name = "Amount", .type = ParamType::Float, .def = {0.25f}, .min = -2.0f, .max = 8.0f, .keyable = true},
    {.name = "Mode", .type = ParamType::Enum, .def = {2.0f}, .items = kModeItems},
    {.name = "Enabled", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Offset", .type = ParamType::Vec3, .def = {1.0f, 2.0f, 3.0f}, .keyable = true, .fine = true},
    {.name = "Tint", .type = ParamType::Color, .def = {0.5f, 0.25f, 1.0f, 0.75f}},
    {.name = "Count", .type = ParamType::Int, .def = {7.0f}},
    {.name = "Label", .type = ParamType::Text, .text = "hello"},
    {.name = "Source", .type = ParamType::Resource, .text = "tex.png", .resource_type = 3, .texture_controls = true},
    {.name = "Falloff", .type = ParamType::Curve, .visible = {.other = Row::Mode, .shown_values = 0b110}},
    {.name = "Advanced",
     .type = ParamType::Float,
     .def = {4.0f},
     .min = 0.0f,
     .max = 10.0f,
     .branch = "More",
     .visible = {.other = Row::Enabled, .shown_values = 0b10, .otherwise = Output::Hidden}},
    {.name = "Stats", .type = ParamType::Text, .branch = "More", .display_only = true},
    {.name = "Reset", .type = ParamType::Button},
};

class TableNode final : public NodeFrame {
 public:
  // node_type_of and node_class_entry take the class's table row from this key at compile time. It
  // has to be a key of the node type table; this one is row 9.
  static constexpr const char* kTypeKey = "Null";
  // The table goes through the base initialiser, so the parameters exist before any derived body
  // runs. Offset answers as position and Amount as scale, while -1 says the node has no rotation.
  // A constructor that needs just the name lets a class entry create the node.
  explicit TableNode(const std::string& node_name)
      : NodeFrame(node_type_index(kTypeKey), node_name, kTable,
                  {.position = Row::Offset, .rotation = -1, .scale = Row::Amount}) {}
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

class NodeFrameTest : public fake::GraphFixture {};

// Compares the built parameters with the table column by column. Order is checked through the
// tree, values through the row index, because the two orders are not the same.
TEST_F(NodeFrameTest, TableRegistersInOrderWithDefaultsRangesAndFlags) {
  // Registration works through a current branch shared by whoever registers next. If the
  // constructor left it pointing into its own tree, later parameters would land under this node.
  CvarTreeNode* before = CvarTreeCurrent();
  TableNode node("T");
  EXPECT_EQ(CvarTreeCurrent(), before) << "the current branch comes back";
  CvarTreeNode* tree = node.GetCvarTree();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->name, "T");
  EXPECT_EQ(tree->owner, &node);

  // The root's parameters in table order, the branch's after them (depth first).
  std::vector<std::string> names;
  // Reset is row 11 but comes tenth here: the root's own parameters are collected before those of
  // the child branch, so Advanced and Stats move to the end.
  for (const Cvar* c : CvarTreeCollectCvars(tree)) names.push_back(c->name);
  const std::vector<std::string> expected = {"Amount", "Mode",   "Enabled", "Offset", "Tint",     "Count",
                                             "Label",  "Source", "Falloff", "Reset",  "Advanced", "Stats"};
  EXPECT_EQ(names, expected);
  ASSERT_EQ(tree->children.size(), 1u);
  EXPECT_EQ(tree->children[0]->name, "More");
  EXPECT_EQ(tree->children[0]->parameters.size(), 2u);

  struct Case {
    int32_t row;
    int32_t type;
    float value[4];
    float min, max;
    bool keyable;
  };
  // Components left out of a value are zero, so a row such as {0.25f} also states that the other
  // three are 0. The range columns of the rows that are not Float are fillers and are not
  // compared.
  const Case cases[] = {
      {Row::Amount, CvarType::Float, {0.25f}, -2.0f, 8.0f, true},
      {Row::Mode, CvarType::Enum, {2.0f}, 0.0f, 0.0f, false},
      {Row::Enabled, CvarType::Bool, {1.0f}, 0.0f, 0.0f, false},
      {Row::Offset, CvarType::Vec3, {1.0f, 2.0f, 3.0f}, 0.0f, 0.0f, true},
      {Row::Tint, CvarType::Color, {0.5f, 0.25f, 1.0f, 0.75f}, 0.0f, 0.0f, false},
      {Row::Count, CvarType::Int, {7.0f}, 0.0f, 0.0f, false},
      {Row::Advanced, CvarType::Float, {4.0f}, 0.0f, 10.0f, false},
  };
  for (const Case& c : cases) {
    // param() takes the table's row index, which still finds Advanced at 9 although the tree lists
    // it eleventh.
    const Cvar* p = node.param(c.row);
    ASSERT_NE(p, nullptr) << c.row;
    SCOPED_TRACE(p->name);
    EXPECT_EQ(p->type, c.type);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p->value[i], c.value[i]) << i;
    if (c.type == CvarType::Float) {
      EXPECT_EQ(p->min, c.min);
      EXPECT_EQ(p->max, c.max);
    }
    EXPECT_EQ(p->keyable, c.keyable);
  }
  // Compares addresses, not strings: the parameter points at the table's own item list, so that
  // list must live as long as the parameter does.
  EXPECT_EQ(node.param(Row::Mode)->enum_items, kModeItems);
  EXPECT_EQ(node.param(Row::Label)->text, "hello");
  EXPECT_EQ(node.param(Row::Source)->text, "tex.png");
  EXPECT_EQ(node.param(Row::Source)->resource_type, 3);
  EXPECT_TRUE(node.param(Row::Source)->texture_controls);
  EXPECT_FALSE(node.param(Row::Label)->texture_controls);
  EXPECT_NE(node.param(Row::Falloff)->curve, nullptr) << "a curve row gets its own curve";
  EXPECT_EQ(node.param(Row::Reset)->type, CvarType::Button);
  EXPECT_TRUE(node.param(Row::Stats)->display_only);
  EXPECT_FALSE(node.param(Row::Label)->display_only);
  EXPECT_TRUE(node.param(Row::Offset)->fine_steps);
  EXPECT_FALSE(node.param(Row::Amount)->fine_steps);

  // By saved name, and nothing outside the table.
  EXPECT_EQ(node.param("Offset"), node.param(Row::Offset));
  // Names match by exact case, so a saved name in another case finds nothing.
  EXPECT_EQ(node.param("offset"), nullptr);
  EXPECT_EQ(node.param(-1), nullptr);
  EXPECT_EQ(node.param(Row::Reset + 1), nullptr);
}

// Changes the two controlling rows and evaluates the dependent ones again. The rule holds no
// result of its own; it reads the other parameter's value at each call.
TEST_F(NodeFrameTest, VisibilityRulesReadTheOtherRow) {
  TableNode node("T");
  Cvar* mode = node.param(Row::Mode);
  Cvar* enabled = node.param(Row::Enabled);
  const Cvar* falloff = node.param(Row::Falloff);
  const Cvar* advanced = node.param(Row::Advanced);
  EXPECT_FALSE(node.param(Row::Amount)->visibility.present);
  struct Case {
    float mode, enabled;
    Output falloff, advanced;
  };
  // The value is cut to an integer and picks one bit of the mask. For Falloff's 0b110, 2.9 becomes
  // 2 and bit 2 is set, so it is shown; 3.0 picks bit 3, which is clear. Negative numbers, 1e9 and
  // NaN have no bit in the mask and must count as not shown, without shifting by such an amount.
  const Case cases[] = {
      {0.0f, 1.0f, Output::Disabled, Output::Shown},
      {1.0f, 1.0f, Output::Shown, Output::Shown},
      {2.9f, 0.0f, Output::Shown, Output::Hidden},
      {3.0f, 0.0f, Output::Disabled, Output::Hidden},
      {-1.0f, 1.0f, Output::Disabled, Output::Shown},
      {1e9f, 1.0f, Output::Disabled, Output::Shown},
      {-0.5f, 1.0f, Output::Disabled, Output::Shown},  // truncated to 0
      {1.5f, 0.99f, Output::Shown, Output::Hidden},    // 1 and 0
      {std::nanf(""), 1.0f, Output::Disabled, Output::Shown},
  };
  for (const Case& c : cases) {
    // Writes the stored value directly, so the odd numbers reach the rule as they are, with no
    // range or type handling on the way.
    mode->value[0] = c.mode;
    enabled->value[0] = c.enabled;
    EXPECT_EQ(CvarVisibilityEvaluate(*falloff), c.falloff) << c.mode;
    EXPECT_EQ(CvarVisibilityEvaluate(*advanced), c.advanced) << c.enabled;
  }
}

TEST_F(NodeFrameTest, ARuleThatReadsItsOwnRowOrNoRowIsRefused) {
  // A is row 0 and reads itself, C is row 2 and reads row 3 of a table whose last row is 2. B
  // reads row 2 from row 1, which shows that a rule may point forward to a row registered after
  // it.
  const NodeParam table[] = {
      {.name = "A", .visible = {.other = 0, .shown_values = 1}},
      {.name = "B", .visible = {.other = 2, .shown_values = 1}},
      {.name = "C", .visible = {.other = 3, .shown_values = 1}},
  };
  NodeParams params;
  node_params_build(&params, nullptr, "bad", table);
  // A refused rule is dropped but its parameter is still built, so the row stays visible and the
  // later rows keep their indices.
  EXPECT_FALSE(params.at(0)->visibility.present);
  EXPECT_TRUE(params.at(1)->visibility.present) << "a later row is fine";
  EXPECT_FALSE(params.at(2)->visibility.present);
  EXPECT_NE(log_text().find("the visibility rule of <A> reads row 0"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("the visibility rule of <C> reads row 3"), std::string::npos) << log_text();
}

TEST_F(NodeFrameTest, DeclaredFromTheConstructorBodyOnce) {
  // Base classes are constructed before members. Had the table gone to the NodeFrame constructor,
  // amount would not exist yet when the table was registered into it, and its own constructor
  // would then wipe the default. Calling declare from the body avoids that.
  struct Late final : NodeFrame {
    explicit Late(const std::string& n) : NodeFrame(node_type_index("Null"), n) {
      // The slot list runs parallel to the table: the first entry puts row Amount into the member,
      // and each null asks the frame to make the parameter itself. Its length must equal the row
      // count, twelve.
      declare(
          kTable, {.rotation = Row::Offset},
          {&amount, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    }
    void OnInputConnected(int) override {}
    void OnInputDisconnected(int) override {}
    Cvar amount;
  };
  Late late("L");
  EXPECT_EQ(late.param(Row::Amount), &late.amount);
  EXPECT_EQ(late.amount.value[0], 0.25f) << "the member was built before the declaration";
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  // A rotation row is enough for a transform answer; this node names neither position nor scale.
  ASSERT_TRUE(late.GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(r, late.param(Row::Offset));
  CvarTreeNode* tree = late.GetCvarTree();
  // The second declaration is refused as a whole. Rebuilding would free parameters that callers
  // already hold pointers to, so the tree must be the same object afterwards.
  late.declare(kTable);
  EXPECT_EQ(late.GetCvarTree(), tree);
  EXPECT_NE(log_text().find("Node <L>: parameters declared twice"), std::string::npos) << log_text();
}

TEST_F(NodeFrameTest, SlotsAreRegisteredIntoAndAWrongSlotCountIsRefused) {
  // Slots are used by address and stay the caller's property. Declared before params, they are
  // destroyed after it, so the tree never points at a dead parameter.
  Cvar mine;
  Cvar offset;
  // The positions are row indices: offset sits at 3 and mine at 9. The second one belongs to the
  // More branch, so a slot works for a branch row as well as for a root row.
  const std::vector<Cvar*> slots = {nullptr, nullptr, nullptr, &offset, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, &mine,   nullptr, nullptr};
  NodeParams params;
  node_params_build(&params, nullptr, "S", kTable, slots);
  EXPECT_EQ(params.at(Row::Offset), &offset);
  EXPECT_EQ(params.at(Row::Advanced), &mine);
  EXPECT_EQ(mine.value[0], 4.0f);
  // The frame owns just what it made itself: 12 rows less 2 slots leaves 10.
  EXPECT_EQ(params.owned.size(), slots.size() - 2);

  // A slot list of the wrong length is refused; the frame makes every parameter.
  NodeParams other;
  // One slot for twelve rows. The list is not used in part, because a wrong length means that
  // slots and rows may no longer match; all twelve parameters are then owned by the frame.
  Cvar* short_slots[] = {&offset};
  node_params_build(&other, nullptr, "W", kTable, short_slots);
  EXPECT_EQ(other.owned.size(), std::size(kTable));
  EXPECT_NE(log_text().find("1 parameter slots for 12 rows"), std::string::npos) << log_text();
}

TEST_F(NodeFrameTest, ANameSharedByTwoBranchesIsLookedUpWithItsBranch) {
  // Two branches each with a row of the same saved name, and a root row named
  // like one of them: the name alone would pick whichever came first.
  const NodeParam table[] = {
      {.name = "Function", .type = ParamType::Int, .def = {1.0f}, .branch = "First"},
      {.name = "Function", .type = ParamType::Int, .def = {2.0f}, .branch = "Second"},
      {.name = "Gain", .type = ParamType::Float, .def = {3.0f}},
      {.name = "Gain", .type = ParamType::Float, .def = {4.0f}, .branch = "Second"},
      {.name = "Only", .type = ParamType::Float, .def = {5.0f}, .branch = "First"},
  };
  NodeParams params;
  node_params_build(&params, nullptr, "Shared", table);

  struct Case {
    const char* branch;  // null: by name alone
    const char* name;
    int32_t row;  // -1: none
  };
  // Function and Gain each occur twice, so the name alone gives nothing rather than a guess. An
  // empty branch name means the root, which is why Gain is found there at row 2 while Only, which
  // lives in First, is not. Only is unique, so its name is enough.
  const Case cases[] = {
      {nullptr, "Function", -1}, {"First", "Function", 0}, {"Second", "Function", 1}, {"", "Function", -1},
      {nullptr, "Gain", -1},     {"", "Gain", 2},          {"Second", "Gain", 3},     {"First", "Gain", -1},
      {nullptr, "Only", 4},      {"First", "Only", 4},     {"", "Only", -1},          {nullptr, "Missing", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.branch ? c.branch : "(by name)") + "/" + c.name);
    Cvar* found = c.branch ? params.find(c.branch, c.name) : params.find(c.name);
    EXPECT_EQ(found, params.at(c.row));
  }
  EXPECT_NE(log_text().find("<Function> names rows of several branches"), std::string::npos) << log_text();
  // The saved keys stay the rows' own names, each in its branch.
  EXPECT_EQ(params.at(0)->name, "Function");
  EXPECT_EQ(params.at(1)->name, "Function");
  // Four rows name a branch but there are two children: rows 0 and 4 share First, rows 1 and 3
  // share Second.
  EXPECT_EQ(params.tree->children.size(), 2u);
}

// The transform is answered with the parameters themselves, so writing through the returned
// pointers changes the node. A row given as -1 comes back as null while the call still succeeds.
TEST_F(NodeFrameTest, TransformAnswersFromTheTable) {
  TableNode node("T");
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  ASSERT_TRUE(node.GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, node.param(Row::Offset));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s, node.param(Row::Amount));
  NodeParams params;
  node_params_build(&params, nullptr, "N", kTable);
  // The same table now gets no transform rows at all. The answer depends on the row numbers passed
  // in, not on names or types found in the table.
  EXPECT_FALSE(node_params_transform(params, {}, &p, &r, &s)) << "no position and no rotation: no gizmo";
}

// ----- type keys and class entries

static_assert(node_type_index("Sceneplayer") == 0);
// These fail the build if a row moves. The numbers are checked at both ends and in the middle, so
// a row inserted between them shows up too.
static_assert(node_type_index("Camera") == 8);
static_assert(node_type_index("ModifierFactorFrustumCull") == 119);
static_assert(node_type_of<TableNode>() == 9);

// One table is read in two ways: by constant expressions and by the run-time functions. Both must
// agree on the index, since a class gets its row from the first and a factory is looked up by the
// second.
TEST_F(NodeFrameTest, CompileTimeRowsMatchTheRunTimeLookUp) {
  for (int32_t i = 0; i < kNodeTypeCount; ++i) {
    EXPECT_EQ(node_type_find(kNodeTypeRows[i].type_key), i) << kNodeTypeRows[i].type_key;
    EXPECT_EQ(node_type_entry(i)->type_key, kNodeTypeRows[i].type_key);
  }
}

TEST_F(NodeFrameTest, ClassEntryComesFromTheClass) {
  // The class supplies just its key and its factory; the node class string is taken from the
  // matching table row, so the two cannot disagree at registration.
  constexpr NodeClassEntry entry = node_class_entry<TableNode>();
  EXPECT_STREQ(entry.type_key, "Null");
  EXPECT_STREQ(entry.node_class, "nullcomponent") << "the row's class";
  node_types_test_clear();  // without the fixture's stand-in for the row
  EXPECT_EQ(node_types_register(std::span(&entry, 1)), 1);
  EngineComponent* made = node_type_create(node_type_find("Null"), "made");
  ASSERT_NE(made, nullptr);
  // The cast shows that the factory builds this class and not another one registered under the
  // same key.
  EXPECT_NE(dynamic_cast<TableNode*>(made), nullptr);
  EXPECT_EQ(made->type_index, 9);
  EXPECT_EQ(made->name, "made");
  // The created node belongs to the caller.
  delete made;
}

// ----- record tables

uint32_t bits_of(float f) {
  // Floats are compared by their bits, so that float and integer words of a record can share one
  // expected column. Copying the bytes is the defined way to do this in C++.
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Copies instead of casting the pointer, so the offset needs no alignment. The caller must keep
// offset + 4 within the vector; nothing here checks it.
uint32_t word_at(const std::vector<uint8_t>& bytes, uint32_t offset) {
  uint32_t u;
  std::memcpy(&u, bytes.data() + offset, 4);
  return u;
}

// Stands in for a curve baker. The result depends on the curve, so interpolation 2 gives row 42
// and proves that the right curve was passed.
int32_t baked_row(CvarCurve* curve) { return curve->interpolation + 40; }

TEST(NodeRecord, Std140LayoutsFollowTheRules) {
  using T = Std140Type;
  struct Case {
    const char* label;
    std::vector<Std140Member> members;
    std::vector<uint32_t> offsets;
    uint32_t size;
  };
  // In the first case the float fills bytes 12 to 15 behind the vec3, and the int ends at 36,
  // which rounds up to 48 because a struct's size is a multiple of 16. In the scalar array case
  // four floats take 16 bytes each, from 16 to 80, so the next int starts at 80 and the size is
  // 96.
  const std::vector<Case> cases = {
      {"vec3 packs a float behind it",
       {{T::Vec3}, {T::Float}, {T::Vec3}, {T::Float}, {T::Int}},
       {0, 12, 16, 28, 32},
       48},
      {"vec3 after a float aligns to 16", {{T::Float}, {T::Vec3}}, {0, 16}, 32},
      {"vec2 aligns to 8", {{T::Float}, {T::Vec2}, {T::Float}}, {0, 8, 16}, 32},
      {"matrices step at 64", {{T::Mat4}, {T::Mat4}, {T::Vec3}, {T::Float}}, {0, 64, 128, 140}, 144},
      {"arrays of scalars step at 16", {{T::Int}, {T::Float, 4}, {T::Int}}, {0, 16, 80}, 96},
      {"uvec4 arrays step at 16", {{T::Float}, {T::UVec4, 16}}, {0, 16}, 272},
      {"empty struct", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Std140Layout layout = std140_layout(c.members);
    EXPECT_EQ(layout.offsets, c.offsets);
    EXPECT_EQ(layout.size, c.size);
  }
}

// The words of a small record the packing tests fill.
constexpr RecordMember kPackMembers[] = {
    {"gain", 0, 4}, {"mode", 4, 4},  {"on", 8, 4},          {"off", 12, 4},
    {"count", 16, 4}, {"scale", 20, 4}, {"curve_row", 24, 4},
};
// Each member is a name, a byte offset and a size. The seven words end at byte 28, and the 32-byte
// buffer used with them leaves four more bytes in which a stray write would show.
constexpr RecordLayout kPackLayout{"PackParamsBuffer", kPackMembers};

TEST(NodeRecord, TableFieldsPackByTheirKind) {
  Cvar a, b, c, d, e;
  const float av[4] = {1.5f, -2.0f, 3.25f, 9.0f};
  std::memcpy(a.value, av, sizeof(av));
  b.value[0] = 2.9f;   // enum: truncated
  c.value[0] = 0.51f;  // bool: above one half
  d.value[0] = 0.5f;   // bool: not above one half
  CvarCurve curve;
  curve.interpolation = 2;
  e.curve = &curve;
  // A field's param is an index into this array, not a table row.
  Cvar* params[] = {&a, &b, &c, &d, &e};
  struct Case {
    RecordField field;
    RecordCurveRow baker;
    uint32_t expected_bits;
  };
  // A field without a pack kind copies floats, and without a width it takes four bytes, so gain
  // receives just the first component of a. The constant kinds read no parameter. A curve row
  // needs both a curve and a baker; if either is absent the word is -1, seen here as 0xffffffff.
  const std::vector<Case> cases = {
      {{.param = 0, .member = "gain"}, nullptr, bits_of(1.5f)},
      {{.param = 1, .pack = FieldPack::EnumInt, .member = "mode"}, nullptr, 2u},
      {{.param = 2, .pack = FieldPack::BoolInt, .member = "on"}, nullptr, 1u},
      {{.param = 3, .pack = FieldPack::BoolInt, .member = "off"}, nullptr, 0u},
      {{.pack = FieldPack::ConstInt, .constant = 7.0f, .member = "count"}, nullptr, 7u},
      {{.pack = FieldPack::ConstFloat, .constant = 1.0f, .member = "scale"}, nullptr, bits_of(1.0f)},
      {{.param = 4, .pack = FieldPack::CurveRow, .member = "curve_row"}, baked_row, 42u},
      {{.param = 4, .pack = FieldPack::CurveRow, .member = "curve_row"}, nullptr, 0xffffffffu},    // no baker: no row
      {{.param = 0, .pack = FieldPack::CurveRow, .member = "curve_row"}, baked_row, 0xffffffffu},  // no curve: no row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.member.name);
    const uint32_t offset = kPackLayout.find(c.field.member.name)->offset;
    std::vector<uint8_t> bytes(32, 0);
    ASSERT_TRUE(record_pack("t", std::span(&c.field, 1), params, bytes, c.baker, kPackLayout));
    EXPECT_EQ(word_at(bytes, offset), c.expected_bits);
    // The buffer started as zeros, so any other byte that changed means the field wrote outside
    // its own word.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i < offset || i >= offset + 4) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
      }
    }
  }
  // Three floats in a row, and a negative enum truncated toward zero.
  constexpr RecordMember kRowMembers[] = {{"tint", 0, 12}, {"mode", 12, 4}};
  std::vector<uint8_t> bytes(16, 0);
  b.value[0] = -1.7f;
  // A width of 12 copies three components. The fourth, 9.0, must stay out, since its place at byte
  // 12 belongs to mode.
  const RecordField fields[] = {{.width = 12, .param = 0, .member = "tint"},
                                {.param = 1, .pack = FieldPack::EnumInt, .member = "mode"}};
  ASSERT_TRUE(record_pack("t", fields, params, bytes, nullptr, RecordLayout{"RowParamsBuffer", kRowMembers}));
  EXPECT_EQ(word_at(bytes, 0), bits_of(1.5f));
  EXPECT_EQ(word_at(bytes, 4), bits_of(-2.0f));
  EXPECT_EQ(word_at(bytes, 8), bits_of(3.25f));
  EXPECT_EQ(static_cast<int32_t>(word_at(bytes, 12)), -1);
}

TEST(NodeRecord, BadFieldsAreSkippedAndReported) {
  testenv::LogCapture log;
  Cvar a;
  Cvar* params[] = {&a};
  // "far" ends past the 32 bytes of the record.
  constexpr RecordMember kMembers[] = {{"wide", 0, 32}, {"far", 28, 8}};
  const RecordLayout layout{"VertexModifierTest", kMembers};
  struct Case {
    RecordField field;
    const char* reason;
  };
  // Each field breaks one rule. The member far would end at 28 + 8 = 36 in a 32-byte record; param
  // 3 is asked of an array with one entry; an enum is one 4-byte integer, so 8 does not suit; and
  // 20 bytes is more than the four floats a parameter holds, although the member has room.
  const std::vector<Case> cases = {
      {{.width = 8, .param = 0, .member = "far"}, "outside the record"},
      {{.param = 3, .member = "wide"}, "no such parameter"},
      {{.width = 8, .param = 0, .pack = FieldPack::EnumInt, .member = "wide"}, "width does not suit"},
      {{.width = 20, .param = 0, .member = "wide"}, "width does not suit"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(32, 0);
    EXPECT_FALSE(record_pack("VertexModifierTest", std::span(&c.field, 1), params, bytes, nullptr, layout));
    EXPECT_EQ(bytes, std::vector<uint8_t>(32, 0)) << c.reason;
    EXPECT_TRUE(log.contains(c.reason)) << c.reason;
  }
  EXPECT_TRUE(log.contains("Record <VertexModifierTest>"));
}

// ----- records written by member name

constexpr RecordMember kTestMembers[] = {
    {"size", 0, 8},   {"inv_size", 8, 8},   {"gain", 16, 4},  {"mode", 20, 4},
    // "far" lies beyond the end of the record below: a table that does not fit it.
    {"tint", 32, 12}, {"rotation", 48, 64}, {"far", 112, 16},
};
// The record used with this layout is 112 bytes, where rotation ends. Bytes 24 to 31 and 44 to 47
// belong to no member, so comparing whole buffers also shows that the gaps stay zero.
constexpr RecordLayout kTestLayout{"TestParamsBuffer", kTestMembers};

TEST(NodeRecord, WritersPutEachValueAtItsMembersOffset) {
  std::vector<uint8_t> bytes(112, 0);
  // The writer works on the caller's bytes in place. The last argument is the node's name, used in
  // reports.
  const RecordWriter rec{bytes, kTestLayout, "writer"};
  const float size[2] = {640.0f, 360.0f};
  const float tint[3] = {0.25f, 0.5f, 0.75f};
  const int32_t ints[2] = {-1, 9};
  Matrix m;
  matrix_identity(m);
  // An identity matrix looks the same when transposed. One value off the diagonal makes a swap of
  // rows and columns visible.
  m.m[3] = 5.0f;
  EXPECT_TRUE(record_put_floats(rec, "size", size, 2));
  EXPECT_TRUE(record_put_float(rec, "gain", 1.5f));
  EXPECT_TRUE(record_put_int(rec, "mode", -7));
  EXPECT_TRUE(record_put_floats(rec, "tint", tint, 3));
  // inv_size accepts integers because a writer checks the size of the value against the member,
  // not its type.
  EXPECT_TRUE(record_put_ints(rec, "inv_size", ints, 2));
  EXPECT_TRUE(record_put_matrix(rec, "rotation", m));
  // The expected bytes use literal offsets instead of the layout's look-up, so a wrong look-up
  // cannot hide in both sides of the comparison.
  std::vector<uint8_t> expected(112, 0);
  std::memcpy(expected.data(), size, 8);
  std::memcpy(expected.data() + 8, ints, 8);
  const float gain = 1.5f;
  const int32_t mode = -7;
  std::memcpy(expected.data() + 16, &gain, 4);
  std::memcpy(expected.data() + 20, &mode, 4);
  std::memcpy(expected.data() + 32, tint, 12);
  std::memcpy(expected.data() + 48, m.m, 64);
  EXPECT_EQ(bytes, expected);
}

// A misspelt member, a value larger than its member and a member outside the
// record each write nothing; each name is reported once (naming the block, the
// member and the node), however often the record is written.
TEST(NodeRecord, UnknownOrOversizedMembersAreDroppedAndReportedOnce) {
  testenv::LogCapture log;
  // Reports are remembered for the whole process: a name of its own per run
  // keeps the test meaningful when it is repeated.
  static int run = 0;
  const std::string misspelt = "gian" + std::to_string(++run);
  std::vector<uint8_t> bytes(112, 0);
  const RecordWriter rec{bytes, kTestLayout, "writer"};
  const float four[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  // Repeats the writes as successive frames would: each call must return false, but the log may
  // grow on the first pass alone.
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_FALSE(record_put_float(rec, misspelt, 1.0f));
    EXPECT_FALSE(record_put_floats(rec, "tint", four, 4)) << "a vec3 member takes three floats";
    // The value is exactly as large as the member, 16 bytes, so it passes the size check and fails
    // because 112 + 16 is past the record's end.
    EXPECT_FALSE(record_put_floats(rec, "far", four, 4)) << "a member beyond the record's end";
  }
  EXPECT_EQ(bytes, std::vector<uint8_t>(112, 0));
  EXPECT_EQ(log.count("member <" + misspelt + ">"), 1u) << log.text();
  EXPECT_TRUE(log.contains("Record <TestParamsBuffer> of node <writer>: member <" + misspelt +
                           "> (4 bytes) not written: the block has no member of that name"));
  // tint and far keep the same names on each run, so their reports appear just once per process
  // and can be counted on the first run only.
  if (run == 1) {
    EXPECT_EQ(log.count("member <tint> (16 bytes) not written: the value is larger than the member"), 1u);
    EXPECT_EQ(log.count("member <far> (16 bytes) not written: the member lies outside the record"), 1u);
  }
}

// A table field lands at its member's offset; a field without a member name, a
// name the layout lacks, a field wider than its member and a member beyond the
// record's end write nothing.
TEST(NodeRecord, TableFieldsNamingAMemberPackAtItsOffset) {
  Cvar tint, mode;
  const float tv[4] = {0.25f, 0.5f, 0.75f, 9.0f};
  std::memcpy(tint.value, tv, sizeof(tv));
  mode.value[0] = 3.7f;
  Cvar* params[] = {&tint, &mode};
  // The fields are not in offset order: they go to 32, 20 and 16. Where a value lands depends on
  // the member's name alone.
  const RecordField fields[] = {
      {.width = 12, .param = 0, .member = "tint"},
      {.param = 1, .pack = FieldPack::EnumInt, .member = "mode"},
      {.pack = FieldPack::ConstFloat, .constant = 2.0f, .member = "gain"},
  };
  std::vector<uint8_t> bytes(112, 0);
  ASSERT_TRUE(record_pack("t", fields, params, bytes, nullptr, kTestLayout));
  std::vector<uint8_t> expected(112, 0);
  std::memcpy(expected.data() + 32, tv, 12);
  const int32_t three = 3;
  const float two = 2.0f;
  std::memcpy(expected.data() + 20, &three, 4);
  std::memcpy(expected.data() + 16, &two, 4);
  EXPECT_EQ(bytes, expected);

  testenv::LogCapture log;
  // A row must name its member (it has no default); a name that reaches the
  // table empty or null is refused like any other bad field.
  const char* const no_name = nullptr;
  struct Case {
    RecordField field;
    const char* reason;
  };
  // The last two rows separate two checks: tint is 12 bytes wide, so 16 is too wide for it, while
  // far takes 16 but lies behind the record's end.
  const std::vector<Case> cases = {
      {{.width = 12, .param = 0, .member = "tnit"},
       "field <tnit> (12 bytes) not written: the record's layout has no member of that name"},
      {{.width = 4, .param = 0, .member = no_name}, "field <> (4 bytes) not written: the field names no member"},
      {{.width = 4, .param = 0, .member = ""}, "field <> (4 bytes) not written: the field names no member"},
      {{.width = 16, .param = 0, .member = "tint"}, "field <tint> (16 bytes) not written: wider than its member"},
      {{.width = 16, .param = 0, .member = "far"}, "field <far> (16 bytes) not written: outside the record"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> untouched(112, 0);
    EXPECT_FALSE(record_pack("TestParamsBuffer", std::span(&c.field, 1), params, untouched, nullptr, kTestLayout));
    EXPECT_EQ(untouched, std::vector<uint8_t>(112, 0)) << c.reason;
    EXPECT_TRUE(log.contains(std::string("Record <TestParamsBuffer>: ") + c.reason)) << log.text();
  }
}

}  // namespace
