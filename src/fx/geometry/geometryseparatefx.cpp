/*
 * Splits a mesh into loose triangles on the CPU and labels each with its distance from seed faces,
 * for shader snippets that unwrap it. recompute finds the source, has separate_face_codes flood
 * the first surface across shared edges, and has separate_geometry_build write the triangles with
 * the codes as an attribute and as colours. It runs on load and when the input, the object or the
 * separation changes. Apart from that, Process writes the three snippet parameter records to their
 * buffers each frame, so moving the unwrap factor does not rebuild the mesh.
 */
#include "fx/geometry/geometryseparatefx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "engine/api/grd_buffer.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "fx/modifiers/snippet_node.h"
#include "fx/modifiers/snippet_record.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/timer.h"

namespace {

// A code keeps the face distance in the bits above the lowest two and an edge number 0 to 2 in
// those two. The value 2 is therefore distance 0 with edge 2.
constexpr uint32_t kSeedCode = 2;
// Compared with the length of the colour vector, not with a channel: pure red has length 1 and
// makes a seed, while mid grey (0.5, 0.5, 0.5) has about 0.87 and does not.
constexpr float kSeedBrightness = 0.95f;

// Only record is run through fmt, with the class name and the node name. The two templates go into
// the snippet record unchanged, so their {Name} marks and plain braces must not be escaped for
// fmt.
struct SnippetText {
  const char* output;  // pin name
  const char* record;  // record and params-buffer name format
  int32_t kind;
  uint32_t record_bytes;
  const char* call_template;
  const char* params_template;
};

// The position in this table is also the index into snippets, params_buffers and snippet_outputs,
// and publish_snippets lists its records in the same order: vm, mf1, mf2.
const std::array<SnippetText, kSeparateSnippetCount> kSnippetTexts{{
    {"vm", "{0}/VM/{1}", kSnippetKindVertexModifier, sizeof(VertexModifierFaceUnwrapParams),
     "\n\n{\n\tvertex_modifier_face_unwrap_apply({Name}_params, modifier_factor, vtx_input);\n}\n\n",
     "\n\n#include <shaders/vertex_modifiers/face_unwrap_modifier.glsl>\n\nlayout (std140, row_major) uniform "
     "{Name}\n{\n\tVertexModifierFaceUnwrapParams {Name}_params;\n};\n\n"},
    {"mf1", "{0}/MF1/{1}", kSnippetKindModifierFactor, sizeof(ModifierFactorFaceUnwrapFaceIdxParams),
     "\n\n{\n\tmodifier_factor_face_unwrap_face_idx({Name}_params, modifier_factor);\n}\n\n",
     "\n\n#include <shaders/vertex_modifiers/face_unwrap_modifier.glsl>\n\nlayout (std140, row_major) uniform "
     "{Name}\n{\n\tModifierFactorFaceUnwrapFaceIdxParams {Name}_params;\n};\n\n"},
    {"mf2", "{0}/MF2/{1}", kSnippetKindModifierFactor, sizeof(ModifierFactorFaceUnwrapFactorParams),
     "\n\n{\n\tmodifier_factor_face_unwrap_factor({Name}_params, modifier_factor);\n}\n\n",
     "\n\n#include <shaders/vertex_modifiers/face_unwrap_modifier.glsl>\n\nlayout (std140, row_major) uniform "
     "{Name}\n{\n\tModifierFactorFaceUnwrapFactorParams {Name}_params;\n};\n\n"},
}};

// A stored value truncated toward zero; 0 for values that are not finite, the
// nearest end for values outside the int32 range.
int32_t truncate_int(float value) {
  // Converting a NaN or an infinity to an integer is undefined, so these leave before the cast.
  if (!std::isfinite(value)) return 0;
  // Done in double because a float cannot hold 2147483647 exactly, which would blur the comparison
  // with the upper end. 2.9 becomes 2, -2.9 becomes -2 and 3e9 becomes 2147483647.
  const double t = std::trunc(static_cast<double>(value));
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

// The smaller vertex goes into the high half, so both directions of an edge give one key: (7, 3)
// and (3, 7) both become 3 * 2^32 + 7. Two faces that run along their common edge in opposite
// directions thus meet in the edge table.
uint64_t edge_key(uint32_t u, uint32_t v) {
  return (uint64_t{std::min(u, v)} << 32) | uint64_t{std::max(u, v)};
}

using Triangle = std::array<uint32_t, 3>;

Triangle triangle_of(Surface* surface, uint32_t t) {
  const uint32_t* i = surface_triangle(surface, t);
  // Without index data the result is a degenerate triangle on vertex 0, so callers keep one entry
  // per triangle and need no null check.
  return i ? Triangle{i[0], i[1], i[2]} : Triangle{0, 0, 0};
}

// Largest length of the three vertex colours of a triangle (vertices the
// geometry does not have count as black).
float brightest_colour(GeometryInformation* g, const Triangle& t) {
  float best = 0.0f;
  for (uint32_t v : t) {
    if (v >= g->vertex_count) continue;
    const auto* c = reinterpret_cast<const float*>(geometry_attribute_data(g, VertexSlot::Albedo, v));
    if (!c) continue;
    best = std::max(best, std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]));
  }
  return best;
}

