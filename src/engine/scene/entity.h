// Scene entities: the base `Entity` with its transform, and the `Object` that
// carries geometry. Entities are plain data: nodes and importers fill them, the
// frame renderer reads them.
//
// Transforms: world = T * R * S with R = Ry(y) * Rx(x) * Rz(z) from the Euler
// angles in degrees (see system/mathlib.h); view space is left-handed and looks
// along +z.
#pragma once

#include <cstdint>
#include <string>

#include "engine/scene/import/bounds.h"
#include "system/mathlib.h"

struct GeometryInformation;  // geometry attribute container (GPU geometry layer)
struct GltfScene;            // what a glTF import keeps for posing

// Codes of Entity::kind. No other value is made.
namespace EntityKind {
enum : int32_t {
  Object = 0,
  Camera = 1,
  Light = 3,
};
}  // namespace EntityKind

class Entity {
 public:
  Entity() = default;
  Entity(const Entity&) = default;
  Entity& operator=(const Entity&) = default;
  virtual ~Entity() = default;

  int32_t kind = EntityKind::Object;
  // A disabled light gets no shadow pass and no place in the light list.
  uint8_t disabled = 0;
  // Set and cleared by the owning node when it is selected in the node editor.
  uint8_t selected = 0;
  // 1 on an Object that created its own geometry (it records who made it; an
  // Object never releases its geometry).
  int32_t owns_geometry = 0;
  vec3 rotation{0.0f, 0.0f, 0.0f};  // Euler angles in degrees about x, y, z
  vec3 position{0.0f, 0.0f, 0.0f};
  vec3 scale{1.0f, 1.0f, 1.0f};
  Matrix world{};  // local to world, rebuilt by entSetupTransformation
  Bounds bounds{};  // box of the entity's geometry in its local space
  // The transform counter at the last scene_update_transforms that covered it.
  uint32_t frame_stamp = 0;
  std::string name;
};

// An entity with geometry (kind 0). Not copyable or assignable.
class Object : public Entity {
 public:
  Object() { kind = EntityKind::Object; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() override = default;

  GeometryInformation* geometry = nullptr;  // null for an object without geometry; borrowed
  GltfScene* gltf_scene = nullptr;          // the glTF import it came from, or null; borrowed
};

// Rebuilds the world matrix, and for cameras and lights the projection.
void entSetupTransformation(Entity* entity);

// world = T * R * S of the entity's position, Euler rotation and scale.
Matrix entity_world_matrix(const Entity& entity);

// A new object without geometry (owns geometry 0); the caller owns it. The frame
// driver uses one as a project's null object.
Object* object_create_empty();
