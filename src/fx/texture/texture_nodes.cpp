#include "fx/texture/texture_nodes.h"

#include <array>

#include "fx/texture/postaberrationfx.h"
#include "fx/texture/postdepthoffieldfx.h"
#include "fx/texture/postdisplacefx.h"
#include "fx/texture/postglowfx.h"
#include "fx/texture/postsimpleimage2dfx.h"
#include "fx/texture/posttonemapfx.h"

std::span<const NodeClassEntry> texture_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"PostTonemap", "posttonemapfx", posttonemap_factory},
      NodeClassEntry{"PostAberration", "postaberrationfx", postaberration_factory},
      NodeClassEntry{"PostDisplace", "postdisplacefx", postdisplace_factory},
      NodeClassEntry{"PostGlow", "postglowfx", postglow_factory},
      NodeClassEntry{"PostSimpleImage2D", "postsimpleimage2dfx", postsimpleimage2d_factory},
      NodeClassEntry{"PostDepthOfField", "postdepthoffieldfx", postdepthoffield_factory},
  };
  return kClasses;
}

void register_texture_nodes() { node_types_register(texture_node_classes()); }
