/*
 * Works out the frame that a gizmo-placed factor node hands to its shader and moves the packed
 * record to the GPU. A node queues its request first; when the callback runs, the node looks up
 * the renderers downstream, expresses its frame relative to one of them where that applies, packs
 * the record and uploads the bytes. The helpers keep no state of their own: the caller's flag is
 * what limits the repair warning to one.
 */
#include "fx/modifiers/factor_gizmo.h"

#include <cmath>

#include "engine/api/grd_buffer.h"
#include "engine/graph/downstream_walk.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/renderer/scene_hierarchy.h"
#include "system/log.h"

namespace {

struct Column {
  // Doubles keep the squares in length() from overflowing: 1e30 squared does not fit a float but
  // is an ordinary double.
  double v[3];
  double length() const { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
};

// Matrices are row-major with the translation in entries 3, 7 and 11, so column 1 is entries 1, 5
// and 9.
Column column(const Matrix& m, int j) { return {{m.m[j], m.m[4 + j], m.m[8 + j]}}; }

void set_column(Matrix& m, int j, const Column& c) {
  for (int row = 0; row < 3; ++row) m.m[4 * row + j] = static_cast<float>(c.v[row]);
}

bool healthy(const Column& c) {
  const double l = c.length();
  return std::isfinite(l) && l >= kFactorFrameMinScale;
}

bool finite(const Matrix& m) {
  for (float f : m.m) {
    if (!std::isfinite(f)) return false;
  }
  return true;
}

}  // namespace

Matrix factor_frame_inverse(const Matrix& frame, const std::string& who, bool* warned) {
  Matrix fixed = frame;
  bool repaired = false;
  // Repairs go back into fixed, so later columns build on earlier ones. With all three zero, the
  // first two become (1e-6, 0, 0) and (0, 1e-6, 0), and their cross product then sets the third to
  // (0, 0, 1e-6).
  for (int j = 0; j < 3; ++j) {
    if (healthy(column(fixed, j))) continue;
    repaired = true;
    // The other two columns in right-handed order; their cross product keeps the
    // frame's orientation where it still has one.
    const Column a = column(fixed, (j + 1) % 3);
    const Column b = column(fixed, (j + 2) % 3);
    Column c{{a.v[1] * b.v[2] - a.v[2] * b.v[1], a.v[2] * b.v[0] - a.v[0] * b.v[2], a.v[0] * b.v[1] - a.v[1] * b.v[0]}};
    const double l = c.length();
    // Parallel neighbours have a zero cross product and so give no direction; the matrix axis is
    // used then.
    if (!healthy(a) || !healthy(b) || !(l > 0.0) || !std::isfinite(l)) {
      c = Column{{0.0, 0.0, 0.0}};
      c.v[j] = kFactorFrameMinScale;
    } else {
      for (double& v : c.v) v = v / l * kFactorFrameMinScale;
    }
    set_column(fixed, j, c);
  }
  for (int i : {3, 7, 11}) {
    if (!std::isfinite(fixed.m[i])) {
      fixed.m[i] = 0.0f;
      repaired = true;
    }
  }
  Matrix inverse;
  matrix_inverse_affine(fixed, inverse);
  // Columns of sufficient length can still be parallel, which the loop does not test for, so the
  // result is checked too.
  if (!finite(inverse)) {
    matrix_identity(inverse);
    repaired = true;
  }
  if (repaired && warned && !*warned) {
    *warned = true;
    LOG_WARN(
        "Snippet node <%s>: its frame has a zero (or not finite) scale; the params use the smallest safe scale "
        "(%g) instead",
        who.c_str(), static_cast<double>(kFactorFrameMinScale));
  }
  return inverse;
}

std::vector<Matrix> factor_downstream_renderers(const SnippetNode& node) {
  if (!node.output) return {};
  return downstream_renderers_find(node.output->id, [](EngineComponent* c) -> const Matrix* {
    const SceneHierarchyNode* placed = scene_hierarchy_find(c);
    return placed ? &placed->world : nullptr;
  });
}

bool factor_node_parented(const SnippetNode& node) { return component_scene_parent(&node) != nullptr; }

Matrix factor_world_or_renderer_frame(const SnippetNode& node, const Matrix& model, bool* warned) {
  if (!node.output || !consumer_accepts_instance_modifier(node.output->id)) return model;
  const std::vector<Matrix> renderers = factor_downstream_renderers(node);
  // With no renderer or several there is no single object space to convert to. With one, a model
  // at x = 5 and a renderer at x = 2 (no rotation or scale) give a frame at x = 3.
  if (renderers.size() != 1) return model;
  const Matrix renderer_inverse = factor_frame_inverse(renderers[0], node.record.name, warned);
  Matrix out;
  matrix_multiply(model, out, renderer_inverse);  // M first, then the renderer's inverse
  return out;
}

void factor_upload(SnippetNode* node, std::span<const uint8_t> bytes) {
  if (bytes.empty() || !node->params_buffer || node->params_buffer->id == 0) return;
  gpu_buffer_write(node->params_buffer, 0, bytes.size(), bytes.data());
  node->params_buffer->dirty = 0;
}

void factor_queue_request(SnippetNode* node, RenderPassRequestList* requests, const Matrix& transform,
                          RenderCallback callback) {
  RenderPassRequest request;
  render_pass_request_init(&request, std::move(callback), node, transform);
  render_pass_request_add(requests, request);
  node->ConfigurationLoaded();
}
