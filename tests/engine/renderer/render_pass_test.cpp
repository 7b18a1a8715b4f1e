// Pass kinds, request records and the dependency ordering of a frame's instances
// (CPU only: instances built by hand as the scene player would).
#include "engine/renderer/render_pass.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "engine/renderer/pass_order.h"
#include "renderer_fakes.h"
#include "support/allocation_count.h"
#include "support/test_env.h"
#include "support/thread_time.h"
#include "system/process_state.h"

namespace {

using rendertest::FakeComponent;

// The two functions must agree on where the range ends: a number is valid exactly when its name is
// not "Invalid". So 21 gives "ComponentPicking" and true, while 22, one past it, and -1 both give
// "Invalid" and false.
TEST(RenderPassNames, TableAndOutOfRange) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "Deferred"}, {1, "Shadowmap"}, {3, "Geometry"}, {9, "ScreenSpaceAmbientOcclusion"},
      {18, "Function"}, {21, "ComponentPicking"}, {22, "Invalid"}, {-1, "Invalid"}};
  for (const auto& [pass, name] : cases) {
    EXPECT_EQ(render_pass_name(pass), name) << pass;
    EXPECT_EQ(render_pass_valid(pass), name != "Invalid") << pass;
  }
}

TEST(RenderPassRequests, InitMovesTheCallableAndAddCopies) {
  FakeComponent owner("owner");
  int called = 0;
  // The counter is captured by reference, so every copy of this callable increments the same
  // variable; that is what lets the final count cover calls made through different records.
  RenderCallback callback = [&](Camera*, const Matrix*, Renderer::Pass, Timestep) { ++called; };
  RenderPassRequest request;
  // The record is dirtied before it is initialised. Without the stale target and dependency, the
  // checks below could not tell a real reset from fields that already held their defaults.
  request.target = 7;
  request.dependencies.push_back({&owner, Renderer::Geometry});
  render_pass_request_init(&request, std::move(callback), &owner, rendertest::translation(1, 2, 3));
  EXPECT_FALSE(callback) << "the source is left empty";
  EXPECT_TRUE(request.dependencies.empty());
  EXPECT_EQ(request.target, kRenderTargetDeep);
  RenderPassRequestList list;
  render_pass_request_add(&list, request);
  render_pass_request_add(&list, request);
  ASSERT_EQ(list.requests.size(), 2u);
  list.requests[1].callback(nullptr, &list.requests[1].transform, Renderer::Geometry, Timestep{});
  request.callback(nullptr, &request.transform, Renderer::Geometry, Timestep{});
  EXPECT_EQ(called, 2) << "both the caller's record and the list's copy call the same callable";
  // The translation (1, 2, 3) puts its y part at index 7, the last element of the second row when
  // the matrix is read row by row, so 2 here shows that the transform was copied too.
  EXPECT_FLOAT_EQ(list.requests[0].transform.m[7], 2.0f);
}

TEST(RenderPassLookUps, ComponentsOfTypeAndRecordsByPinId) {
  Project* project = project_create("p");
  // The look-ups take no project argument and work on the current one, so it has to be set before
  // the first call.
  project_set_current(project);
  EXPECT_TRUE(components_of_type(4).empty()) << "an empty project";
  FakeComponent a("a", 4), b("b", 9), c("c", 4);
  project->components->assign({&a, &b, &c});
  // Matches come back in the order of the project's list: a and c have type 4, and b, of type 9,
  // is left out.
  EXPECT_EQ(components_of_type(4), (std::vector<EngineComponent*>{&a, &c}));
  OutputPin* out = EngineComponentAddPin(&b, "out", 8);
  Resource record(8, "value");
  out->record = &record;
  EXPECT_EQ(output_data_by_pin_id(out->id), &record);
  EXPECT_EQ(output_data_by_pin_id(out->id + 1000), nullptr);
  // The components are locals of this test, so the project's list gives up its pointers before the
  // project is destroyed.
  project->components->clear();
  project_set_current(nullptr);
  project_destroy(project);
}

// Every node of a large scene looks up the record on its input in each frame:
// a frame of such look-ups costs the scene, not its square (a search of every
// output for each took seconds).
TEST(RenderPassLookUps, AFrameOfRecordLookUpsCostsTheScene) {
  constexpr int kCount = 50000;
  Project* project = project_create("p");
  project_set_current(project);
  std::vector<std::unique_ptr<FakeComponent>> nodes;
  std::vector<std::unique_ptr<Resource>> records;
  std::vector<int32_t> ids;
  for (int k = 0; k < kCount; ++k) {
    nodes.push_back(std::make_unique<FakeComponent>("n" + std::to_string(k)));
    records.push_back(std::make_unique<Resource>(8, "r" + std::to_string(k)));
    OutputPin* out = EngineComponentAddPin(nodes.back().get(), "out", 8);
    out->record = records.back().get();
    ids.push_back(out->id);
    project->components->push_back(nodes.back().get());
  }
  size_t found = 0;
  const double start = testenv::thread_cpu_seconds();
  // The ids are looked up last to first. A linear search over the outputs would need about 50,000
  // * 50,000 / 2, or 1.25 billion, comparisons for the whole loop, whichever way it ran.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const Resource* record = output_data_by_pin_id(*it);
    // Turns the reverse iterator back into a forward index: at rbegin the distance to rend is
    // 50,000, giving 49,999, and at the final step it is 1, giving 0. A hit counts only if it is
    // the record attached to that very pin.
    found += record && record == records[static_cast<size_t>(ids.rend() - it - 1)].get() ? 1 : 0;
  }
  // The clock measures this thread's CPU time, so time spent waiting while other processes run
  // does not count against the limit.
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 2.0, "50,000 look-ups"));
  EXPECT_EQ(found, static_cast<size_t>(kCount));
  project->components->clear();
  project_set_current(nullptr);
  project_destroy(project);
}

