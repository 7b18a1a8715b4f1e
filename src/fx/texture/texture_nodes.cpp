#include "fx/texture/texture_nodes.h"

#include <array>

#include "fx/texture/texgen4pointrampfx.h"
#include "fx/texture/texgencustomfx.h"
#include "fx/texture/texgenfromdepthfx.h"
#include "fx/texture/texgenfromnormalfx.h"
#include "fx/texture/texgenloopbackfx.h"
#include "fx/texture/texgenmaskfromdepthfx.h"
#include "fx/texture/texgenmaskfromtagsfx.h"

std::span<const NodeClassEntry> texture_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"TextureGeneratorCustom", "texgencustomfx", texgencustom_factory},
      NodeClassEntry{"TextureGeneratorLoopback", "texgenloopbackfx", texgenloopback_factory},
      NodeClassEntry{"TextureGenerator4PointRamp", "texgen4pointrampfx", texgen4pointramp_factory},
      NodeClassEntry{"TextureGeneratorMaskFromDepth", "texgenmaskfromdepthfx", texgenmaskfromdepth_factory},
      NodeClassEntry{"TextureGeneratorMaskFromTags", "texgenmaskfromtagsfx", texgenmaskfromtags_factory},
      NodeClassEntry{"TextureGeneratorFromNormal", "texgenfromnormalfx", texgenfromnormal_factory},
      NodeClassEntry{"TextureGeneratorFromDepth", "texgenfromdepthfx", texgenfromdepth_factory},
  };
  return kClasses;
}

void register_texture_nodes() { node_types_register(texture_node_classes()); }
