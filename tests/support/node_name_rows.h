// Node names a user can type that must not change how the node's GLSL text
// compiles: each row is compared with the plain name of the first row (same
// compile, same pixels, same line numbers in the messages).
#pragma once

#include <string>
#include <vector>

namespace testenv {

struct NodeNameRow {
  const char* label;
  std::string name;
};

inline std::vector<NodeNameRow> node_name_rows() {
  return {
      {"a plain name", "Glow"},
      {"a quote", "Glow \"A\""},
      {"backslashes, one at the end", "C:\\glow\\"},
      {"a line break", "Glow\nsecond line"},
      {"a comment's end", "Glow */ x"},
      {"a folder-like name", "lib/glow"},
      {"5,000 characters", std::string(5000, 'g')},
      {"non-ASCII", "Gl\xC3\xBChen \xE2\x9C\xA6 \xE5\x85\x89"},
  };
}

}  // namespace testenv
