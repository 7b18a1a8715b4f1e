/*
 * Returns a view into the caller's characters, which must outlive it.
 */
#include "system/label_name.h"

LabelName label_name(std::string_view name) {
  const std::size_t kept = text_cut_point(name, kLabelNameBytes);
  return {name.substr(0, kept), kept < name.size()};
}
