#include "fx/geometry/geometry_nodes.h"

#include <array>

#include "fx/geometry/geometryanimationbakerfx.h"
#include "fx/geometry/geometrycopydeformfx.h"
#include "fx/geometry/geometrycreateattributefx.h"
#include "fx/geometry/geometrymirrorfx.h"
#include "fx/geometry/geometryrebuildnormalsfx.h"
#include "fx/geometry/geometryseparatefx.h"
#include "fx/geometry/geometrysubdividefx.h"
#include "fx/geometry/geometrytracebouncesfx.h"
#include "fx/geometry/primitivefx.h"

std::span<const NodeClassEntry> geometry_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"Primitive", "primitivefx", primitive_factory},
      NodeClassEntry{"GeometryMirror", "geometrymirrorfx", geometrymirror_factory},
      NodeClassEntry{"GeometryRebuildNormals", "geometryrebuildnormalsfx", geometryrebuildnormals_factory},
      NodeClassEntry{"GeometryCreateAttribute", "geometrycreateattributefx", geometrycreateattribute_factory},
      NodeClassEntry{"GeometryCopyDeform", "geometrycopydeformfx", geometrycopydeform_factory},
      NodeClassEntry{"GeometrySubdivide", "geometrysubdividefx", geometrysubdivide_factory},
      NodeClassEntry{"GeometryAnimationBaker", "geometryanimationbakerfx", geometryanimationbaker_factory},
      NodeClassEntry{"GeometryTraceBounces", "geometrytracebouncesfx", geometrytracebounces_factory},
      NodeClassEntry{"GeometrySeparate", "geometryseparatefx", geometryseparate_factory},
  };
  return kClasses;
}

void register_geometry_nodes() { node_types_register(geometry_node_classes()); }
