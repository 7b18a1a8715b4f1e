// The partition as the suites of nodes that read a source's transformed faces
// see it: a stand-in set of transformed surfaces installed as the current
// partition, and a source component that names its slots.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/graph/component.h"
#include "fx/instancing/instancing_partition.h"
#include "support/gpu_test_env.h"
#include "support/transformed_geometry_standin.h"

namespace parttest {

// Surfaces packed into small GPU buffers and installed as the current partition
// until uninstall (or destruction), which also lets every node warn again.
class InstalledPartition {
 public:
  InstalledPartition() { instancing_partition_forget(); }  // every node may warn again
  ~InstalledPartition() { uninstall(); }
  InstalledPartition(const InstalledPartition&) = delete;
  InstalledPartition& operator=(const InstalledPartition&) = delete;

  bool install(const std::vector<tgtest::Surface>& surfaces, uint32_t slots = 8) {
    if (!standin.build(surfaces, slots)) return false;
    current().buffers = standin.buffers;
    instancing_partition_source_set(source);
    gputest::wait_idle();
    return true;
  }
  void uninstall() {
    instancing_partition_forget();  // lets go of the stand-in before it goes
    gputest::wait_idle();
    standin.release();
    current() = InstancingPartition{};
  }

  tgtest::StandIn standin;

 private:
  static InstancingPartition& current() {
    static InstancingPartition partition;
    return partition;
  }
  static const InstancingPartition* source() { return &current(); }
};

// A component whose transformed surfaces are the slots it is given, with the
// "entity" output every placed node has (and, on request, a plain output of
// another type).
class SurfaceSource : public EngineComponent {
 public:
  explicit SurfaceSource(const std::string& node_name, bool with_other_output = false)
      : EngineComponent(0, node_name) {
    if (with_other_output) other = EngineComponentAddPin(this, "geo", ResourceType::Object);
    component_add_entity_output(this);
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  bool GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) override {
    *position = *rotation = *scale = nullptr;
    return true;
  }
  std::vector<int32_t> GetTransformedSurfaceIds() override { return ids; }

  std::vector<int32_t> ids;
  OutputPin* other = nullptr;
};

}  // namespace parttest
