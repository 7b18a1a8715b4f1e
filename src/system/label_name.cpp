#include "system/label_name.h"

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t text_cut_point(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t at = max_bytes;
  // Back to the lead byte of the sequence the limit falls in (at most three
  // steps in valid UTF-8; a run of stray continuation bytes is cut anywhere).
  for (int step = 0; step < 4 && at > 0 && continuation(text[at]); ++step) --at;
  if (continuation(text[at])) at = max_bytes;
  return at;
}

LabelName label_name(std::string_view name) {
  const std::size_t kept = text_cut_point(name, kLabelNameBytes);
  return {name.substr(0, kept), kept < name.size()};
}