// Returns null for a missing record, another resource type or an empty object list, so the caller
// may take front() of a non-null result.
const ObjectResource* geometry_separate_object_record(const Resource* record) {
  if (!record || record->type != ResourceType::Object) return nullptr;
  const auto* objects = static_cast<const ObjectResource*>(record);
  return objects->objects.empty() ? nullptr : objects;
}

// At the end of the frame: a consumer that names the object by its resource name
// is not told of a refresh and may still reach the old one in this frame.
void release_output(GeometryInformation* geometry, Object* object) { object_destroy_after_frame(object, geometry); }

// The parameters in saved order, in four branches.
const NodeParam kGeometrySeparateParams[] = {
    {.name = "Export", .type = ParamType::Bool, .branch = "Object"},
    {.name = "Object", .type = ParamType::Resource, .resource_type = ResourceType::Object, .branch = "Object"},
    {.name = "Mesh Piece Separation (%%)", .type = ParamType::Int, .branch = "Object"},
    {.name = "Unwrap Factor",
     .type = ParamType::Float,
     .def = {0.5f},
     .min = 0.0f,
     .max = 100.0f,
     .keyable = true,
     .branch = "Unwrap Modifier"},
    {.name = "Face Stretching",
     .type = ParamType::Float,
     .def = {1.0f},
     .min = 0.0f,
     .max = 5.0f,
     .branch = "Unwrap Modifier"},
    {.name = "Unwrap Spacing",
     .type = ParamType::Float,
     .def = {1.0f},
     .min = 0.0f,
     .max = 2.0f,
     .branch = "Unwrap Modifier"},
    {.name = "Modifier Function",
     .type = ParamType::Enum,
     .def = {1.0f},
     .items = kModifierFunctionItems,
     .branch = "FaceIdx Modifier Factor (mf1)"},
    {.name = "Modifier Function",
     .type = ParamType::Enum,
     .def = {1.0f},
     .items = kModifierFunctionItems,
     .branch = "Unwrap Factor Modifier Factor (mf2)"},
};
// Rows are addressed by enum value. The last two rows carry the same label and differ only in
// their branch, so a lookup by label could not tell them apart.
static_assert(std::size(kGeometrySeparateParams) == GeometrySeparateParam::Mf2Function + 1);

}  // namespace

// ---------------------------------------------------------------------------------
// Face distances

