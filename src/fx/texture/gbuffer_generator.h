// What the four G-buffer texture generators share: one compute shader per class
// (loaded by the class's first node and shared by all its nodes; its files are
// watched, so editing one rebuilds it), run every frame over the output texture
// with 8 x 8 groups (counts rounded up; the shaders test the bounds), reading
// the G-buffer of the frame its request list carries and the class's source:
//  - LayerDepth: the depth target of the layer named by a resource parameter,
//    drawn with the layer's camera (the identity camera for a layer without
//    one); no layer or no depth target: the frame is skipped;
//  - PackedNormals: the r32ui texture named by a resource parameter, else the
//    G-buffer's normal attribute;
//  - FrameTags: the G-buffer's tags against the mask of a tag name.
// The parameter block is the output size (W, H, 1/W, 1/H) followed by the
// class's fields, in a zero-filled block of the class's size.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/node_record.h"
#include "fx/texture/texgen_node.h"

struct Program;
struct DeferredContext;

enum class GBufferSource : uint8_t { LayerDepth, PackedNormals, FrameTags };

struct GBufferClass {
  TexGenClass node;
  const char* shader = "";      // "shaders/post/....comp"
  RecordLayout layout{};        // the block ("...ParamsBuffer") and its members
  uint32_t block_bytes = 0;
  std::span<const RecordField> block{};  // the fields after the size header
  GBufferSource source = GBufferSource::LayerDepth;
  int32_t source_param = 0;     // the parameter naming the source (or the tag)
  bool restore_barrier = true;  // an image barrier on the output after the dispatch
};

class GBufferGenerator : public TexGenNode {
 public:
  GBufferGenerator(const GBufferClass& cls, const std::string& node_name);
  void Generate(const DeferredFrame* frame, Timestep timestep) override;

  const GBufferClass& gcls;
  bool reported_packed_type = false;  // a "Packed Normals" texture of another type was reported
};

// The class's program, loaded on the first call (null only when the build
// failed to make any program object).
Program* gbuffer_class_program(const GBufferClass& cls);

// The parameter block as the next dispatch binds it.
std::vector<uint8_t> gbuffer_params_block(const GBufferGenerator& node);

// The mask of a tag name in the frame's tag table: 1 << (index mod 32); a name
// the table does not hold counts as index 0.
uint32_t texgen_tag_mask(std::string_view tag);
