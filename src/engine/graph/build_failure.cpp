/*
 * Keeps a node's last build failure in the component as a text, a status and a shown flag, and
 * answers the two getters from them. Because the flag is separate from the text, an edit can hide
 * a failure and an undo can bring it back without another build. Every function accepts a null
 * component.
 */
#include "engine/graph/build_failure.h"

#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"

void component_build_failed(EngineComponent* component, int32_t status, const std::string& text) {
  if (!component) return;
  component->build_failure = text;
  component->build_failure_status = status;
  component->build_failure_shown = true;
  component_status_notify(component, status, text);
}

void component_build_succeeded(EngineComponent* component) {
  if (!component) return;
  component->build_failure.clear();
  component->build_failure_status = 0;
  component->build_failure_shown = false;
  component_status_notify(component, 0, std::string());
}

void component_chain_built(EngineComponent* component, int32_t status, const std::string& failure) {
  if (!component) return;
  if (!failure.empty()) {
    component_build_failed(component, status, failure);
  } else if (!component->build_failure.empty()) {
    // The test above reads the kept text and not the shown flag, so a failure hidden by an edit is
    // cleared here as well.
    component_build_succeeded(component);
  }
}

void component_build_text_changed(EngineComponent* component) {
  if (component) component->build_failure_shown = false;
}

void component_build_text_back(EngineComponent* component) {
  if (component) component->build_failure_shown = !component->build_failure.empty();
}

std::string_view component_build_failure(const EngineComponent* component) {
  if (!component || !component->build_failure_shown) return {};
  return component->build_failure;
}

int32_t component_build_failure_status(const EngineComponent* component) {
  return component && component->build_failure_shown ? component->build_failure_status : 0;
}
