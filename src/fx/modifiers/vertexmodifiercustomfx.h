// The custom vertex modifier ("VertexModifierCustom"): the user's GLSL statements
// ("program") are the call snippet consumers stitch into their chains; three user
// vectors reach them through a params block the node declares itself (no include
// file). The snippet text goes through the shader preprocessor like every
// other, so its includes resolve inside the "shaders/" folder only.
//
// An edit of "program" is published, and the consumers told, only after 50
// updates of the node without a further edit; until then the record keeps the
// previous program. A program that does not compile fails the consumer's
// rebuild, which keeps its last good program drawing and logs the errors.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace CustomParam {
enum : int32_t { Param0 = 0, Param1, Param2, Program };
}

// The 48 bytes of "{Name}Params".
inline constexpr uint32_t kCustomRecordBytes = 48;
// Updates between the last edit of "program" and its publication.
inline constexpr int32_t kCustomProgramDelay = 50;

const SnippetClass& vertexmodifiercustom_class();

class vertexmodifiercustomfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierCustom";
  explicit vertexmodifiercustomfx(const std::string& node_name)
      : SnippetNode(vertexmodifiercustom_class(), node_name) {}
  // Publishes the loaded program at once (no notification).
  void ConfigurationLoaded() override;
  // Packs and uploads the vectors; counts the publication delay down.
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // "program" (re)starts the delay.
  void OnCvarChanged(Cvar* cvar) override;

  int32_t rebuild_countdown = 0;
};
