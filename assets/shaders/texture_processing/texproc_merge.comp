// Texture processor "Merge": combines two sources into the output, one invocation
// per output pixel (8 x 8 groups, rounded up; invocations outside the image
// return).
//   sourceN = sample of sSourceN at the pixel's centre times "SourceN Image Scale"
//             (repeat addressing), times "SourceN Factor", plus "SourceN Base"
//   source 2 is the output's own previous texel when use_output_as_source2 is set
//   operation 0 "Replace": source 1; 1 "Add": source 1 + source 2;
//             2 "Multiply": source 1 x source 2; anything else: source 1
// OUTPUT_FORMAT is the output's storage format ("rgba8", "r16f", ...).
#version 450

#include <shaders/texture_processing/texture_resource_params.glsl>

layout(local_size_x = 8, local_size_y = 8) in;

struct TextureProcessParams {
	int width;
	int height;
	float width_inv;
	float height_inv;
	int operation;
	int use_output_as_source2;
	float source1_factor;
	float source2_factor;
	float source1_base;
	float source2_base;
	vec2 reserved;
	vec2 source1_scale;
	vec2 source2_scale;
	TextureResourceParams source1_params;
	TextureResourceParams source2_params;
};

layout(std140, row_major) uniform TextureProcessParamsBuffer {
	TextureProcessParams params;
};

uniform sampler2D sSource1;
uniform sampler2D sSource2;
layout(OUTPUT_FORMAT) uniform image2D imDest;

void main() {
	ivec2 p = ivec2(gl_GlobalInvocationID.xy);
	if (p.x >= params.width || p.y >= params.height) {
		return;
	}
	vec2 uv = (vec2(p) + 0.5) * vec2(params.width_inv, params.height_inv);
	vec4 s1 = textureLod(sSource1, texture_resource_uv(params.source1_params, uv * params.source1_scale), 0.0);
	s1 = s1 * params.source1_factor + params.source1_base;
	vec4 s2;
	if (params.use_output_as_source2 != 0) {
		s2 = imageLoad(imDest, p);
	} else {
		s2 = textureLod(sSource2, texture_resource_uv(params.source2_params, uv * params.source2_scale), 0.0);
	}
	s2 = s2 * params.source2_factor + params.source2_base;
	vec4 result = s1;
	if (params.operation == 1) {
		result = s1 + s2;
	} else if (params.operation == 2) {
		result = s1 * s2;
	}
	imageStore(imDest, p, result);
}