// Instances over a fixed list of requests and functions, named "<owner>/<pass>".
class PassOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }

  FakeComponent a{"A"}, b{"B"}, x{"X"};
  // Both pools get their full size up front because instances keep raw pointers to the slots;
  // growing a vector could move its elements and leave those pointers dangling. A test can take
  // eight of each, and at() throws on the ninth.
  std::vector<RenderPassRequest> requests = std::vector<RenderPassRequest>(8);
  std::vector<FunctionPassRequest> functions = std::vector<FunctionPassRequest>(8);
  std::size_t used_requests = 0, used_functions = 0;
  std::vector<RenderPassInstance> collected;

  // Hands out the next slot but schedules nothing. The request takes part in the ordering only
  // through instance(), which may be called several times for one request, once for each entry it
  // should have.
  RenderPassRequest* request(FakeComponent* owner, std::vector<RenderPassDependency> deps = {}) {
    RenderPassRequest& r = requests.at(used_requests++);
    r.owner = owner;
    r.dependencies = std::move(deps);
    return &r;
  }
  void instance(RenderPassRequest* r, Renderer::Pass pass) {
    RenderPassInstance i;
    i.request = r;
    i.pass = pass;
    collected.push_back(i);
  }
  // Unlike request(), this queues its single instance at once, so the place of the call among the
  // others is its collected position. Only the function pointer is set, which is how order() tells
  // the two kinds apart.
  void function(FakeComponent* owner, std::vector<RenderPassDependency> deps = {}) {
    FunctionPassRequest& f = functions.at(used_functions++);
    f.owner = owner;
    f.dependencies = std::move(deps);
    RenderPassInstance i;
    i.function = &f;
    i.pass = Renderer::Function;
    collected.push_back(i);
  }
  // Ordering marks the entries of the collected list as visited, so a test that orders the same
  // list again must first set those marks back to 0.
  std::vector<std::string> order() {
    std::vector<std::string> names;
    std::vector<RenderPassInstance> ordered;
    render_passes_order(collected, &ordered);
    for (const RenderPassInstance& i : ordered) {
      // An entry without a request must have a function, or this would dereference null.
      const EngineComponent* owner = i.request ? i.request->owner : i.function->owner;
      names.push_back(owner->name + "/" + render_pass_name(i.pass));
    }
    return names;
  }
};

TEST_F(PassOrderTest, WithoutDependenciesTheCollectedOrderIsKept) {
  RenderPassRequest* ra = request(&a);
  RenderPassRequest* rb = request(&b);
  instance(ra, Renderer::Geometry);
  instance(rb, Renderer::Geometry);
  instance(ra, Renderer::Deferred);
  function(&x);
  function(&a);
  EXPECT_EQ(order(), (std::vector<std::string>{"A/Geometry", "B/Geometry", "A/Deferred", "X/Function", "A/Function"}));
}

// A dependency names an owner and a pass together. A/Geometry draws only B/Geometry forward, past
// B/Deferred, which was collected earlier but is not asked for and keeps its place after A.
TEST_F(PassOrderTest, ARequestPullsTheInstancesItDependsOnInFront) {
  RenderPassRequest* ra = request(&a, {{&b, Renderer::Geometry}});
  RenderPassRequest* rb = request(&b);
  instance(ra, Renderer::Geometry);
  instance(rb, Renderer::Deferred);
  instance(rb, Renderer::Geometry);
  EXPECT_EQ(order(), (std::vector<std::string>{"B/Geometry", "A/Geometry", "B/Deferred"}));
}

TEST_F(PassOrderTest, FunctionsLandBehindTheEntryThatCompletesTheirDependencies) {
  RenderPassRequest* rx = request(&x);
  RenderPassRequest* rb = request(&b);
  instance(rx, Renderer::Deferred);
  instance(rx, Renderer::Geometry);
  instance(rb, Renderer::Geometry);
  instance(rx, Renderer::Geometry);  // a second request instance of X in Geometry
  // The first X/Geometry entry already completes this dependency, so the function lands right
  // behind it and does not wait for the second one, which ends up last.
  function(&a, {{&x, Renderer::Geometry}});
  function(&b, {{&x, Renderer::Geometry}});       // same entry: runs before the earlier one
  // With two dependencies the later one decides: X/Deferred comes out first, but the function has
  // to wait for B/Geometry.
  function(&x, {{&x, Renderer::Deferred}, {&b, Renderer::Geometry}});
  function(&a, {{&a, Renderer::Geometry}});       // A queued no Geometry: behind A's own entries
  EXPECT_EQ(order(), (std::vector<std::string>{"X/Deferred", "X/Geometry", "B/Function", "A/Function",
                                               "A/Function", "B/Geometry", "X/Function", "X/Geometry"}));
}

