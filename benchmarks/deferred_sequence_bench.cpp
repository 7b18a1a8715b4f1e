// The scene player's pass sequence of one frame with many lights (CPU only): each
// light has a node of its own that queues one request, as light nodes do, and
// every hundredth light casts shadows. The shadow maps are made only for the
// casting lights the light list keeps, so the instances and the time grow with
// the lights, not with lights times requests. "instances" is the sequence's
// length, "instance_mb" what it holds.
//
//   BM_SequenceWithLights/N   N lights, N + 1 requests (a mesh and the lights)
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/renderer/deferred_sequence.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/light.h"
#include "system/log.h"

namespace {

class BenchNode : public EngineComponent {
 public:
  explicit BenchNode(const std::string& n) : EngineComponent(9, n) {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

RenderPassRequest request_of(EngineComponent* owner, float x) {
  Matrix m{};
  matrix_identity(m);
  m.m[3] = x;
  RenderPassRequest request;
  render_pass_request_init(
      &request, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, owner, m);
  return request;
}

void no_run(EngineComponent*, const DeferredFrame&, Camera*, Timestep) {}

void BM_SequenceWithLights(benchmark::State& state) {
  log_set_console_echo(false);
  const auto count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<BenchNode>> nodes;
  std::vector<std::unique_ptr<Light>> owned;
  std::vector<Light*> lights;
  std::vector<RenderPassRequest> requests;
  BenchNode mesh("mesh");
  requests.push_back(request_of(&mesh, 0.0f));
  for (int i = 0; i < count; ++i) {
    nodes.push_back(std::make_unique<BenchNode>("light" + std::to_string(i)));
    requests.push_back(request_of(nodes.back().get(), static_cast<float>(i)));
    owned.push_back(std::make_unique<Light>());
    Light* light = owned.back().get();
    light->owner = nodes.back().get();
    light->listed = 1;
    light->intensity = 1.0f;
    light->casts_shadows = i % 100 == 0 ? 1 : 0;
    lights.push_back(light);
  }
  using K = DeferredEntryKind;
  const DeferredPassRow table[] = {
      {K::Function, Renderer::RenderBegin, false, nullptr, no_run},
      {K::GeometryRequests, Renderer::Geometry},
      {K::ShadowRequests, Renderer::Shadowmap},
      {K::DeferredRequests, Renderer::Deferred},
  };
  FunctionPassRequest record;
  DeferredSequenceInputs in;
  in.requests = &requests;
  in.lights = &lights;
  in.record = [&record](std::size_t) { return &record; };
  std::vector<RenderPassInstance> out;
  for (auto _ : state) {
    out.clear();
    deferred_sequence_build(table, in, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["instances"] = static_cast<double>(out.size());
  state.counters["instance_mb"] = static_cast<double>(out.size() * sizeof(RenderPassInstance)) / (1024.0 * 1024.0);
}

BENCHMARK(BM_SequenceWithLights)->Arg(500)->Arg(2'000)->Arg(4'000)->Unit(benchmark::kMillisecond);

}  // namespace
