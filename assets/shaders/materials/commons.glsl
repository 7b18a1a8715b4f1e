// Declarations that user programs written against the engine's templates include:
// the 528-byte per-draw transform record and the vertex index under its
// template name. Matrices are row-major with column vectors (M * v).
#ifndef MATERIALS_COMMONS_GLSL
#define MATERIALS_COMMONS_GLSL

struct EntityTransformParams {
  mat4 mModel;
  mat4 mView;
  mat4 mNormal;
  mat4 mModelView;  // byte offset 192
  mat4 mModelViewInverseTranspose;
  mat4 mProjection;  // byte offset 320
  mat4 mReserved;
  mat4 mCameraWorld;
  vec3 vCameraPosition;  // byte offset 512
  float _padding;
};

// Vertex stages only (a macro: other stages never expand it).
#define SYS_VertexIndex uint(gl_VertexIndex)

#endif
