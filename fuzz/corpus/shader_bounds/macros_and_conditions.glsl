#version 460
layout(local_size_x = 8) in;
#define SQUARE(v) ((v) * (v))
#define CAT(a, b) a##b
#define LEVEL 3
#if (LEVEL << 2) + 1 == 13 && !defined(NOT_DEFINED) || 0x80000000 < 0 ? 1 : -1
#define PICK CAT(SQ, UARE)
#elif defined LEVEL
#define PICK(v) v
#else
#undef LEVEL
#endif
struct Inner { vec4 a; vec4 b; };
struct Outer { Inner first; Inner second[4]; };
layout(std430) buffer Results { Outer outer; float value; } results;
void main() {
  /* a comment */ results.value = PICK(results.outer.first.a.x); // another
  results.value += \
    1.0;
}
