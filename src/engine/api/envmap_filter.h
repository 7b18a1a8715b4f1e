// Prefiltering of environment cube maps on the GPU: each mip of a cube is blurred
// from the one above it for a rougher reflection (the CPU conversions of environment
// images are envmap_convert.h).
//
// Main thread only.
#pragma once

struct Texture;

// Prefilters the mips of a cube texture from its mip 0 with the compute program
// "shaders/blurcube.comp" (roughness of mip e = e x roughness_step): one dispatch of
// 8 x 8 groups per face and mip, none for mips under 8 texels. A cube with one mip
// logs "Cubemap didn't have mips assigned to it" and nothing is filtered. Anything
// but a cube texture with an image is refused (logged).
void txtFilterCubemap(Texture* cube, float roughness_step);

// Test hook: forgets the filter programs, the rest of the process state kept (a
// test that restarts the device in its middle).
void envmap_filter_test_clear();
