// Picking: the draw index stored in the G-buffer at one pixel (the alpha channel of
// the material-tags target), written into the query's result. One invocation.
#version 450

layout(local_size_x = 1, local_size_y = 1) in;

layout(std430) buffer FetchMaterialParamsBuffer {
  ivec2 position;
  int result;
  int unused;
} query;

layout(rgba32ui) uniform readonly uimage2D imMetalnessRoughnessMaterialTags;

void main() {
  ivec2 size = imageSize(imMetalnessRoughnessMaterialTags);
  if (query.position.x < 0 || query.position.y < 0 || query.position.x >= size.x || query.position.y >= size.y) {
    return;
  }
  query.result = int(imageLoad(imMetalnessRoughnessMaterialTags, query.position).w);
}
