// The create-attribute node ("GeometryCreateAttribute"): its source's mesh with
// vertex attributes added (normals, albedo, two UV sets, two custom channels),
// generated on the GPU every frame into a GPU-allocated output whose storage the
// node's own pass reserves.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "fx/geometry/geometry_processor.h"

// The rows of the parameter table, in saved order.
namespace GeometryCreateAttributeParam {
enum : int32_t {
  Export = 0,
  CreateNormal,
  CreateAlbedo,
  CreateUV0,
  CreateUV1,
  CreateCustom0,
  CreateCustom1,
  CopyPresent,
  Object,
  Geometry
};
}

class geometrycreateattributefx final : public GeometryProcessor {
 public:
  static constexpr const char* kTypeKey = "GeometryCreateAttribute";
  explicit geometrycreateattributefx(const std::string& node_name);
  void render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep timestep) override;
};

// "GeometryCreateAttributeParamsBuffer" (16 bytes): the create mask, the copy flag,
// then the surface the dispatch handles and the surface count.
struct GeometryCreateAttributeParams {
  uint32_t create_mask;
  uint32_t copy_present;
  uint32_t surface_index;
  uint32_t surface_count;
};
static_assert(sizeof(GeometryCreateAttributeParams) == 16);

// The record of the node's switches for surface i of `surfaces`.
GeometryCreateAttributeParams geometry_create_attribute_params(const geometrycreateattributefx* node,
                                                               uint32_t surfaces, uint32_t surface_index);

inline constexpr const char* kCreateAttributeShader = "shaders/geometry/geometry_create_attribute.comp";
Program* geometry_create_attribute_program();
