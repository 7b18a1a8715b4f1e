// The node-type table: 122 fixed rows (120 node types, "Invalid" and "Any"). A
// row's position is its type index; node classes pass it to the EngineComponent
// constructor, as node_type_index(kTypeKey) (never as a literal number). The
// "type" stored in "graph.json" is the row's type key.
//
// The table holds no factories. Node classes live in src/fx/<family>/, one class
// per file; each family lists its classes (node_class_entry<T>() of node_class.h:
// type key, class name, factory) and registers them with node_types_register from its registration function, which
// the program's wiring calls at start-up. A row whose node class is named but has
// no registered factory is "not available" in this build: the graph loader logs
// that once per type and goes on.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class EngineComponent;

using NodeFactory = EngineComponent* (*)(const std::string& name);

struct NodeTypeEntry {
  std::string type_key;      // compared exactly (case-sensitive)
  int32_t category = 4;      // 0 to 9
  std::string display_name;  // toolbox label and default component name
  const char* node_class = nullptr;  // the node class of the row; null for rows that have none
};

// One row of the table as the program is built with it (the type key is also
// the name node classes declare as `kTypeKey`).
struct NodeTypeRow {
  const char* type_key;
  int32_t category;
  const char* display_name;
  const char* node_class;  // null for rows that have none
};

inline constexpr int32_t kNodeTypeCount = 122;
inline constexpr int32_t kNodeTypeInvalid = 120;
inline constexpr int32_t kNodeTypeAny = 121;