std::vector<uint32_t> separate_face_codes(GeometryInformation* source, int32_t separation) {
  // The result has one code per triangle of the first surface. Labelling is a breadth-first walk
  // over shared edges that starts from face 0 and the bright faces; when it gets stuck, a new
  // piece is opened at an offset distance. Without a usable source the list holds just the seed
  // code.
  if (!source || source->surfaces.empty() || !source->surfaces[0]) return {kSeedCode};
  Surface* first = source->surfaces[0];
  // Triangles without CPU indices (a GPU-allocated surface) cannot be analysed.
  const uint32_t n = first->index_buffer && first->index_buffer->shadow
                         ? std::min(first->triangle_count, first->capacity)
                         : 0u;
  // At least one entry even for zero triangles, so that codes[0] below exists.
  std::vector<uint32_t> codes(std::max<uint32_t>(n, 1), 0u);
  std::vector<uint8_t> coded(codes.size(), 0);
  codes[0] = kSeedCode;
  coded[0] = 1;

  std::vector<Triangle> triangles(n);
  for (uint32_t f = 0; f < n; ++f) triangles[f] = triangle_of(first, f);

  // Edge table: the faces of each edge in face order (lookups only; nothing
  // iterates the map, so the result never depends on its order).
  HashMap<uint64_t, std::vector<uint32_t>> edges;
  // Only a size hint: a closed mesh has three edges for every two triangles, so two per face
  // leaves room.
  edges.reserve(std::size_t{n} * 2);
  for (uint32_t f = 0; f < n; ++f) {
    for (uint32_t j = 0; j < 3; ++j) {
      std::vector<uint32_t>& faces = edges[edge_key(triangles[f][j], triangles[f][(j + 1) % 3])];
      // A triangle that repeats a vertex, such as (5, 5, 7), yields the edge 5-7 twice. Faces are
      // visited in ascending order, so comparing with the last entry is enough to list each face
      // once.
      if (faces.empty() || faces.back() != f) faces.push_back(f);
    }
  }
  // The lookup needs no check for a missing key, because the loop above entered all three edges of
  // every face. An edge may list more than two faces, and the walk follows all of them.
  auto faces_of_edge = [&](uint32_t f, uint32_t j) -> const std::vector<uint32_t>& {
    return edges.find(edge_key(triangles[f][j], triangles[f][(j + 1) % 3]))->second;
  };

  // With no triangles the seed entry of face 0 is all there is (nothing below
  // reads the frontier then).
  std::vector<uint32_t> frontier = {0};
  if (geometry_has_attribute(source, VertexSlot::Albedo)) {
    // Starts at 1 since face 0 is already a seed, whatever its colour.
    for (uint32_t f = 1; f < n; ++f) {
      if (brightest_colour(source, triangles[f]) > kSeedBrightness) {
        codes[f] = kSeedCode;
        coded[f] = 1;
        frontier.push_back(f);
      }
    }
  }
  // Counts the faces that have a code and drives the loop below, so it must grow by exactly the
  // number newly labelled. With no triangles it is 1 while n is 0, and the loop does not run.
  uint32_t assigned = static_cast<uint32_t>(frontier.size());
  uint32_t first_unassigned = 0;  // no face below it is without a code
  uint32_t piece = 0;

  std::vector<uint32_t> next;
  // Marks faces already queued for the coming wave. A face that touches two frontier faces would
  // otherwise be queued twice and counted twice in assigned.
  std::vector<uint8_t> in_next(n, 0);
  {
    ScopedTimer timer("Compute face distance from seeds");
    // Each round either labels the unlabelled neighbours of the frontier or opens one new piece,
    // so assigned rises every time and the loop ends. In a strip of three faces seeded at face 0,
    // the first round gives face 1 distance 1 and the second gives face 2 distance 2.
    while (assigned < n) {
      next.clear();
      for (uint32_t f : frontier) {
        for (uint32_t j = 0; j < 3; ++j) {
          for (uint32_t g : faces_of_edge(f, j)) {
            if (!coded[g] && !in_next[g]) {
              in_next[g] = 1;
              next.push_back(g);
            }
          }
        }
      }
      if (!next.empty()) {
        // Every face of the wave is labelled from the earlier waves only.
        std::vector<uint32_t> wave_codes(next.size());
        for (std::size_t i = 0; i < next.size(); ++i) {
          const uint32_t g = next[i];
          // Larger than any stored distance, which has at most 30 bits. A queued face shares an
          // edge with a labelled one, so this start value is always replaced before it is used.
          uint32_t best = (1u << 31) - 1u;
          uint32_t best_edge = 0;
          for (uint32_t j = 0; j < 3; ++j) {
            for (uint32_t h : faces_of_edge(g, j)) {
              // The strict comparison keeps the lowest edge number when several neighbours are
              // equally near. The face itself is in its own edge lists too, but it has no code yet
              // and is passed over.
              if (coded[h] && (codes[h] >> 2) < best) {
                best = codes[h] >> 2;
                best_edge = j;
              }
            }
          }
          // One step beyond the nearest neighbour, with the edge leading to it in the low bits. A
          // neighbour at distance 3 across edge 1 gives (3 + 1) * 4 + 1 = 17.
          wave_codes[i] = ((best + 1u) * 4u) | best_edge;
        }
        for (std::size_t i = 0; i < next.size(); ++i) {
          codes[next[i]] = wave_codes[i];
          coded[next[i]] = 1;
          in_next[next[i]] = 0;
        }
        assigned += static_cast<uint32_t>(next.size());
        frontier.insert(frontier.end(), next.begin(), next.end());
        // Faces whose neighbours all have codes cannot extend the walk any more. Dropping them
        // keeps the next round from scanning the whole labelled area again.
        std::erase_if(frontier, [&](uint32_t f) {
          for (uint32_t j = 0; j < 3; ++j) {
            for (uint32_t h : faces_of_edge(f, j)) {
              if (!coded[h]) return false;
            }
          }
          return true;
        });
      } else {
        // The rest is not connected to any labelled face: a further piece starts at
        // its first unlabelled face. Unsigned arithmetic wraps like the 32-bit
        // product it stands for.
        ++piece;
        while (first_unassigned < n && coded[first_unassigned]) ++first_unassigned;
        const uint32_t s = first_unassigned;
        // The separation acts as a number of distance steps per piece. With separation 10 the
        // first further piece starts at code 1 * 10 * 4 = 40, which is distance 10 with edge 0,
        // its neighbours get distance 11, and the next piece starts at 80.
        codes[s] = (piece * static_cast<uint32_t>(separation)) * 4u;
        coded[s] = 1;
        ++assigned;
        frontier.push_back(s);
      }
    }
  }
  return codes;
}

