#include "engine/graph/downstream_walk.h"

#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"
#include "engine/graph/project.h"

namespace {

struct Consumer {
  EngineComponent* component = nullptr;
  int32_t connections = 0;  // how many of its connections come from the output
};

using ConsumerIndex = HashMap<int32_t, std::vector<Consumer>>;

// Output id -> its consumers in list order, each once with its connection count.
ConsumerIndex build_consumer_index() {
  ConsumerIndex index;
  ComponentList* list = current_components();
  if (!list) {
    return index;
  }
  for (EngineComponent* component : *list) {
    if (!component) {
      continue;
    }
    for (const InputPin* pin : component->inputs) {
      if (!pin) {
        continue;
      }
      for (int32_t id : pin->connections) {
        std::vector<Consumer>& consumers = index[id];
        if (consumers.empty() || consumers.back().component != component) {
          consumers.push_back({component, 0});
        }
        ++consumers.back().connections;
      }
    }
  }
  return index;
}

const std::vector<Consumer>& consumers_of(const ConsumerIndex& index, int32_t output_id) {
  static const std::vector<Consumer> kNone;
  auto it = index.find(output_id);
  return it == index.end() ? kNone : it->second;
}

// The cycles already reported, each once: the walk's process state.
struct ReportedWalkCycles {
  HashSet<uint64_t> uuids;
};

HashSet<uint64_t>& reported_cycles() { return process_state<ReportedWalkCycles>().uuids; }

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

const std::vector<int32_t> kDownstreamRendererTypes = {50, 1, 19, 18, 20, 21};

std::vector<EngineComponent*> components_consuming_output(int32_t type_index, int32_t output_id) {
  std::vector<EngineComponent*> found;
  ComponentList* list = current_components();
  if (!list) {
    return found;
  }
  for (EngineComponent* component : *list) {
    if (!component || (type_index != kNodeTypeAny && component->type_index != type_index)) {
      continue;
    }
    bool consumes = false;
    for (const InputPin* pin : component->inputs) {
      for (int32_t id : pin->connections) {
        consumes = consumes || id == output_id;
      }
    }
    if (consumes) {
      found.push_back(component);
    }
  }
  return found;
}

bool downstream_traverse(const std::vector<int32_t>& types, int32_t output_id, std::vector<EngineComponent*>* result) {
  if (!result) {
    LOG_ERROR("No result list for the downstream walk");
    return false;
  }
  const ConsumerIndex index = build_consumer_index();

  // One frame per component being walked through: which of its outputs and which
  // consumer of that output come next. The first frame stands for the start
  // output alone (component null).
  struct Frame {
    EngineComponent* component;
    size_t output;
    size_t consumer;
  };
  HashSet<EngineComponent*> on_walk;
  EngineComponent* start_owner = component_find_by_pin(output_id);
  if (start_owner) {
    on_walk.insert(start_owner);
  }
  std::vector<Frame> stack{{nullptr, 0, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    int32_t current_output = 0;
    if (frame.component) {
      if (frame.output >= frame.component->outputs.size()) {
        on_walk.erase(frame.component);
        stack.pop_back();
        continue;
      }
      current_output = frame.component->outputs[frame.output]->id;
    } else {
      if (frame.output > 0) {
        stack.pop_back();
        continue;
      }
      current_output = output_id;
    }
    const std::vector<Consumer>& consumers = consumers_of(index, current_output);
    if (frame.consumer >= consumers.size()) {
      ++frame.output;
      frame.consumer = 0;
      continue;
    }
    const Consumer consumer = consumers[frame.consumer++];
    if (type_in(types, consumer.component->type_index)) {
      for (int32_t i = 0; i < consumer.connections; ++i) {
        result->push_back(consumer.component);
      }
      continue;
    }
    if (on_walk.contains(consumer.component)) {
      report_cycle(frame.component ? frame.component : start_owner, consumer.component);
      continue;
    }
    on_walk.insert(consumer.component);
    stack.push_back({consumer.component, 0, 0});  // invalidates `frame`
  }
  return !result->empty();
}

std::vector<Matrix> downstream_renderers_find(int32_t output_id,
                                              const std::function<const Matrix*(EngineComponent*)>& local_matrix_of) {
  std::vector<Matrix> transforms;
  std::vector<EngineComponent*> renderers;
  downstream_traverse(kDownstreamRendererTypes, output_id, &renderers);
  if (!local_matrix_of) {
    return transforms;
  }
  for (EngineComponent* renderer : renderers) {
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

