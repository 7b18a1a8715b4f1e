/*
 * Appending joins the characters and ORs the origin flags, so a project's mark survives later
 * appends; printing shows both.
 */
#include "engine/shaders/shader_text.h"

#include <ostream>

ShaderText& ShaderText::operator+=(const ShaderText& more) {
  text_ += more.text_;
  from_project_ = from_project_ || more.from_project_;
  return *this;
}

std::ostream& operator<<(std::ostream& out, const ShaderText& text) {
  out << '"' << text.text() << '"';
  if (text.from_project()) out << " (project)";
  return out;
}
