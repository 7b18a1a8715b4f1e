/*
 * Sorts a frame's collected pass instances so that each runs after the passes it depends on, by a
 * depth-first walk that places dependencies before their dependents. Requests are appended once
 * their dependencies are placed, while functions with dependencies are inserted close behind them,
 * possibly ahead of entries already placed. The visited mark in each collected instance drives the
 * walk: it stops repeats and exposes cycles, which are cut and logged.
 */
#include "engine/renderer/pass_order.h"

#include "engine/graph/component.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// The components whose cycle was reported, so each is reported once.
struct ReportedCycles {
  HashSet<const EngineComponent*> components;
};

HashSet<const EngineComponent*>& reported_cycles() { return process_state<ReportedCycles>().components; }

// Instances have to arrive with this mark; visit passes over one that carries any other.
constexpr uint8_t kUnvisited = 0;
constexpr uint8_t kVisited = 1;
constexpr uint8_t kInProgress = 2;  // its dependencies are being placed

// Only requests can satisfy a dependency; a function never does, even with a matching owner.
bool satisfies(const RenderPassInstance& instance, const RenderPassDependency& dependency) {
  return instance.request && instance.request->owner == dependency.component && instance.pass == dependency.pass;
}

// Looser than satisfies: it ignores the pass and also accepts functions, which the fallback
// placement relies on.
const EngineComponent* owner_of(const RenderPassInstance& instance) {
  if (instance.request) return instance.request->owner;
  return instance.function ? instance.function->owner : nullptr;
}

// visit keeps a reference into collected across its recursion, so that vector must not grow or
// shrink during the walk.
struct Orderer {
  std::vector<RenderPassInstance>& collected;
  std::vector<RenderPassInstance>& result;

  void visit_dependencies(const std::vector<RenderPassDependency>& dependencies) {
    for (const RenderPassDependency& d : dependencies) {
      for (std::size_t j = 0; j < collected.size(); ++j) {
        RenderPassInstance& candidate = collected[j];
        if (!satisfies(candidate, d)) continue;
        // The candidate is still on the current call path. If requests A and B need each other,
        // visiting A reaches B, B skips A, and the order becomes B, A.
        if (candidate.visited == kInProgress) {
          const EngineComponent* owner = candidate.request->owner;
          if (reported_cycles().insert(owner).second) {
            LOG_ERROR("Render pass dependency cycle through <%s> (%s): the cycle is cut there",
                      owner ? owner->name.c_str() : "", render_pass_name(candidate.pass).c_str());
          }
          continue;
        }
        if (candidate.visited == kUnvisited) {
          visit(j);
        }
      }
    }
  }

  void visit(std::size_t index) {
    RenderPassInstance& instance = collected[index];
    if (instance.visited != kUnvisited) {
      return;
    }
    if (instance.request) {
      instance.visited = kInProgress;
      visit_dependencies(instance.request->dependencies);
      instance.visited = kVisited;
      result.push_back(instance);
      return;
    }
    if (!instance.function) {
      return;  // neither: skipped, not marked
    }
    instance.visited = kInProgress;
    const std::vector<RenderPassDependency>& dependencies = instance.function->dependencies;
    visit_dependencies(dependencies);
    instance.visited = kVisited;
    if (dependencies.empty()) {
      result.push_back(instance);
      return;
    }
    // Each match lowers the count, and the function goes right behind the entry that brings it to
    // 0. With A, B, C placed and dependencies on A and B, it falls 2, 1, 0 and the result is A, B,
    // function, C.
    std::ptrdiff_t remaining = static_cast<std::ptrdiff_t>(dependencies.size());
    for (std::size_t e = 0; e < result.size(); ++e) {
      for (const RenderPassDependency& d : dependencies) {
        if (satisfies(result[e], d)) --remaining;
      }
      if (remaining == 0) {
        result.insert(result.begin() + static_cast<std::ptrdiff_t>(e) + 1, instance);
        return;
      }
    }
    // A dependency queued no instance of the named pass this frame (a node that
    // queues no scene pass at all): the function runs right behind
    // the last entry its dependencies' owners placed (placing theirs first), or in
    // request order when they have none; it is never dropped.
    for (std::size_t j = 0; j < collected.size(); ++j) {
      // Instances in progress, this one included, are passed over, so the recursion cannot come
      // back to them.
      if (collected[j].visited != kUnvisited) continue;
      for (const RenderPassDependency& d : dependencies) {
        if (d.component && owner_of(collected[j]) == d.component) {
          visit(j);
          break;
        }
      }
    }
    // One past the last entry of a dependency's owner; 0 means none was found.
    std::size_t behind = 0;
    for (std::size_t e = 0; e < result.size(); ++e) {
      for (const RenderPassDependency& d : dependencies) {
        if (owner_of(result[e]) == d.component && d.component) behind = e + 1;
      }
    }
    if (behind == 0) {
      result.push_back(instance);
    } else {
      result.insert(result.begin() + static_cast<std::ptrdiff_t>(behind), instance);
    }
  }
};

}  // namespace

// Changes the visited marks in collected and fills ordered with copies. The two must be different
// vectors, as ordered is cleared first. Instances with neither request nor function are left out,
// so the result can be shorter.
void render_passes_order(std::vector<RenderPassInstance>& collected, std::vector<RenderPassInstance>* ordered) {
  ordered->clear();
  ordered->reserve(collected.size());
  Orderer orderer{collected, *ordered};
  for (std::size_t i = 0; i < collected.size(); ++i) {
    orderer.visit(i);
  }
}
