// The trace-bounces geometry node: its parameters and pins, and that nothing it
// does publishes geometry: no record on its output, none in the registry even when
// exported, and a processor connected to it finds no source.
#include "fx/geometry/geometrytracebouncesfx.h"

#include <gtest/gtest.h>

#include "engine/graph/resource_registry.h"
#include "fx/geometry/geometry_processor_env.h"
#include "fx/geometry/geometrymirrorfx.h"

namespace {

class TraceBouncesTest : public geotest::ProcessorTest {};

// One node goes through declaration checks first, then every change and frame hook called by hand,
// so the emptiness checks at the end cover the state left by all of them together.
TEST_F(TraceBouncesTest, ItDeclaresItsParametersAndPinsAndPublishesNothing) {
  auto* n = node<geometrytracebouncesfx>("GeometryTraceBounces", "Trace");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 96);
  std::vector<std::string> names;
  for (const Cvar* c : n->GetCvarTree()->parameters) names.push_back(c->name);
  // Compared as a whole vector, so adding, renaming or reordering a parameter fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Export", "Source Instances", "Bounces", "Max Distance"}));
  EXPECT_EQ(n->param(GeometryTraceBouncesParam::Bounces)->value[0], 4.0f);
  EXPECT_EQ(n->param(GeometryTraceBouncesParam::MaxDistance)->value[0], 500.0f);
  EXPECT_TRUE(n->param(GeometryTraceBouncesParam::Bounces)->keyable);
  EXPECT_TRUE(n->param(GeometryTraceBouncesParam::MaxDistance)->keyable);
  EXPECT_FALSE(n->param(GeometryTraceBouncesParam::Export)->keyable);
  EXPECT_EQ(n->param(GeometryTraceBouncesParam::SourceInstances)->resource_type, ResourceType::Instances);
  ASSERT_EQ(n->static_outputs.size(), 1u);
  EXPECT_EQ(n->static_outputs[0]->name, "obj");
  EXPECT_EQ(n->static_outputs[0]->type, ResourceType::Object);
  ASSERT_EQ(n->static_inputs.size(), 1u);
  EXPECT_EQ(n->static_inputs[0]->name, "inst");
  EXPECT_EQ(n->static_inputs[0]->accepted_types, (std::vector<int32_t>{ResourceType::Instances}));
  EXPECT_EQ(n->record.name, "geometrytracebouncesfx/Trace/Object");
  // The record starts with one slot holding null, which is not the same as an empty list: code
  // walking the objects has to expect a null entry.
  ASSERT_EQ(n->record.objects.size(), 1u);
  EXPECT_EQ(n->record.objects[0], nullptr);

  // Changes of every kind leave the output empty and unregistered.
  set(n, "Export", {1.0f});
  set(n, "Bounces", {9.0f});
  // 12345 is a made-up id, not taken from a pin created in this test. The list is set before the
  // notification so that the handler sees the new connection.
  input_connections_set(n->inst_input, {12345});
  n->OnInputChanged(n->inst_input->id);
  n->ConfigurationLoaded();
  n->RepublishOutputs();
  EXPECT_FALSE(n->SkipFrameUpdate());
  RenderPassRequestList list;
  n->Process(&list, Timestep{});
  // A request is queued even though there is nothing to publish; the assert guards the indexing of
  // the first entry below.
  ASSERT_EQ(list.requests.size(), 1u);
  // Process only queues the callback, so it is run here before the output is checked; anything
  // published while drawing would otherwise be missed.
  list.requests[0].callback(&camera_, &list.requests[0].transform, Renderer::Geometry, Timestep{});
  EXPECT_EQ(n->obj_output->record, nullptr);
  // The key is the record name checked above, looked up while Export is still 1.
  EXPECT_EQ(registry_find(current_registry(), "geometrytracebouncesfx/Trace/Object"), nullptr);

  auto* mirror = node<geometrymirrorfx>("GeometryMirror", "Mirror");
  ASSERT_NE(mirror, nullptr);
  input_connections_set(mirror->obj_input, {n->obj_output->id});
  mirror->OnInputConnected(mirror->obj_input->id);
  EXPECT_EQ(GetSourceGeometry(mirror), nullptr);
  EXPECT_EQ(mirror->output.geometry, nullptr);
  // Unlike the trace node's single null slot, the mirror's list has no entries at all.
  EXPECT_TRUE(mirror->output.record.objects.empty());
}

}  // namespace
