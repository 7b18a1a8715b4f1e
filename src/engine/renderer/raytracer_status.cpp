/*
 * Formats the counts into a component's status line, reaching it by a cross-cast, since
 * EngineComponent itself is not a RaytracerStatus.
 */
#include "engine/renderer/raytracer_status.h"

#include <cstdio>

#include "engine/graph/component.h"

void raytracer_status_update(EngineComponent* raytracer, uint32_t entities, int32_t materials) {
  auto* holder = dynamic_cast<RaytracerStatus*>(raytracer);
  if (!holder) return;
  char text[64];
  std::snprintf(text, sizeof(text), "entities:%d materials:%d", static_cast<int32_t>(entities), materials);
  holder->status = text;
}
