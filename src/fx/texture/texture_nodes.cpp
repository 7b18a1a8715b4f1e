/*
 * Gathers the texture node classes into one constant table and hands that table to the shared
 * node-type registry. Each listed class brings its own header and is turned into an entry by the
 * same template, so the list is the only thing to edit when a class joins or leaves. Registration
 * reads the table through the accessor below, so both see the same set.
 */
#include "fx/texture/texture_nodes.h"

#include <array>

#include "engine/graph/node_class.h"
#include "fx/texture/postaberrationfx.h"
#include "fx/texture/postcustomexternalfx.h"
#include "fx/texture/postcustomfx.h"
#include "fx/texture/postdepthoffieldfx.h"
#include "fx/texture/postdisplacefx.h"
#include "fx/texture/postglowfx.h"
#include "fx/texture/postscreenshotfx.h"
#include "fx/texture/postsimpleimage2dfx.h"
#include "fx/texture/posttonemapfx.h"
#include "fx/texture/resourceimagebufferfx.h"
#include "fx/texture/resourcetexturefx.h"
#include "fx/texture/texgen4pointrampfx.h"
#include "fx/texture/texgencustomfx.h"
#include "fx/texture/texgenfromdepthfx.h"
#include "fx/texture/texgenfromnormalfx.h"
#include "fx/texture/texgenloopbackfx.h"
#include "fx/texture/texgenmaskfromdepthfx.h"
#include "fx/texture/texgenmaskfromtagsfx.h"
#include "fx/texture/texprocesscustomfx.h"
#include "fx/texture/texprocessmergefx.h"

// A class missing from this list still compiles, but register_texture_nodes does not pass it on.
std::span<const NodeClassEntry> texture_node_classes() {
  // One entry per class of the family, added with the class's own file.
  static constexpr std::array kClasses{
      node_class_entry<posttonemapfx>(),        node_class_entry<postaberrationfx>(),
      node_class_entry<postdisplacefx>(),       node_class_entry<postglowfx>(),
      node_class_entry<postsimpleimage2dfx>(),  node_class_entry<postdepthoffieldfx>(),
      node_class_entry<postcustomfx>(),         node_class_entry<postcustomexternalfx>(),
      node_class_entry<postscreenshotfx>(),
      node_class_entry<texgencustomfx>(),       node_class_entry<texgenloopbackfx>(),
      node_class_entry<texgen4pointrampfx>(),   node_class_entry<texgenmaskfromdepthfx>(),
      node_class_entry<texgenmaskfromtagsfx>(), node_class_entry<texgenfromnormalfx>(),
      node_class_entry<texgenfromdepthfx>(),
      node_class_entry<texprocesscustomfx>(),    node_class_entry<texprocessmergefx>(),
      node_class_entry<resourcetexturefx>(),     node_class_entry<resourceimagebufferfx>(),
  };
  // The span only points at the entries; the array is static, so the view stays valid after the
  // return.
  return kClasses;
}

// Passes the whole family in one call.
void register_texture_nodes() { node_types_register(texture_node_classes()); }