// clang-format off
inline constexpr NodeTypeRow kNodeTypeRows[kNodeTypeCount] = {
    {"Sceneplayer", 4, "Sceneplayer", "sceneplayerfx"},  // 0
    {"Meshrenderer", 1, "Renderer: Mesh", "meshrendererfx"},  // 1
    {"Object", 1, "Object", nullptr},  // 2
    {"DestroyModifier", 4, "Mesh Modifier: Destroy", nullptr},  // 3
    {"Raytracer", 4, "Raytracer", "raytracerfx"},  // 4
    {"Voxelizer", 4, "Voxelizer", "voxelizationfx"},  // 5
    {"Light", 7, "Light", "lightcomponent"},  // 6
    {"ShadowmapCapture", 4, "Shadowmap Capture", "shadowmapcapturefx"},  // 7
    {"Camera", 8, "Camera", "camerafx"},  // 8
    {"Null", 4, "Null", "nullcomponent"},  // 9
    {"Multiplexer", 4, "Multiplexer", "multiplexercomponent"},  // 10
    {"GlobalParticles", 2, "Global Particles", nullptr},  // 11
    {"ParticleContainer", 2, "Particle Container", "particlecontainerfx"},  // 12
    {"ParticleAccelerator", 2, "Particle Accelerator", "particleacceleratorfx"},  // 13
    {"ParticleEmitterPrimitive", 2, "Particle Emitter: Primitive", "particleemitterprimitivefx"},  // 14
    {"ParticleEmitterGeometry", 2, "Particle Emitter: Geometry", "particleemittergeometryfx"},  // 15
    {"ParticleEmitterInstances", 2, "Particle Emitter: Instances", "particleemitterinstancesfx"},  // 16
    {"ParticleEmitterScreen", 2, "Particle Emitter: Screen", "particleemitterscreenfx"},  // 17
    {"ParticleRendererInstanced", 2, "Particle Renderer: Instanced", "particlerendererinstancedfx"},  // 18
    {"ParticleRendererBlended", 2, "Particle Renderer: Blended", "particlerendererblendedfx"},  // 19
    {"ParticleRendererRibbon", 2, "Particle Renderer: Ribbon", "particlerendererribbonfx"},  // 20
    {"ParticleRendererTrails", 2, "Particle Renderer: Trails", nullptr},  // 21
    {"ParticleModifierVelocity", 2, "Particle Modifier: Velocity", "particlemodifiervelocityfx"},  // 22
    {"ParticleModifierColorize", 2, "Particle Modifier: Colorize", "particlemodifiercolorizefx"},  // 23
    {"ParticleModifierCurl", 2, "Particle Modifier: Curl", "particlemodifiercurlfx"},  // 24
    {"ParticleModifierNoiseKill", 2, "Particle Modifier: Noise Kill", "particlemodifiernoisekillfx"},  // 25
    {"ParticleModifierKill", 2, "Particle Modifier: Kill", "particlemodifierkillfx"},  // 26
    {"ParticleModifierPrimitiveConstraint", 2, "Particle Modifier: Primitive Constraint", "particlemodifierprimitiveconstraintfx"},  // 27
    {"ParticleModifierSwirl", 2, "Particle Modifier: Swirl", "particlemodifierswirlfx"},  // 28
    {"ParticleModifierGeometryAttractor", 2, "Particle Modifier: Geometry Attractor", "particlemodifiergeometryattractorfx"},  // 29
    {"ParticleModifierAttractor", 2, "Particle Modifier: Attractor", "particlemodifierattractorfx"},  // 30
    {"ParticleModifierAlongPath", 2, "Particle Modifier: Along Path", "particlemodifieralongpathfx"},  // 31
    {"ValueWave", 0, "Value: Wave", "valuewavefx"},  // 32
    {"ValueLinear", 0, "Value: Linear", "valuelinearfx"},  // 33
    {"ValueManual", 0, "Value: Manual", "valuemanualfx"},  // 34
    {"ValueNoise", 0, "Value: Noise", "valuenoisefx"},  // 35
    {"ValueMultiplyAdd", 0, "Value: MultiplyAdd", "valuemultiplyaddfx"},  // 36
    {"ValueQuantize", 0, "Value: Quantize", "valuequantizefx"},  // 37
    {"Replicator", 5, "Instancing: Replicator", "replicatorfx"},  // 38
    {"InstancingGeometry", 5, "Instancing: Geometry", "instancinggeometryfx"},  // 39
    {"InstancingLight", 5, "Instancing: Light", "instancinglightfx"},  // 40
    {"InstancingImage", 5, "Instancing: Image", "instancingimagefx"},  // 41
    {"InstancingVoxelizer", 5, "Instancing: Voxelizer", "instancingvoxelizerfx"},  // 42
    {"InstancingParticles", 5, "Instancing: Particles", "instancingparticlesfx"},  // 43
    {"InstancingTraceBounces", 5, "Instancing: Trace Bounces", "instancingtracebouncesfx"},  // 44
    {"InstancingPath", 5, "Instancing: Path", "instancingpathfx"},  // 45
    {"InstancingManual", 5, "Instancing: Manual", "instancingmanualfx"},  // 46
    {"InstancingRibbon", 5, "Instancing: Ribbon", "instancingribbonfx"},  // 47
    {"InstancingVolume", 5, "Instancing: Volume", "instancingvolumefx"},  // 48
    {"TextObject", 1, "Object: Test", nullptr},  // 49
    {"Primitive", 1, "Renderer: Primitive", "primitivefx"},  // 50
    {"Material", 4, "Material", "materialnode"},  // 51
    {"PostCustom", 3, "Post: Custom", "postcustomfx"},  // 52
    {"PostCustomExternal", 3, "Post: CustomExternal", "postcustomexternalfx"},  // 53
    {"PostTonemap", 3, "Post: Tonemap", "posttonemapfx"},  // 54
    {"PostAberration", 3, "Post: Aberration", "postaberrationfx"},  // 55
    {"PostDisplace", 3, "Post: Displace", "postdisplacefx"},  // 56
    {"PostGlow", 3, "Post: Glow", "postglowfx"},  // 57
    {"PostSimpleImage2D", 3, "Post: SimpleImage2D", "postsimpleimage2dfx"},  // 58
    {"PostDepthOfField", 3, "Post: DepthOfField", "postdepthoffieldfx"},  // 59
    {"PostScreenshot", 3, "Post: Screenshot", "postscreenshotfx"},  // 60
    {"OutputBuffer", 3, "Image Output Buffer", "outputbufferfx"},  // 61
    {"RaymarchProcedural", 4, "Raymarcher: Custom", "raymarchproceduralfx"},  // 62
    {"VertexModifierNoise", 1, "Vertex Modifier: Noise", "vertexmodifiernoisefx"},  // 63
    {"VertexModifierTwist", 1, "Vertex Modifier: Twist", "vertexmodifiertwistfx"},  // 64
    {"VertexModifierCustom", 1, "Vertex Modifier: Custom", "vertexmodifiercustomfx"},  // 65
    {"VertexModifierUV", 1, "Vertex Modifier: UV", "vertexmodifieruvfx"},  // 66
    {"VertexModifierDisplace", 1, "Vertex Modifier: Displace", "vertexmodifierdisplacefx"},  // 67
    {"VertexModifierTextureDisplace", 1, "Vertex Modifier: Texture Displace", "vertexmodifiertexturedisplacefx"},  // 68
    {"VertexModifierGerstnerWaves", 1, "Vertex Modifier: Gerstner Waves", "vertexmodifiergerstnerwavesfx"},  // 69
    {"VertexModifierColorize", 1, "Vertex Modifier: Colorize", "vertexmodifiercolorizefx"},  // 70
    {"VertexModifierQuantize", 1, "Vertex Modifier: Quantize", "vertexmodifierquantizefx"},  // 71
    {"TextureGeneratorKinect", 3, "Texture Generator: Kinect", nullptr},  // 72
    {"TextureGeneratorCustom", 3, "Texture Generator: Custom", "texgencustomfx"},  // 73
    {"TextureGeneratorLoopback", 3, "Texture Generator: Audio Loopback", "texgenloopbackfx"},  // 74
    {"TextureGenerator4PointRamp", 3, "Texture Generator: 4 Point Ramp", "texgen4pointrampfx"},  // 75
    {"TextureGeneratorMaskFromDepth", 3, "Texture Generator: Mask From Depth", "texgenmaskfromdepthfx"},  // 76
    {"TextureGeneratorMaskFromTags", 3, "Texture Generator: Mask From Tags", "texgenmaskfromtagsfx"},  // 77
    {"TextureGeneratorFromNormal", 3, "Texture Generator: From Normal", "texgenfromnormalfx"},  // 78
    {"TextureGeneratorFromDepth", 3, "Texture Generator: From Depth", "texgenfromdepthfx"},  // 79
    {"SceneGroup", 1, "Scene Group", "scenegroupfx"},  // 80
    {"InstanceModifierRandomizer", 5, "Instance Randomizer", "instancemodifierrandomizerfx"},  // 81
    {"InstanceModifierRandomizer2", 5, "Instance Randomizer V2", "instancemodifierrandomizer2fx"},  // 82
    {"InstanceModifierFactorToColor", 5, "Instance Modifier: Factor To Color", "instancemodifierfactortocolorfx"},  // 83
    {"InstanceModifierFactorToScale", 5, "Instance Modifier: Factor To Scale", "instancemodifierfactortoscalefx"},  // 84
    {"InstanceModifierFactorToFlipbook", 5, "Instance Modifier: Factor To Flipbook", "instancemodifierfactortoflipbookfx"},  // 85
    {"InstanceModifierLookAt", 5, "Instance Modifier: Look At", "instancemodifierlookatfx"},  // 86
    {"TexProcessCustom", 3, "Texture Modifier: Custom", "texprocesscustomfx"},  // 87
    {"TexProcessMerge", 3, "Texture Modifier: Merge", "texprocessmergefx"},  // 88
    {"GeometryMirror", 1, "Geometry: Mirror", "geometrymirrorfx"},  // 89
    {"GeometrySubdivide", 1, "Geometry: Subdivide", "geometrysubdividefx"},  // 90
    {"GeometryRebuildNormals", 1, "Geometry: Rebuild Normals", "geometryrebuildnormalsfx"},  // 91
    {"GeometryCopyDeform", 1, "Geometry: Copy/Deform", "geometrycopydeformfx"},  // 92
    {"GeometryCreateAttribute", 1, "Geometry: Create Attribute", "geometrycreateattributefx"},  // 93
    {"GeometrySeparate", 1, "Geometry: Separate", "geometryseparatefx"},  // 94
    {"GeometryAnimationBaker", 1, "Geometry: Animation Baker", "geometryanimationbakerfx"},  // 95
    {"GeometryTraceBounces", 1, "Geometry: Trace Bounces", "geometrytracebouncesfx"},  // 96
    {"ResourceTexture", 6, "Resource: Texture", "resourcetexturefx"},  // 97
    {"ResourcImageBuffer", 6, "Resource: ImageBuffer", "resourceimagebufferfx"},  // 98
    {"ModifierFactorMulAdd", 9, "Modifier Factor: Multiply-Add", "modifierfactormuladdfx"},  // 99
    {"ModifierFactorClamp", 9, "Modifier Factor: Clamp", "modifierfactorclampfx"},  // 100
    {"ModifierFactorNoise", 9, "Modifier Factor: Noise", "modifierfactornoisefx"},  // 101
    {"ModifierFactorWrap", 9, "Modifier Factor: Wrap", "modifierfactorwrapfx"},  // 102
    {"ModifierFactorWaveTransfer", 9, "Modifier Factor: Wave Transfer", "modifierfactorwavetransferfx"},  // 103
    {"ModifierFactorCurveTransfer", 9, "Modifier Factor: Curve Transfer", "modifierfactorcurvetransferfx"},  // 104
    {"ModifierFactorDistanceRadial", 9, "Modifier Factor: Distance Radial", "modifierfactordistanceradialfx"},  // 105
    {"ModifierFactorDistancePlane", 9, "Modifier Factor: Distance Plane", "modifierfactordistanceplanefx"},  // 106
    {"ModifierFactorInstanceID", 9, "Modifier Factor: Instance ID", "modifierfactorinstanceidfx"},  // 107
    {"ModifierFactorHash", 9, "Modifier Factor: Hash", "modifierfactorhashfx"},  // 108
    {"ModifierFactorQuantizePosition", 9, "Modifier Factor: Quantize Position", "modifierfactorquantizepositionfx"},  // 109
    {"ModifierFactorRangeRemap", 9, "Modifier Factor: Range Remap", "modifierfactorrangeremapfx"},  // 110
    {"ModifierFactorNormal", 9, "Modifier Factor: Normal", "modifierfactornormalfx"},  // 111
    {"ModifierFactorFromCustom", 9, "Modifier Factor: From Custom", "modifierfactorfromcustomfx"},  // 112
    {"ModifierFactorFromColor", 9, "Modifier Factor: From Color", "modifierfactorfromcolorfx"},  // 113
    {"ModifierFactorFromPosition", 9, "Modifier Factor: From Position", "modifierfactorfrompositionfx"},  // 114
    {"ModifierFactorSet", 9, "Modifier Factor: Set", "modifierfactorsetfx"},  // 115
    {"ModifierFactorAbsolute", 9, "Modifier Factor: Absolute", "modifierfactorabsolutefx"},  // 116
    {"ModifierFactorUseWorldPosition", 9, "Modifier Factor: Use World Position", "modifierfactoruseworldpositionfx"},  // 117
    {"ModifierFactorUseLocalPosition", 9, "Modifier Factor: Use Local Position", "modifierfactoruselocalpositionfx"},  // 118
    {"ModifierFactorFrustumCull", 9, "Modifier Factor: Frustum Cull", "modifierfactorfrustumcullfx"},  // 119
    {"Invalid", 4, "Invalid", nullptr},  // 120
    {"Any", 4, "Any", nullptr},  // 121
};
// clang-format on

