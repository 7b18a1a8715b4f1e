// Resource records: what one node hands to another and what a project's assets
// are. Every record starts with its type code and its name; records are small
// heap objects: a registry frees the ones its adding operations made when it goes
// (resource_registry.h), a node frees the ones it made for itself.
//
// What a record points to is borrowed unless the record says it owns it: a
// texture record with a share of its texture, an object record with a release
// function for its objects (what an import made for the record), a gradient
// record with its owned gradient. Those go with the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class EngineComponent;
struct ModelFile;  // an imported model file of a registry (model_files.h)
struct Texture;  // GPU texture (GPU layer)
class Object;    // scene object with geometry (scene model)

// Type codes shared by resource records and pins.
namespace ResourceType {
enum : int32_t {
  Any = 0,  // any component (wildcard pin type)
  EnvironmentMap = 2,
  Component = 4,  // a component itself (a look-at target, an instancing source); no output has it
  Object = 5,
  Light = 6,
  Camera = 7,
  Value = 8,
  Particles = 9,
  ParticleModifier = 11,  // particle modifier or emitter
  Instances = 12,
  PostEffect = 13,
  Layer = 14,  // layer or image
  Texture = 15,
  VertexModifier = 16,
  Material = 17,
  SceneReference = 18,
  Gradient = 19,
  InstanceModifier = 20,
  Entity = 21,
  ModifierFactor = 22,
};
}  // namespace ResourceType

struct Resource {
  int32_t type = 0;
  std::string name;
  // Made from an entry of its project's resources file: the saves write it back
  // as the entry was written, even without a path (records made at run time have
  // none, and are not saved).
  bool listed = false;
  // The model file whose import made it, or null (an entry, a node's own): an
  // import reuses and renames only what it made, never a record that merely has
  // the name its own would take.
  const ModelFile* model_file = nullptr;

  Resource() = default;
  Resource(int32_t type_code, std::string record_name) : type(type_code), name(std::move(record_name)) {}
  virtual ~Resource() = default;
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
};

// A colour ramp (baked into a row of the gradient texture by the scene model).
struct GradientEntry {
  float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;  // 0..1
  float position = 0.0f;
};
struct Gradient {
  std::vector<GradientEntry> entries;
  int32_t interpolation = 0;
  int32_t row = -1;  // row in the gradient texture, -1 until baked
};

// Type 15. `path` is the file it came from; empty for textures made at run time.
// `shared_texture`, when set, is a share in owning `texture` (an import's texture,
// which a cache may share with other records): the texture is released when its
// last holder goes.
struct TextureResource : Resource {
  Texture* texture = nullptr;
  std::shared_ptr<Texture> shared_texture;
  std::string path;
  TextureResource() : Resource(ResourceType::Texture, {}) {}
};

// Type 2.
struct EnvmapResource : Resource {
  Texture* cubemap = nullptr;
  Texture* thumbnail = nullptr;
  std::string path;
  EnvmapResource() : Resource(ResourceType::EnvironmentMap, {}) {}
};

// Type 18.
struct SceneUriResource : Resource {
  std::string path;
  bool load_on_startup = false;
  SceneUriResource() : Resource(ResourceType::SceneReference, {}) {}
};

// Type 19. `owned_gradient` is set when the record owns `gradient` (one read from
// a file or made in the editor) and frees it with the record.
struct GradientResource : Resource {
  Gradient* gradient = nullptr;
  std::unique_ptr<Gradient> owned_gradient;
  GradientResource() : Resource(ResourceType::Gradient, {}) {}
};

// Type 5: the objects of one imported model file. An importer that made the
// objects for the record alone sets `release_object`, and the record then frees
// each of its objects with it when it goes; without it the objects are their
// maker's. `shared_object`, when set, is a share in owning the record's object
// (an import that the records of several entries naming one model file share):
// the object is freed when its last holder goes, whichever record goes first.
struct ObjectResource : Resource {
  std::vector<Object*> objects;
  std::shared_ptr<Object> shared_object;
  std::string path;
  void (*release_object)(Object* object) = nullptr;
  ObjectResource() : Resource(ResourceType::Object, {}) {}
  ~ObjectResource() override {
    if (release_object) {
      for (Object* object : objects) {
        if (object) release_object(object);
      }
    }
  }
};

// Type 8, published on a value node's "value" output. One to three components of
// `value` are used; `mask` bit 0 is x, bit 1 y, bit 2 z.
struct ValueResource : Resource {
  std::vector<float> value;
  int32_t mask = 7;
  ValueResource() : Resource(ResourceType::Value, {}) {}
};

// Type 21, named "<ECResource>": published on the "entity" output of a component
// that has a transform.
struct EntityResource : Resource {
  EngineComponent* component = nullptr;
  explicit EntityResource(EngineComponent* owner) : Resource(ResourceType::Entity, "<ECResource>"), component(owner) {}
};
