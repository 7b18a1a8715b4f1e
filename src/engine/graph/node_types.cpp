#include "engine/graph/node_types.h"

#include <cmath>

#include "system/hash_map.h"
#include "system/log.h"

namespace {

// Built before main runs; never changed.
const NodeTypeEntry kTable[kNodeTypeCount] = {
    {"Sceneplayer", 4, "Sceneplayer", nullptr, "sceneplayerfx"},  // 0
    {"Meshrenderer", 1, "Renderer: Mesh", nullptr, "meshrendererfx"},  // 1
    {"Object", 1, "Object", nullptr, nullptr},  // 2
    {"DestroyModifier", 4, "Mesh Modifier: Destroy", nullptr, nullptr},  // 3
    {"Raytracer", 4, "Raytracer", nullptr, "raytracerfx"},  // 4
    {"Voxelizer", 4, "Voxelizer", nullptr, "voxelizationfx"},  // 5
    {"Light", 7, "Light", nullptr, "lightcomponent"},  // 6
    {"ShadowmapCapture", 4, "Shadowmap Capture", nullptr, "shadowmapcapturefx"},  // 7
    {"Camera", 8, "Camera", nullptr, "camerafx"},  // 8
    {"Null", 4, "Null", nullptr, "nullcomponent"},  // 9
    {"Multiplexer", 4, "Multiplexer", nullptr, "multiplexercomponent"},  // 10
    {"GlobalParticles", 2, "Global Particles", nullptr, nullptr},  // 11
    {"ParticleContainer", 2, "Particle Container", nullptr, "particlecontainerfx"},  // 12
    {"ParticleAccelerator", 2, "Particle Accelerator", nullptr, "particleacceleratorfx"},  // 13
    {"ParticleEmitterPrimitive", 2, "Particle Emitter: Primitive", nullptr, "particleemitterprimitivefx"},  // 14
    {"ParticleEmitterGeometry", 2, "Particle Emitter: Geometry", nullptr, "particleemittergeometryfx"},  // 15
    {"ParticleEmitterInstances", 2, "Particle Emitter: Instances", nullptr, "particleemitterinstancesfx"},  // 16
    {"ParticleEmitterScreen", 2, "Particle Emitter: Screen", nullptr, "particleemitterscreenfx"},  // 17
    {"ParticleRendererInstanced", 2, "Particle Renderer: Instanced", nullptr, "particlerendererinstancedfx"},  // 18
    {"ParticleRendererBlended", 2, "Particle Renderer: Blended", nullptr, "particlerendererblendedfx"},  // 19
    {"ParticleRendererRibbon", 2, "Particle Renderer: Ribbon", nullptr, "particlerendererribbonfx"},  // 20
    {"ParticleRendererTrails", 2, "Particle Renderer: Trails", nullptr, nullptr},  // 21
    {"ParticleModifierVelocity", 2, "Particle Modifier: Velocity", nullptr, "particlemodifiervelocityfx"},  // 22
    {"ParticleModifierColorize", 2, "Particle Modifier: Colorize", nullptr, "particlemodifiercolorizefx"},  // 23
    {"ParticleModifierCurl", 2, "Particle Modifier: Curl", nullptr, "particlemodifiercurlfx"},  // 24
    {"ParticleModifierNoiseKill", 2, "Particle Modifier: Noise Kill", nullptr, "particlemodifiernoisekillfx"},  // 25
    {"ParticleModifierKill", 2, "Particle Modifier: Kill", nullptr, "particlemodifierkillfx"},  // 26
    {"ParticleModifierPrimitiveConstraint", 2, "Particle Modifier: Primitive Constraint", nullptr, "particlemodifierprimitiveconstraintfx"},  // 27
    {"ParticleModifierSwirl", 2, "Particle Modifier: Swirl", nullptr, "particlemodifierswirlfx"},  // 28
    {"ParticleModifierGeometryAttractor", 2, "Particle Modifier: Geometry Attractor", nullptr, "particlemodifiergeometryattractorfx"},  // 29
    {"ParticleModifierAttractor", 2, "Particle Modifier: Attractor", nullptr, "particlemodifierattractorfx"},  // 30
    {"ParticleModifierAlongPath", 2, "Particle Modifier: Along Path", nullptr, "particlemodifieralongpathfx"},  // 31
    {"ValueWave", 0, "Value: Wave", nullptr, "valuewavefx"},  // 32
    {"ValueLinear", 0, "Value: Linear", nullptr, "valuelinearfx"},  // 33
    {"ValueManual", 0, "Value: Manual", nullptr, "valuemanualfx"},  // 34
    {"ValueNoise", 0, "Value: Noise", nullptr, "valuenoisefx"},  // 35
    {"ValueMultiplyAdd", 0, "Value: MultiplyAdd", nullptr, "valuemultiplyaddfx"},  // 36
    {"ValueQuantize", 0, "Value: Quantize", nullptr, "valuequantizefx"},  // 37
    {"Replicator", 5, "Instancing: Replicator", nullptr, "replicatorfx"},  // 38
    {"InstancingGeometry", 5, "Instancing: Geometry", nullptr, "instancinggeometryfx"},  // 39
    {"InstancingLight", 5, "Instancing: Light", nullptr, "instancinglightfx"},  // 40
    {"InstancingImage", 5, "Instancing: Image", nullptr, "instancingimagefx"},  // 41
    {"InstancingVoxelizer", 5, "Instancing: Voxelizer", nullptr, "instancingvoxelizerfx"},  // 42
    {"InstancingParticles", 5, "Instancing: Particles", nullptr, "instancingparticlesfx"},  // 43
    {"InstancingTraceBounces", 5, "Instancing: Trace Bounces", nullptr, "instancingtracebouncesfx"},  // 44
    {"InstancingPath", 5, "Instancing: Path", nullptr, "instancingpathfx"},  // 45
    {"InstancingManual", 5, "Instancing: Manual", nullptr, "instancingmanualfx"},  // 46
    {"InstancingRibbon", 5, "Instancing: Ribbon", nullptr, "instancingribbonfx"},  // 47
    {"InstancingVolume", 5, "Instancing: Volume", nullptr, "instancingvolumefx"},  // 48
    {"TextObject", 1, "Object: Test", nullptr, nullptr},  // 49
    {"Primitive", 1, "Renderer: Primitive", nullptr, "primitivefx"},  // 50
    {"Material", 4, "Material", nullptr, "materialnode"},  // 51
    {"PostCustom", 3, "Post: Custom", nullptr, "postcustomfx"},  // 52
    {"PostCustomExternal", 3, "Post: CustomExternal", nullptr, "postcustomexternalfx"},  // 53
    {"PostTonemap", 3, "Post: Tonemap", nullptr, "posttonemapfx"},  // 54
    {"PostAberration", 3, "Post: Aberration", nullptr, "postaberrationfx"},  // 55
    {"PostDisplace", 3, "Post: Displace", nullptr, "postdisplacefx"},  // 56
    {"PostGlow", 3, "Post: Glow", nullptr, "postglowfx"},  // 57
    {"PostSimpleImage2D", 3, "Post: SimpleImage2D", nullptr, "postsimpleimage2dfx"},  // 58
    {"PostDepthOfField", 3, "Post: DepthOfField", nullptr, "postdepthoffieldfx"},  // 59
    {"PostScreenshot", 3, "Post: Screenshot", nullptr, "postscreenshotfx"},  // 60
    {"OutputBuffer", 3, "Image Output Buffer", nullptr, "outputbufferfx"},  // 61
    {"RaymarchProcedural", 4, "Raymarcher: Custom", nullptr, "raymarchproceduralfx"},  // 62
    {"VertexModifierNoise", 1, "Vertex Modifier: Noise", nullptr, "vertexmodifiernoisefx"},  // 63
    {"VertexModifierTwist", 1, "Vertex Modifier: Twist", nullptr, "vertexmodifiertwistfx"},  // 64
    {"VertexModifierCustom", 1, "Vertex Modifier: Custom", nullptr, "vertexmodifiercustomfx"},  // 65
    {"VertexModifierUV", 1, "Vertex Modifier: UV", nullptr, "vertexmodifieruvfx"},  // 66
    {"VertexModifierDisplace", 1, "Vertex Modifier: Displace", nullptr, "vertexmodifierdisplacefx"},  // 67
    {"VertexModifierTextureDisplace", 1, "Vertex Modifier: Texture Displace", nullptr, "vertexmodifiertexturedisplacefx"},  // 68
    {"VertexModifierGerstnerWaves", 1, "Vertex Modifier: Gerstner Waves", nullptr, "vertexmodifiergerstnerwavesfx"},  // 69
    {"VertexModifierColorize", 1, "Vertex Modifier: Colorize", nullptr, "vertexmodifiercolorizefx"},  // 70
    {"VertexModifierQuantize", 1, "Vertex Modifier: Quantize", nullptr, "vertexmodifierquantizefx"},  // 71
    {"TextureGeneratorKinect", 3, "Texture Generator: Kinect", nullptr, nullptr},  // 72
    {"TextureGeneratorCustom", 3, "Texture Generator: Custom", nullptr, "texgencustomfx"},  // 73
    {"TextureGeneratorLoopback", 3, "Texture Generator: Audio Loopback", nullptr, "texgenloopbackfx"},  // 74
    {"TextureGenerator4PointRamp", 3, "Texture Generator: 4 Point Ramp", nullptr, "texgen4pointrampfx"},  // 75
    {"TextureGeneratorMaskFromDepth", 3, "Texture Generator: Mask From Depth", nullptr, "texgenmaskfromdepthfx"},  // 76
    {"TextureGeneratorMaskFromTags", 3, "Texture Generator: Mask From Tags", nullptr, "texgenmaskfromtagsfx"},  // 77
    {"TextureGeneratorFromNormal", 3, "Texture Generator: From Normal", nullptr, "texgenfromnormalfx"},  // 78
    {"TextureGeneratorFromDepth", 3, "Texture Generator: From Depth", nullptr, "texgenfromdepthfx"},  // 79
    {"SceneGroup", 1, "Scene Group", nullptr, "scenegroupfx"},  // 80
    {"InstanceModifierRandomizer", 5, "Instance Randomizer", nullptr, "instancemodifierrandomizerfx"},  // 81
    {"InstanceModifierRandomizer2", 5, "Instance Randomizer V2", nullptr, "instancemodifierrandomizer2fx"},  // 82
    {"InstanceModifierFactorToColor", 5, "Instance Modifier: Factor To Color", nullptr, "instancemodifierfactortocolorfx"},  // 83
    {"InstanceModifierFactorToScale", 5, "Instance Modifier: Factor To Scale", nullptr, "instancemodifierfactortoscalefx"},  // 84
    {"InstanceModifierFactorToFlipbook", 5, "Instance Modifier: Factor To Flipbook", nullptr, "instancemodifierfactortoflipbookfx"},  // 85
    {"InstanceModifierLookAt", 5, "Instance Modifier: Look At", nullptr, "instancemodifierlookatfx"},  // 86
    {"TexProcessCustom", 3, "Texture Modifier: Custom", nullptr, "texprocesscustomfx"},  // 87
    {"TexProcessMerge", 3, "Texture Modifier: Merge", nullptr, "texprocessmergefx"},  // 88
    {"GeometryMirror", 1, "Geometry: Mirror", nullptr, "geometrymirrorfx"},  // 89
    {"GeometrySubdivide", 1, "Geometry: Subdivide", nullptr, "geometrysubdividefx"},  // 90
    {"GeometryRebuildNormals", 1, "Geometry: Rebuild Normals", nullptr, "geometryrebuildnormalsfx"},  // 91
    {"GeometryCopyDeform", 1, "Geometry: Copy/Deform", nullptr, "geometrycopydeformfx"},  // 92
    {"GeometryCreateAttribute", 1, "Geometry: Create Attribute", nullptr, "geometrycreateattributefx"},  // 93
    {"GeometrySeparate", 1, "Geometry: Separate", nullptr, "geometryseparatefx"},  // 94
    {"GeometryAnimationBaker", 1, "Geometry: Animation Baker", nullptr, "geometryanimationbakerfx"},  // 95
    {"GeometryTraceBounces", 1, "Geometry: Trace Bounces", nullptr, "geometrytracebouncesfx"},  // 96
    {"ResourceTexture", 6, "Resource: Texture", nullptr, "resourcetexturefx"},  // 97
    {"ResourcImageBuffer", 6, "Resource: ImageBuffer", nullptr, "resourceimagebufferfx"},  // 98
    {"ModifierFactorMulAdd", 9, "Modifier Factor: Multiply-Add", nullptr, "modifierfactormuladdfx"},  // 99
    {"ModifierFactorClamp", 9, "Modifier Factor: Clamp", nullptr, "modifierfactorclampfx"},  // 100
    {"ModifierFactorNoise", 9, "Modifier Factor: Noise", nullptr, "modifierfactornoisefx"},  // 101
    {"ModifierFactorWrap", 9, "Modifier Factor: Wrap", nullptr, "modifierfactorwrapfx"},  // 102
    {"ModifierFactorWaveTransfer", 9, "Modifier Factor: Wave Transfer", nullptr, "modifierfactorwavetransferfx"},  // 103
    {"ModifierFactorCurveTransfer", 9, "Modifier Factor: Curve Transfer", nullptr, "modifierfactorcurvetransferfx"},  // 104
    {"ModifierFactorDistanceRadial", 9, "Modifier Factor: Distance Radial", nullptr, "modifierfactordistanceradialfx"},  // 105
    {"ModifierFactorDistancePlane", 9, "Modifier Factor: Distance Plane", nullptr, "modifierfactordistanceplanefx"},  // 106
    {"ModifierFactorInstanceID", 9, "Modifier Factor: Instance ID", nullptr, "modifierfactorinstanceidfx"},  // 107
    {"ModifierFactorHash", 9, "Modifier Factor: Hash", nullptr, "modifierfactorhashfx"},  // 108
    {"ModifierFactorQuantizePosition", 9, "Modifier Factor: Quantize Position", nullptr, "modifierfactorquantizepositionfx"},  // 109
    {"ModifierFactorRangeRemap", 9, "Modifier Factor: Range Remap", nullptr, "modifierfactorrangeremapfx"},  // 110
    {"ModifierFactorNormal", 9, "Modifier Factor: Normal", nullptr, "modifierfactornormalfx"},  // 111
    {"ModifierFactorFromCustom", 9, "Modifier Factor: From Custom", nullptr, "modifierfactorfromcustomfx"},  // 112
    {"ModifierFactorFromColor", 9, "Modifier Factor: From Color", nullptr, "modifierfactorfromcolorfx"},  // 113
    {"ModifierFactorFromPosition", 9, "Modifier Factor: From Position", nullptr, "modifierfactorfrompositionfx"},  // 114
    {"ModifierFactorSet", 9, "Modifier Factor: Set", nullptr, "modifierfactorsetfx"},  // 115
    {"ModifierFactorAbsolute", 9, "Modifier Factor: Absolute", nullptr, "modifierfactorabsolutefx"},  // 116
    {"ModifierFactorUseWorldPosition", 9, "Modifier Factor: Use World Position", nullptr, "modifierfactoruseworldpositionfx"},  // 117
    {"ModifierFactorUseLocalPosition", 9, "Modifier Factor: Use Local Position", nullptr, "modifierfactoruselocalpositionfx"},  // 118
    {"ModifierFactorFrustumCull", 9, "Modifier Factor: Frustum Cull", nullptr, "modifierfactorfrustumcullfx"},  // 119
    {"Invalid", 4, "Invalid", nullptr, nullptr},  // 120
    {"Any", 4, "Any", nullptr, nullptr},  // 121
};

std::array<NodeFactory, kNodeTypeCount> test_factories{};
HashSet<int32_t> reported_unavailable;

}  // namespace

