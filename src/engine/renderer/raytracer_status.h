// The raytracer node's status line ("entities:%d materials:%d"): the scene player
// rewrites it at the start of every sequence with the partition's surface count
// and the frame's draw count. The node holds it as a RaytracerStatus, through which
// the scene player reaches it without knowing the node's class.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

class EngineComponent;

class RaytracerStatus {
 public:
  virtual ~RaytracerStatus() = default;
  std::string status;
};

// Writes the counts into the component's status line; nothing for null or a
// component without one.
void raytracer_status_update(EngineComponent* raytracer, uint32_t entities, int32_t materials);
