// Helpers of the post-effect fragment stages (drawn by the full-screen quad of
// "shaders/basic_composite.vsh" into a target of `size` pixels).

// The target position in 0..1, row 0 at the top of the picture.
vec2 post_uv(vec2 inv_size) { return gl_FragCoord.xy * inv_size; }

// Whether the G-buffer pixel under the target position carries the tag bit
// (the material tags in the blue channel of "txtDeferredMetalnessRoughnessMaterialTags").
bool post_pixel_tagged(usampler2D tags, vec2 uv, int tag_bit) {
  ivec2 size = textureSize(tags, 0);
  ivec2 p = clamp(ivec2(uv * vec2(size)), ivec2(0), size - 1);
  return (texelFetch(tags, p, 0).b & uint(tag_bit)) != 0u;
}