// A triangle index past the end of the list reads as code 0, that is distance 0 with edge 0.
uint32_t separate_code_of(const std::vector<uint32_t>& codes, uint32_t k) { return k < codes.size() ? codes[k] : 0u; }

// Evaluates one fifth-degree polynomial per channel. The input is clamped to 0..1 because the
// polynomials run away quickly outside that range; the results are not clamped.
vec3 turbo_colormap(float x) {
  x = std::clamp(x, 0.0f, 1.0f);
  const float x2 = x * x;
  const float x3 = x2 * x;
  const float x4 = x3 * x;
  const float x5 = x4 * x;
  auto channel = [&](const float (&c)[6]) { return c[0] + c[1] * x + c[2] * x2 + c[3] * x3 + c[4] * x4 + c[5] * x5; };
  static const float kRed[6] = {0.13572139f, 4.6153927f, -42.660324f, 132.13109f, -152.9424f, 59.28638f};
  static const float kGreen[6] = {0.09140261f, 2.1941884f, 4.8429666f, -14.185034f, 4.2772985f, 2.829566f};
  static const float kBlue[6] = {0.1066733f, 12.641946f, -60.582047f, 110.36277f, -89.90311f, 27.34825f};
  return {channel(kRed), channel(kGreen), channel(kBlue)};
}

vec3 separate_code_colour(uint32_t code) {
  // The shift drops the edge bits, so faces at equal distance share a colour. Only the fraction is
  // kept, so the colours repeat about every 13.7 steps: distance 10 maps to 0.731 and distance 14,
  // at 1.0234, to 0.0234.
  float x = static_cast<float>(code >> 2) * 0.0731f;
  x = x - std::floor(x);
  return turbo_colormap(x);
}

