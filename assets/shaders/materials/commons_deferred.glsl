// Declarations that user programs drawn as full-screen quads include (the
// templates of the custom post effects): the layout of
// "BasicDeferredParamsBuffer" as a struct, and which built-in vertex buffers the
// quad's draw binds. Matrices are row-major with column vectors (M * v).
#ifndef MATERIALS_COMMONS_DEFERRED_GLSL
#define MATERIALS_COMMONS_DEFERRED_GLSL

// 304 bytes, bound by every full-screen quad draw.
struct BasicDeferredParams {
  mat4 mCameraWorld;      // byte offset 0: the camera's world matrix (identity without camera)
  mat4 mModelview;        // 64: the quad's model matrix (moves it onto the projection plane)
  mat4 mCameraWorldCopy;  // 128: the camera's world matrix again
  mat4 mProjection;       // 192: maps the quad onto the whole target
  vec4 vFrustum;          // 256: 2t * A, 2t, t * A, t (t = tan(fov / 2), A = render aspect)
  vec4 vDepthRange;       // 272: near, far, 2 * near * far, far - near
  vec3 vCameraPosition;   // 288
  float fHasCamera;       // 300: 1 with a camera, else 0
};

// Bits of the built-in vertex buffers, in binding order.
#define GEOMETRY_ATTRIBUTE_COORDS 1u
#define GEOMETRY_ATTRIBUTE_ALBEDO 2u
#define GEOMETRY_ATTRIBUTE_UV0 4u
#define GEOMETRY_ATTRIBUTE_UV1 8u
#define GEOMETRY_ATTRIBUTE_CUSTOM0 16u
#define GEOMETRY_ATTRIBUTE_CUSTOM1 32u
#define GEOMETRY_ATTRIBUTE_NORMALS 64u

struct GeometryInformation {
  uint builtin_attribute_mask;  // GEOMETRY_ATTRIBUTE_* bits of the buffers the draw binds
};

// The quad of full-screen draws carries coordinates and one set of texture coordinates.
const GeometryInformation geometry_information =
    GeometryInformation(GEOMETRY_ATTRIBUTE_COORDS | GEOMETRY_ATTRIBUTE_UV0);

#endif
