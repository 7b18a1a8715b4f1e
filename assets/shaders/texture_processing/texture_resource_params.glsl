// The 16-byte group a texture processor's parameter block holds per source
// texture: its orientation flag (1 when its rows are stored top row first), two
// zero words and 1.0.
#ifndef TEXTURE_PROCESSING_TEXTURE_RESOURCE_PARAMS_GLSL
#define TEXTURE_PROCESSING_TEXTURE_RESOURCE_PARAMS_GLSL

struct TextureResourceParams {
	int orientation;
	int reserved0;
	int reserved1;
	float one;
};

// The coordinate that samples a source upright whatever its row order.
vec2 texture_resource_uv(TextureResourceParams params, vec2 uv) {
	return params.orientation != 0 ? vec2(uv.x, 1.0 - uv.y) : uv;
}

#endif
