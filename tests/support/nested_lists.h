// JSON text of lists nested deep, for the tests of project files whose readers
// keep such content as read: the writers put every structured element of a list
// on a line of its own, indented by the lists it lies in, so the text is written
// at about `depth` / 3 times its size.
#pragma once

#include <cstddef>
#include <string>

namespace testenv {

// `depth` lists, one in another, around `count` empty lists.
inline std::string nested_empty_lists(int depth, int count) {
  std::string text(static_cast<std::size_t>(depth), '[');
  text.reserve(text.size() + 3 * static_cast<std::size_t>(count) + static_cast<std::size_t>(depth));
  for (int i = 0; i < count; ++i) text += i == 0 ? "[]" : ",[]";
  text.append(static_cast<std::size_t>(depth), ']');
  return text;
}

}  // namespace testenv