// The row of a type key at compile time: a key that is not in the table does not
// compile. Node classes use it instead of a literal row number.
consteval int32_t node_type_index(std::string_view type_key) {
  for (int32_t i = 0; i < kNodeTypeCount; ++i) {
    if (std::string_view(kNodeTypeRows[i].type_key) == type_key) return i;
  }
  throw "no node type has this key";
}

// The row at a type index, or null outside 0..121.
const NodeTypeEntry* node_type_entry(int32_t type_index);
// Rows compared in table order by length and bytes; -1 when no row has the key.
int32_t node_type_find(std::string_view type_key);
// One node class of a family: the row it fills and its factory.
struct NodeClassEntry {
  const char* type_key = nullptr;
  const char* node_class = nullptr;  // must be the row's node class
  NodeFactory factory = nullptr;
};
// Puts the factories of the classes into their rows. An entry whose key is not in
// the table, whose class is not the row's, or whose row already has another
// factory is skipped with a logged error. Returns how many were registered.
int32_t node_types_register(std::span<const NodeClassEntry> classes);

// The factory of the row (a test override first, then the registered one), or null.
NodeFactory node_type_factory(int32_t type_index);
// Creates a component of the row through its factory; null when the row has no
// factory. A row with a node class but no factory yet is logged once as not
// available; rows without a node class are skipped silently.
EngineComponent* node_type_create(int32_t type_index, const std::string& name);

// The category colour: HSV with hue = category / 9.75, saturation 0.4 and the
// given value, as RGBA with alpha 1.
std::array<float, 4> node_type_category_color(int32_t category, float value);

// Test hooks: a factory for a row (fake node types); and the node types alone back
// to their start (no registration, no stand-in), for a test that registers its own
// in the middle of a fixture. The process state's release takes both too.
void node_types_test_set_factory(int32_t type_index, NodeFactory factory);
void node_types_test_clear();
