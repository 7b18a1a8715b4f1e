// The second layer of every section of the production: the post chain on its
// output buffer, and the value nodes, generated textures, raymarched shapes and
// the audio-input texture that some sections add to the scene the section's
// build function made. Kept apart from the scene builders so that each section's
// look can be tuned without touching its staging.
#pragma once

#include <cstdint>
#include <string_view>

class EngineComponent;

namespace production {

// What the finishing steps need of a section already built.
struct SectionNodes {
  int32_t start = 0;  // first timeline frame of the section
  int32_t end = 0;    // last timeline frame
  EngineComponent* output = nullptr;  // the output buffer the post chain hangs on
  EngineComponent* group = nullptr;   // the scene group every drawn node hangs under
};

// Adds the post chain and the section's extra nodes to the current project,
// which the build function of `project` filled. Throws BuildError when a node,
// parameter or pin it needs is missing.
void finish_section(std::string_view project, const SectionNodes& section);

}  // namespace production
