/*
 * Finds what consumes an output, either directly or by walking on through other components, with
 * output_consumers as the look-up. The deep walk is depth first and keeps its own stack of frames,
 * so its depth costs heap memory rather than call stack. The renderer search runs that walk with a
 * fixed set of types and turns the hits into matrices, while the other queries look at direct
 * consumers alone. The set of reported cycles is shared by all walks in the process, so a later
 * walk that meets a known cycle stays silent.
 */
#include "engine/graph/downstream_walk.h"

#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"
#include "engine/graph/project.h"

namespace {

// The cycles already reported, each once: the walk's process state.
struct ReportedWalkCycles {
  HashSet<uint64_t> uuids;
};

HashSet<uint64_t>& reported_cycles() { return process_state<ReportedWalkCycles>().uuids; }

// Keyed by the uuid of the component met again, not by the connection: two different links back to
// the same component give one line.
void report_cycle(EngineComponent* from, EngineComponent* again) {
  if (!reported_cycles().insert(again->uuid).second) {
    return;
  }
  LOG_ERROR("Cycle in graph: component %d <%s> leads back to component %d <%s>, which is already on the walk; "
            "the connection is not followed",
            from ? from->id : 0, from ? from->name.c_str() : "", again->id, again->name.c_str());
}

bool type_in(const std::vector<int32_t>& types, int32_t type) {
  for (int32_t t : types) {
    if (t == type) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The order here has no effect on results: the list is only tested for membership, and hits come
// in walk order.
const std::vector<int32_t> kDownstreamRendererTypes = {50, 1, 19, 18, 20, 21};

std::vector<EngineComponent*> components_consuming_output(int32_t type_index, int32_t output_id) {
  std::vector<EngineComponent*> found;
  for (const OutputConsumer& entry : output_consumers(output_id)) {
    EngineComponent* component = entry.component;
    // Comparing with the last hit is enough because a component's listings follow each other: A,
    // A, B gives A, B.
    if ((type_index != kNodeTypeAny && component->type_index != type_index) ||
        (!found.empty() && found.back() == component)) {
      continue;
    }
    found.push_back(component);
  }
  return found;
}

bool downstream_traverse(const std::vector<int32_t>& types, int32_t output_id, std::vector<EngineComponent*>* result) {
  if (!result) {
    LOG_ERROR("No result list for the downstream walk");
    return false;
  }
  // One frame per component being walked through: which of its outputs and which
  // listing of that output come next (a consumer's listings of one output follow
  // each other and are taken together), with that output's listings from the
  // consumer index, asked once per output. The first frame stands for the start
  // output alone (component null).
  struct Frame {
    EngineComponent* component;
    size_t output;
    size_t consumer;
    std::vector<OutputConsumer> listings;
    bool listed = false;  // `listings` are those of the output at `output`
  };
  HashSet<EngineComponent*> on_walk;
  // The start output's owner counts as on the walk although it gets no frame, so a path that
  // returns to it ends there instead of going round again.
  EngineComponent* start_owner = component_find_by_pin(output_id);
  if (start_owner) {
    on_walk.insert(start_owner);
  }
  std::vector<Frame> stack;
  stack.push_back(Frame{nullptr, 0, 0, {}});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    int32_t current_output = 0;
    if (frame.component) {
      if (frame.output >= frame.component->outputs.size()) {
        // Only the current path is held in `on_walk`. With B and C both feeding D, D is walked
        // once through each, and a renderer behind D is appended twice.
        on_walk.erase(frame.component);
        stack.pop_back();
        continue;
      }
      current_output = frame.component->outputs[frame.output]->id;
    } else {
      // The start frame has one output, so a count above 0 means its listings are used up.
      if (frame.output > 0) {
        stack.pop_back();
        continue;
      }
      current_output = output_id;
    }
    if (!frame.listed) {
      frame.listings = output_consumers(current_output);
      frame.listed = true;
    }
    const std::vector<OutputConsumer>& listings = frame.listings;
    if (frame.consumer >= listings.size()) {
      ++frame.output;
      frame.consumer = 0;
      frame.listed = false;
      continue;
    }
    EngineComponent* consumer = listings[frame.consumer].component;
    size_t connections = 0;
    // Moves past the consumer's whole run before anything is pushed, so that this frame resumes at
    // the next component.
    while (frame.consumer < listings.size() && listings[frame.consumer].component == consumer) {
      ++frame.consumer;
      ++connections;
    }
    // Tested before the cycle check: a start owner whose own type is wanted is appended when a
    // path returns to it, not reported.
    if (type_in(types, consumer->type_index)) {
      result->insert(result->end(), connections, consumer);
      continue;
    }
    if (on_walk.contains(consumer)) {
      report_cycle(frame.component ? frame.component : start_owner, consumer);
      continue;
    }
    on_walk.insert(consumer);
    stack.push_back(Frame{consumer, 0, 0, {}});  // invalidates `frame`
  }
  return !result->empty();
}

std::vector<Matrix> downstream_renderers_find(int32_t output_id,
                                              const std::function<const Matrix*(EngineComponent*)>& local_matrix_of) {
  std::vector<Matrix> transforms;
  std::vector<EngineComponent*> renderers;
  downstream_traverse(kDownstreamRendererTypes, output_id, &renderers);
  // Calling an empty std::function would throw, so without a look-up the result is empty.
  if (!local_matrix_of) {
    return transforms;
  }
  for (EngineComponent* renderer : renderers) {
    // Renderers without a matrix are skipped, so positions in the result need not match those in
    // `renderers`.
    if (const Matrix* local = local_matrix_of(renderer)) {
      transforms.push_back(*local);
    }
  }
  return transforms;
}

bool consumer_accepts_instance_modifier(int32_t output_id) {
  for (EngineComponent* consumer : components_consuming_output(kNodeTypeAny, output_id)) {
    for (const InputPin* pin : consumer->inputs) {
      for (int32_t type : pin->accepted_types) {
        if (type == ResourceType::InstanceModifier) {
          return true;
        }
      }
    }
  }
  return false;
}