GeometryInformation* separate_geometry_build(GeometryInformation* source, const std::vector<uint32_t>& codes) {
  if (!source) return nullptr;
  // Summed in 64 bits so that the limit check below sees the true total. Null surfaces count as
  // empty.
  uint64_t triangles = 0;
  for (const Surface* s : source->surfaces) triangles += s ? s->triangle_count : 0u;
  // The vertex count is passed on as int32_t and each triangle takes three vertices, so 715827882
  // triangles are the most that fit. Beyond that the caller gets null and no geometry has been
  // created.
  if (triangles * 3 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    LOG_ERROR("Separate: %llu triangles give more loose vertices than a geometry holds",
              static_cast<unsigned long long>(triangles));
    return nullptr;
  }
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Normals),
                               vertex_attribute_builtin(VertexSlot::Albedo)};
  GeometryInformation* g = geometry_create(static_cast<int32_t>(triangles * 3), 1, 1024,
                                           static_cast<uint32_t>(source->surfaces.size()), layout);
  if (!g) return nullptr;
  // Carries each face's code to the shaders as an integer vertex attribute. It is looked up by
  // name afterwards; if it could not be added, the index is negative and the code writes below are
  // skipped.
  geometry_add_attribute(g, VertexAttribute{VertexSlot::Custom0, VertexElementType::Int, 1, kTweenIdxName});
  const int32_t tween = geometry_attribute_index(g, kTweenIdxName);
  GpuBuffer* tween_buffer = tween >= 0 ? g->buffers[static_cast<std::size_t>(tween)] : nullptr;

  // Runs on across the surfaces, because they share one set of vertex buffers. If the first
  // surface has two triangles it uses vertices 0 to 5, and the second surface starts with 6, 7, 8.
  uint32_t v = 0;
  for (std::size_t si = 0; si < source->surfaces.size() && si < g->surfaces.size(); ++si) {
    Surface* from = source->surfaces[si];
    Surface* to = g->surfaces[si];
    const uint32_t count = from ? from->triangle_count : 0u;
    surface_resize(to, count);
    // The capacity is tested as well, so a surface that did not reach the requested size is filled
    // only as far as it goes.
    for (uint32_t k = 0; k < count && k < to->capacity; ++k) {
      const Triangle t = triangle_of(from, k);
      // Consecutive vertices that no other triangle uses. This lets each face move alone and carry
      // its own code and colour on all three corners.
      if (uint32_t* out = surface_triangle(to, k)) {
        out[0] = v;
        out[1] = v + 1;
        out[2] = v + 2;
      }
      const uint32_t code = separate_code_of(codes, k);
      const vec3 colour = separate_code_colour(code);
      for (uint32_t c = 0; c < 3; ++c, ++v) {
        auto* p = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Coords, v));
        // A triangle naming a vertex the source lacks gets the origin there.
        const auto* q = t[c] < source->vertex_count && !source->gpu_allocated
                            ? reinterpret_cast<const float*>(geometry_attribute_data(source, VertexSlot::Coords, t[c]))
                            : nullptr;
        if (p) {
          p[0] = q ? q[0] : 0.0f;
          p[1] = q ? q[1] : 0.0f;
          p[2] = q ? q[2] : 0.0f;
        }
        if (auto* a = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Albedo, v))) {
          a[0] = colour.x;
          a[1] = colour.y;
          a[2] = colour.z;
        }
        // The offset is computed in 64 bits so that a high vertex number cannot wrap past the size
        // check. The code's 32 bits are copied unchanged into the integer attribute.
        if (tween_buffer && tween_buffer->shadow && uint64_t{v} * 4 + 4 <= tween_buffer->size) {
          std::memcpy(tween_buffer->shadow + uint64_t{v} * 4, &code, 4);
        }
      }
    }
    if (to->index_buffer) to->index_buffer->dirty = 1;
  }
  // Needs the positions and indices written above, and has to come before the upload so that the
  // new normals are sent too.
  geometry_rebuild_normals(g);
  // The loops above wrote straight into the CPU copies; the marks tell geometry_upload_dirty to
  // send these buffers.
  for (GpuBuffer* b : g->buffers) {
    if (b) b->dirty = 1;
  }
  geometry_upload_dirty(g);
  return g;
}

// ---------------------------------------------------------------------------------
// Params

VertexModifierFaceUnwrapParams separate_vm_params(const geometryseparatefx* node) {
  // The values must follow the field order of the struct, whose bytes publish_snippets copies as
  // they stand.
  return {node->param(GeometrySeparateParam::UnwrapFactor)->value[0],
          node->param(GeometrySeparateParam::FaceStretching)->value[0],
          node->param(GeometrySeparateParam::UnwrapSpacing)->value[0], 0u};
}

ModifierFactorFaceUnwrapFaceIdxParams separate_mf1_params(const geometryseparatefx* node) {
  return {record_enum(*node->param(GeometrySeparateParam::Mf1Function))};
}