const NodeTypeEntry* node_type_entry(int32_t type_index) {
  if (type_index < 0 || type_index >= kNodeTypeCount) {
    return nullptr;
  }
  return &kTable[type_index];
}

int32_t node_type_find(std::string_view type_key) {
  for (int32_t i = 0; i < kNodeTypeCount; ++i) {
    if (kTable[i].type_key == type_key) {
      return i;
    }
  }
  return -1;
}

NodeFactory node_type_factory(int32_t type_index) {
  if (type_index < 0 || type_index >= kNodeTypeCount) {
    return nullptr;
  }
  return test_factories[type_index] ? test_factories[type_index] : kTable[type_index].factory;
}

EngineComponent* node_type_create(int32_t type_index, const std::string& name) {
  NodeFactory factory = node_type_factory(type_index);
  if (factory) {
    return factory(name);
  }
  const NodeTypeEntry* entry = node_type_entry(type_index);
  if (entry && entry->node_class && reported_unavailable.insert(type_index).second) {
    LOG_WARN("Node type <%s> (%s) is not available in this build; its components are not created",
             entry->type_key.c_str(), entry->node_class);
  }
  return nullptr;
}

std::array<float, 4> node_type_category_color(int32_t category, float value) {
  float h = static_cast<float>(category) / 9.75f;
  float s = 0.4f;
  float v = value;
  h = std::fmod(h, 1.0f) * 6.0f;
  int sector = static_cast<int>(h);
  float f = h - static_cast<float>(sector);
  float p = v * (1.0f - s);
  float q = v * (1.0f - s * f);
  float t = v * (1.0f - s * (1.0f - f));
  switch (sector) {
    case 0: return {v, t, p, 1.0f};
    case 1: return {q, v, p, 1.0f};
    case 2: return {p, v, t, 1.0f};
    case 3: return {p, q, v, 1.0f};
    case 4: return {t, p, v, 1.0f};
    default: return {v, p, q, 1.0f};
  }
}

void node_types_test_set_factory(int32_t type_index, NodeFactory factory) {
  if (type_index >= 0 && type_index < kNodeTypeCount) {
    test_factories[type_index] = factory;
  }
}

void node_types_test_reset() {
  test_factories.fill(nullptr);
  reported_unavailable.clear();
}