// A particle container queues only a function step, and the instancing node fed by
// it asks for the container's Geometry pass: the instancing step still runs, behind
// the container's own entries (pulled in front when collected later), or in
// request order when the dependency has queued nothing at all.
TEST_F(PassOrderTest, AFunctionWhoseDependencyQueuedNoneOfThatPassStillRuns) {
  struct Case {
    const char* label;
    bool container_first;
    bool container_queues;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"container step collected first", true, true, {"X/Function", "A/Function", "B/Geometry", "B/Deferred"}},
      {"container step collected after", false, true, {"X/Function", "A/Function", "B/Geometry", "B/Deferred"}},
      {"container queued nothing", false, false, {"A/Function", "B/Geometry", "B/Deferred"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case from the first slots again, overwriting owner and dependencies. The
    // collected list must be emptied as well, since its entries point into those slots.
    used_requests = used_functions = 0;
    collected.clear();
    if (c.container_first && c.container_queues) function(&x);
    function(&a, {{&x, Renderer::Geometry}});  // the instancing step
    if (!c.container_first && c.container_queues) function(&x);
    // This dependency is also on a pass its owner never queued: A has only a function step, and
    // both B entries are expected behind it.
    RenderPassRequest* rb = request(&b, {{&a, Renderer::Geometry}});
    instance(rb, Renderer::Geometry);
    instance(rb, Renderer::Deferred);
    EXPECT_EQ(order(), c.expected);
  }
}

TEST_F(PassOrderTest, ADependencyCycleIsReportedOnceAndTheFrameStillOrders) {
  testenv::LogCapture log;
  RenderPassRequest* ra = request(&a, {{&b, Renderer::Geometry}});
  RenderPassRequest* rb = request(&b, {{&a, Renderer::Geometry}});
  instance(ra, Renderer::Geometry);
  instance(rb, Renderer::Geometry);
  // Ordering starts at A, which pulls in B; B asks for A, which is still in progress, so the cycle
  // is cut there. B is placed first and A follows.
  EXPECT_EQ(order(), (std::vector<std::string>{"B/Geometry", "A/Geometry"}));
  // With the marks cleared, the second ordering meets the same cycle again. Both entries must
  // still come out, yet the log keeps its single message.
  for (RenderPassInstance& i : collected) i.visited = 0;
  EXPECT_EQ(order().size(), 2u);
  EXPECT_EQ(testenv::count_of(log.text(), "Render pass dependency cycle"), 1u) << log.text();
}

// The frame renderer orders every frame into a vector it keeps: once that has
// room, ordering allocates nothing, insertions behind dependencies included, and
// the vector is emptied first rather than appended to.
TEST_F(PassOrderTest, OrderingIntoAVectorWithRoomAllocatesNothing) {
  RenderPassRequest* rx = request(&x);
  RenderPassRequest* ra = request(&a, {{&x, Renderer::Geometry}});
  instance(ra, Renderer::Geometry);
  instance(rx, Renderer::Geometry);
  instance(rx, Renderer::Deferred);
  function(&b, {{&x, Renderer::Geometry}});
  const std::vector<std::string> first = order();
  // B/Function is placed behind X/Geometry, ahead of A/Geometry and X/Deferred, so the allocation
  // check below covers an insertion in the middle and not just appending.
  EXPECT_EQ(first, (std::vector<std::string>{"X/Geometry", "B/Function", "A/Geometry", "X/Deferred"}));
  std::vector<RenderPassInstance> ordered;
  for (int frame = 0; frame < 2; ++frame) {
    for (RenderPassInstance& i : collected) i.visited = 0;
    const alloccount::Counter counter;
    render_passes_order(collected, &ordered);
    // The first round starts with an empty vector and may allocate to grow it; only the second,
    // which finds the room already there, has to count zero.
    if (frame > 0) {
      EXPECT_EQ(counter.count(), 0u);
    }
  }
  // Two rounds went into the same vector, so appending would have left eight entries where four
  // are expected.
  ASSERT_EQ(ordered.size(), first.size());
  EXPECT_EQ(ordered[1].function, &functions[0]);
}

TEST_F(PassOrderTest, InstancesWithNeitherRequestNorFunctionAreSkipped) {
  // A default instance has neither pointer set. Had it reached the result, order() would have read
  // an owner through a null function.
  collected.push_back(RenderPassInstance{});
  instance(request(&a), Renderer::Geometry);
  EXPECT_EQ(order(), (std::vector<std::string>{"A/Geometry"}));
}

}  // namespace