ModifierFactorFaceUnwrapFactorParams separate_mf2_params(const geometryseparatefx* node) {
  // Unwrap factor and spacing come from the same parameters as in separate_vm_params, so the
  // vertex modifier and this factor work with equal values.
  return {record_enum(*node->param(GeometrySeparateParam::Mf2Function)),
          node->param(GeometrySeparateParam::UnwrapFactor)->value[0],
          node->param(GeometrySeparateParam::UnwrapSpacing)->value[0]};
}

// ---------------------------------------------------------------------------------
// The node

geometryseparatefx::geometryseparatefx(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kGeometrySeparateParams);

  obj_input = component_add_input(this, "obj", {ResourceType::Object}, 0);
  for (int32_t i = 0; i < kSeparateSnippetCount; ++i) {
    const SnippetText& text = kSnippetTexts[static_cast<std::size_t>(i)];
    const std::string record_name = fmt::format(fmt::runtime(text.record), kSeparateClassName, node_name);
    // std140 rounds a block holding a struct up to 16 bytes: a smaller buffer
    // would be bound short of what the shader reads.
    params_buffers[static_cast<std::size_t>(i)] =
        gpu_buffer_create_shadowed(record_name, snippet_record_alloc_size(text.record_bytes));
    // Only logged: the node goes on without the buffer, and publish_snippets tests for it before
    // each write.
    if (!params_buffers[static_cast<std::size_t>(i)] || params_buffers[static_cast<std::size_t>(i)]->id == 0) {
      LOG_ERROR("Separate <%s>: no params buffer <%s>", node_name.c_str(), record_name.c_str());
    }
    ModifierResource& record = snippets[static_cast<std::size_t>(i)];
    record.type = text.kind;
    record.name = record_name;
    record.call_template = text.call_template;
    record.params_template = text.params_template;
    // Attached from the start: a consumer that stitches the chain before the first
    // update still names and binds the snippet.
    record.params_buffer = params_buffers[static_cast<std::size_t>(i)];
  }
  OutputPin* obj_output = EngineComponentAddPin(this, "obj", ResourceType::Object);
  geometry_output_init(&output, obj_output, kSeparateClassName, node_name);
  for (int32_t i = 0; i < kSeparateSnippetCount; ++i) {
    const SnippetText& text = kSnippetTexts[static_cast<std::size_t>(i)];
    OutputPin* pin = EngineComponentAddPin(this, text.output, text.kind);
    snippet_outputs[static_cast<std::size_t>(i)] = pin;
    // The pin points at the array member inside this node, so the records must stay in place as
    // long as the pin refers to them.
    if (pin) pin->record = &snippets[static_cast<std::size_t>(i)];
  }
}

geometryseparatefx::~geometryseparatefx() {
  geometry_output_release(&output);
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    // The snippet records are members and are destroyed before the base class, so no pin may keep
    // pointing at them. A pin that has since been given another record is left alone.
    if (snippet_outputs[i] && snippet_outputs[i]->record == &snippets[i]) snippet_outputs[i]->record = nullptr;
    gpu_buffer_release(params_buffers[i]);
  }
}

Object* separate_source_object(geometryseparatefx* node) {
  if (!node) return nullptr;
  // A connected input takes precedence over the Object parameter, even when the connection yields
  // no object. The parameter's name is looked up only when nothing is connected.
  if (node->obj_input && !node->obj_input->connections.empty()) return GetSourceGeometry(node);
  const std::string& object_name = node->param(GeometrySeparateParam::Object)->text;
  if (object_name.empty()) return nullptr;
  const ObjectResource* record = geometry_separate_object_record(get_by_name_type(object_name, ResourceType::Object));
  return record ? record->objects.front() : nullptr;
}

