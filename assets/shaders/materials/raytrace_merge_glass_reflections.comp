// The legacy path's merge: the raytraced reflections and the glass reflections,
// each weighted by its alpha, into "raytrace_composite".
#version 450

layout(local_size_x = 8, local_size_y = 8) in;

layout(rgba16f) uniform writeonly image2D imTarget;
layout(rgba16f) uniform readonly image2D imRaytrace;
layout(rgba16f) uniform readonly image2D imRaytraceGlassReflection;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(imTarget);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  vec4 reflection = imageLoad(imRaytrace, p);
  vec4 glass = imageLoad(imRaytraceGlassReflection, p);
  vec3 colour = reflection.rgb * reflection.a + glass.rgb * glass.a;
  imageStore(imTarget, p, vec4(colour, max(reflection.a, glass.a)));
}
