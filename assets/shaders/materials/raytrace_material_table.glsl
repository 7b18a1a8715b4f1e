// The frame's per-draw material table ("MaterialPropertiesDataBuffer") as the
// raytracer's passes read it: a G-buffer pixel's draw index (alpha of the
// material-tags target) or a partition surface's draw record selects a record.
// Flags: 0x1 reflective, 0x20 transparency above 0, 0x2000 transparent.
#ifndef RAYTRACE_MATERIAL_TABLE_GLSL
#define RAYTRACE_MATERIAL_TABLE_GLSL

struct RtMaterialRecord {
  vec3 diffuse;
  float transparency;
  vec3 emissive;
  float roughness;
  vec3 triplanar_scale;
  float reserved;
  float normal_factor;
  float emissive_factor;
  float temporal_accumulation;
  float shadowmap_bias;
  float metalness;
  int albedo_texture;
  int emissive_texture;
  int normal_texture;
  int metalic_roughness_texture;
  uint flags;
  uint unused0;
  uint unused1;
};

layout(std140) uniform MaterialPropertiesDataBuffer { RtMaterialRecord records[512]; } rt_material_table;

RtMaterialRecord rt_material(uint draw_index) { return rt_material_table.records[min(draw_index, 511u)]; }

#define RT_MATERIAL_REFLECTIVE 0x1u
#define RT_MATERIAL_TRANSPARENT 0x20u

#endif