// Rebuilds the output from scratch. The old geometry and object are set aside first and released
// only after the consumers have been notified, so nobody is left with a destroyed object while the
// new one is made. When the source is missing or cannot be separated, the output ends up empty.
void geometryseparatefx::recompute() {
  if (output.pin) output.pin->record = &output.record;
  GeometryInformation* previous_geometry = output.geometry;
  Object* previous_object = output.object;
  output.geometry = nullptr;
  output.object = nullptr;
  output.record.objects.clear();

  const Object* source_object = separate_source_object(this);
  GeometryInformation* source = source_object ? source_object->geometry : nullptr;
  // Such a mesh has no CPU indices or vertices to walk, so it is treated like a missing source.
  if (source && source->gpu_allocated) {
    LOG_WARN("Separate <%s>: the source's mesh lives on the GPU only; nothing to separate", name.c_str());
    source = nullptr;
  }
  if (source) {
    // An imported model keeps its mesh on the device only: its CPU copies are read
    // back for the separation and freed after it.
    const GeometryHostRead copies(source);
    const std::vector<uint32_t> codes =
        separate_face_codes(source, truncate_int(param(GeometrySeparateParam::Separation)->value[0]));
    // Null when the triangle limit is exceeded or the geometry cannot be created; no object is
    // published then.
    output.geometry = separate_geometry_build(source, codes);
    if (output.geometry) {
      output.object = object_create(output.geometry);
      output.record.objects.push_back(output.object);
    }
  }
  if (output.geometry && param(GeometrySeparateParam::Export)->value[0] > 0.5f) {
    // An entry already registered under this name is kept, so a repeated rebuild does not insert
    // the record twice.
    if (!registry_find(current_registry(), output.record.name)) registry_insert(output.record.name, &output.record);
  } else {
    // Reached when export is off and also when there is no geometry, so the registry does not go
    // on offering an empty record.
    registry_remove_resource(&output.record);
  }
  // Sent for an empty result as well, since consumers must let go of the old object before it is
  // released.
  if (output.pin) notify_output_consumers(output.pin->id);
  // The consumers hold the new object (or none) now.
  release_output(previous_geometry, previous_object);
}

void geometryseparatefx::publish_snippets() {
  const VertexModifierFaceUnwrapParams vm = separate_vm_params(this);
  const ModifierFactorFaceUnwrapFaceIdxParams mf1 = separate_mf1_params(this);
  const ModifierFactorFaceUnwrapFactorParams mf2 = separate_mf2_params(this);
  // Same order as kSnippetTexts, because the loop below pairs records and buffers by index.
  const std::array<std::pair<const void*, std::size_t>, kSeparateSnippetCount> records{
      {{&vm, sizeof(vm)}, {&mf1, sizeof(mf1)}, {&mf2, sizeof(mf2)}}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    GpuBuffer* buffer = params_buffers[i];
    if (buffer && buffer->shadow && buffer->id != 0 && buffer->size >= records[i].second) {
      // The buffer may be larger than the record, as its size was rounded up for std140. Clearing
      // it first leaves zeros in the tail instead of old bytes.
      std::memset(buffer->shadow, 0, buffer->size);
      std::memcpy(buffer->shadow, records[i].first, records[i].second);
      gpu_buffer_write(buffer, 0, buffer->size, buffer->shadow);
      // The whole buffer has just been written, so nothing is left for a later upload.
      buffer->dirty = 0;
    }
  }
  attach_snippets();
}

// Points each record back at this node's buffer and the static templates, undoing whatever may
// have replaced them. It leaves the type and name from the constructor alone and can be called any
// number of times.
void geometryseparatefx::attach_snippets() {
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    snippets[i].params_buffer = params_buffers[i];
    snippets[i].call_template = kSnippetTexts[i].call_template;
    snippets[i].params_template = kSnippetTexts[i].params_template;
  }
}

void geometryseparatefx::ConfigurationLoaded() {
  // Done before recompute, which notifies consumers; the snippet records are complete by then.
  attach_snippets();
  recompute();
}

// Writes the parameter records every frame without comparing them to the last ones, which is how
// keyed values of the unwrap factor reach the shaders.
void geometryseparatefx::Process(RenderPassRequestList*, Timestep) { publish_snippets(); }

void geometryseparatefx::OnCvarChanged(Cvar* cvar) {
  // The unwrap and factor parameters reach the GPU through Process alone.
  if (cvar == param(GeometrySeparateParam::Object) || cvar == param(GeometrySeparateParam::Separation)) recompute();
}

bool geometryseparatefx::VariableResourceReplaced(Cvar* cvar, Resource*, Resource*) {
  // Neither resource argument is used: recompute looks the object up again by name and so picks up
  // whatever is registered now.
  if (cvar == param(GeometrySeparateParam::Object)) recompute();
  return true;
}

// Covers disconnecting too: with no connection left, the rebuild falls back to the object named by
// the parameter.
void geometryseparatefx::OnInputChanged(int) { recompute(); }
