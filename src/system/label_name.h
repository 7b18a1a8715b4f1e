// How a name goes into a label the program makes per pass or per frame, in
// every mode: a profiler scope, a debug marker, a raytraced surface's name, the
// work of a node a wait may name. Such a label is made, hashed and stored
// every frame, so it takes at most kLabelNameBytes of the name's start, cut on
// a character boundary and followed by "..." when cut: a label costs the same
// however long the name is. The name itself stays whole; labels only tell a
// person reading a profile, a capture or a message which node it was.
//
//   ProfileScope scope(fmt::format("{0}:{1}:Render", class_name, label_name(name)));
#pragma once

#include <fmt/format.h>

#include "system/strings.h"

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kLabelNameBytes = 96;

struct LabelName {
  std::string_view start;  // the name, or its start when cut
  bool cut = false;
};
LabelName label_name(std::string_view name);

// Writes the start, then "..." when the name was cut.
template <>
struct fmt::formatter<LabelName> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const LabelName& name, FormatContext& ctx) const -> decltype(ctx.out()) {
    auto out = fmt::formatter<std::string_view>::format(name.start, ctx);
    if (name.cut) out = fmt::format_to(out, "...");
    return out;
  }
};
