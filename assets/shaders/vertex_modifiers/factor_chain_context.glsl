// What the modifier-factor snippets read besides `modifier_factor`,
// `cs_transforms` and `vtx_input`, for compute programs that run a factor chain
// over elements that are not vertices of a drawn geometry (particle slots,
// instances). The material vertex stage declares the same names for its
// vertices, so every factor include compiles unchanged in either place.
//  - modifier_instance_index: the element's index; the program sets it for each
//    element before the chain runs (0 until then).
//  - modifier_vertex_index: ~0u, no geometry vertex.
//  - geometry_info: a geometry without vertices or attributes, so "From Color"
//    reads white (alpha 1) and "From Custom" reads 0. The attribute buffers those
//    includes declare ("VTXAlbedo", "VTXCustom0", "VTXCustom1") are bound to an
//    empty stand-in by the program's owner and never read past their first word.
#ifndef FACTOR_CHAIN_CONTEXT_GLSL
#define FACTOR_CHAIN_CONTEXT_GLSL

int modifier_instance_index = 0;
uint modifier_vertex_index = 0xFFFFFFFFu;

// The words of the geometry record the factor includes read.
struct FactorChainGeometryInfo {
  uint vertex_count;
  uint surface_count;
  uint attribute_mask;
  uint card_count;
  uvec4 slots[8];
};

const FactorChainGeometryInfo geometry_info =
    FactorChainGeometryInfo(0u, 0u, 0u, 0u, uvec4[8](uvec4(0u), uvec4(0u), uvec4(0u), uvec4(0u), uvec4(0u), uvec4(0u),
                                                      uvec4(0u), uvec4(0u)));

#endif
