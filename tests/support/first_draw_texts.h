// Short shader texts that the compiler passes in seconds but that a driver which
// compiles a stage at its first draw or dispatch (the software driver does)
// takes minutes and gigabytes over: a long chain of dependent sines in a
// fragment stage, and many barriers in a compute stage. Both are written with
// defines that repeat the one before ten times.
#pragma once

#include <string>

namespace testenv {

// `head`, then a main that runs `thousands` x 1000 dependent sines from
// vTexcoord0.x into outColor (`head` declares both).
inline std::string chained_sines(const std::string& head, int thousands) {
  std::string text = head +
                     "#define S s = sin(s * 1.01 + 0.5);\n#define S10 S S S S S S S S S S\n"
                     "#define S100 S10 S10 S10 S10 S10 S10 S10 S10 S10 S10\n"
                     "#define S1000 S100 S100 S100 S100 S100 S100 S100 S100 S100 S100\n"
                     "void main() { float s = vTexcoord0.x;";
  for (int i = 0; i < thousands; ++i) text += " S1000";
  return text + " outColor = vec4(s); }\n";
}

// `head` (a compute stage's version, workgroup and "imDest", a storage image),
// then a main that passes `hundreds` x 100 pairs of barriers and writes imDest
// at the invocation's position.
inline std::string barrier_pairs(const std::string& head, int hundreds) {
  std::string text = head +
                     "#define B barrier(); barrier();\n#define B10 B B B B B B B B B B\n"
                     "#define B100 B10 B10 B10 B10 B10 B10 B10 B10 B10 B10\nvoid main() {";
  for (int i = 0; i < hundreds; ++i) text += " B100";
  return text + " imageStore(imDest, ivec2(gl_GlobalInvocationID.xy), vec4(1.0)); }\n";
}

}  // namespace testenv
