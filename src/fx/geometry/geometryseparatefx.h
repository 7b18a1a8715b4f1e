// The separate node ("GeometrySeparate"): its source's mesh as loose triangles,
// every face labelled with its distance, in faces across shared edges, from a set
// of seed faces. The labels are computed on the CPU when the source or the
// separation changes (never per frame) and written to all three vertices of a face
// as the integer attribute "VTXTweenIdx" (the custom-0 slot), with a colour made
// from the distance in "VTXAlbedo".
//
// Besides the object on "obj", the node publishes three snippets that read the
// labels in a consumer's vertex stage ("shaders/vertex_modifiers/
// face_unwrap_modifier.glsl"): a vertex modifier on "vm" that folds faces open
// wave by wave, and two modifier factors, the face distance on "mf1" and the
// face's unwrap progress on "mf2". Their params follow the "Unwrap Modifier"
// parameters in every frame the node is updated.
//
// Face code (one unsigned 32-bit word per face of the source's first surface):
// bits 2..31 the distance, bits 0..1 the edge (0 = (a, b), 1 = (b, c), 2 = (c, a)
// of the triangle (a, b, c)) through which the distance was reached. Seeds have
// code 2; the first face of each further unconnected piece p has code
// (p x separation) x 4.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/snippet_chain.h"
#include "fx/geometry/geometry_frame.h"
#include "system/mathlib.h"

struct GpuBuffer;
struct GeometryInformation;

inline constexpr const char* kSeparateClassName = "geometryseparatefx";
inline constexpr const char* kFaceUnwrapInclude = "shaders/vertex_modifiers/face_unwrap_modifier.glsl";
// The name of the label attribute and the built-in slot it sits in.
inline constexpr const char* kTweenIdxName = "VTXTweenIdx";

// Params records of the three snippets (little-endian, std140).
struct VertexModifierFaceUnwrapParams {
  float unwrap_factor;
  float face_stretching;
  float unwrap_spacing;
  uint32_t padding;  // zero
};
static_assert(sizeof(VertexModifierFaceUnwrapParams) == 16);
struct ModifierFactorFaceUnwrapFaceIdxParams {
  int32_t modifier_function;
};
static_assert(sizeof(ModifierFactorFaceUnwrapFaceIdxParams) == 4);
struct ModifierFactorFaceUnwrapFactorParams {
  int32_t modifier_function;
  float unwrap_factor;
  float unwrap_spacing;
};
static_assert(sizeof(ModifierFactorFaceUnwrapFactorParams) == 12);

// The snippets in output order: "vm", "mf1", "mf2".
enum SeparateSnippet : int32_t { kSeparateVm = 0, kSeparateMf1 = 1, kSeparateMf2 = 2, kSeparateSnippetCount = 3 };

// The rows of the parameter table, in saved order: the "Object" branch (Export,
// Object, Separation), the "Unwrap Modifier" branch, then the "Modifier Function"
// of the "mf1" branch and that of the "mf2" branch.
namespace GeometrySeparateParam {
enum : int32_t {
  Export = 0,
  Object,
  Separation,
  UnwrapFactor,
  FaceStretching,
  UnwrapSpacing,
  Mf1Function,
  Mf2Function
};
}

class geometryseparatefx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "GeometrySeparate";
  explicit geometryseparatefx(const std::string& node_name);
  ~geometryseparatefx() override;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  bool VariableResourceReplaced(Cvar* cvar, Resource* old_record, Resource* new_record) override;
  void OnInputChanged(int pin_id) override;
  void RepublishOutputs() override { geometry_output_republish(this, &output, kSeparateClassName); }
  bool SkipFrameUpdate() override { return !(param(GeometrySeparateParam::Export)->value[0] > 0.5f); }

  // Source look-up, SeparateMesh, the record on the "obj" pin.
  void recompute();
  // Fills and uploads the three params records, then attach_snippets.
  void publish_snippets();
  // Puts each params buffer and the templates into its snippet record.
  void attach_snippets();

  InputPin* obj_input = nullptr;
  std::array<GpuBuffer*, kSeparateSnippetCount> params_buffers{};
  std::array<ModifierResource, kSeparateSnippetCount> snippets;
  std::array<OutputPin*, kSeparateSnippetCount> snippet_outputs{};
  // The CPU-built output (record "{class}/{node}/Object" on "obj").
  GeometryNodeOutput output;
};

// The source object: the first object of the record on the first connection of
// "obj" (no fallback when connected), else of the object resource "Object" names.
Object* separate_source_object(geometryseparatefx* node);

// The face codes of the source's first surface, one per triangle (a first surface
// without triangles still gives face 0 its seed code, so the result has at least
// one entry). Seeds: face 0, and with "VTXAlbedo" every face whose brightest
// vertex colour is longer than 0.95. Unconnected pieces start at
// (piece x separation) x 4, kept modulo 2^32.
std::vector<uint32_t> separate_face_codes(GeometryInformation* source, int32_t separation);
// The code triangle k of any surface takes: the first surface's triangle k, 0 past
// the codes.
uint32_t separate_code_of(const std::vector<uint32_t>& codes, uint32_t k);
// The polynomial Turbo colour map of x clamped to [0, 1].
vec3 turbo_colormap(float x);
// The colour of a code: the fraction of distance x 0.0731 through turbo_colormap.
vec3 separate_code_colour(uint32_t code);
// The loose-triangle geometry of the source with the codes (3 vertices per triangle
// of every surface, the source's surface count, "VTXCoords", "VTXNormals" (flat),
// "VTXAlbedo", "VTXTweenIdx"), uploaded. Null (logged) when it cannot be made.
GeometryInformation* separate_geometry_build(GeometryInformation* source, const std::vector<uint32_t>& codes);

// The three records from the parameters (enum values truncated toward zero).
VertexModifierFaceUnwrapParams separate_vm_params(const geometryseparatefx* node);
ModifierFactorFaceUnwrapFaceIdxParams separate_mf1_params(const geometryseparatefx* node);
ModifierFactorFaceUnwrapFactorParams separate_mf2_params(const geometryseparatefx* node);
