// The lit test scene, built through the graph API into the current project: a glTF
// cube drawn by a mesh renderer, a directional light casting shadows, two camera
// nodes, a scene player and an output buffer; and the CPU reference of its picture
// (which face of the cube, if any, each pixel sees, and the Lambert term there).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/material_block.h"
#include "fx/scene/camerafx.h"
#include "fx/scene/lightcomponent.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/outputbufferfx.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/half_float.h"
#include "system/mathlib.h"

namespace litscene {

// Three faces of the cube are in view of camera A; camera B is the same camera
// moved 2.5 to the right (+x), so the cube lands further left.
inline constexpr float kCameraA[3] = {-4.0f, 4.0f, -6.0f};
inline constexpr float kCameraB[3] = {-1.5f, 4.0f, -6.0f};
inline constexpr float kCameraRotation[3] = {29.0f, 33.69f, 0.0f};  // looks at the origin from A
// The light comes from the right, above and in front: the top and front faces are
// lit (n.l 0.68 and 0.49), the left face (-x) faces away from it.
inline constexpr float kLightRotation[3] = {43.09f, -45.0f, 0.0f};
inline constexpr float kLightIntensity = 2.0f;
inline constexpr float kAlbedo = 0.8f;
inline constexpr float kBackground[3] = {0.2f, 0.4f, 0.6f};
inline constexpr float kFov = 45.0f;  // the camera node's default

struct Scene {
  sceneplayerfx* player = nullptr;
  meshrendererfx* cube = nullptr;
  camerafx* cameras[2] = {nullptr, nullptr};
  lightcomponent* light = nullptr;
  outputbufferfx* output = nullptr;
};

inline void set(EngineComponent* c, const std::string& name, std::vector<float> values, const char* text = nullptr) {
  Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
  ASSERT_NE(cvar, nullptr) << name;
  for (std::size_t i = 0; i < values.size(); ++i) cvar->value[i] = values[i];
  if (text) cvar->text = text;
  CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
}

inline EngineComponent* create(const char* key, const std::string& name) {
  EngineComponent* c = node_type_create(node_type_find(key), name);
  if (c) {
    current_components()->push_back(c);
    graph_structure_changed();
  }
  return c;
}

// A scene player that shows the background colour and renders without temporal
// blending, so one frame gives the whole picture.
inline sceneplayerfx* add_player(const std::string& name) {
  auto* player = dynamic_cast<sceneplayerfx*>(create("Sceneplayer", name));
  if (!player) return nullptr;
  component_add_child_input(player);
  set(player, "fog color", {kBackground[0], kBackground[1], kBackground[2], 1.0f});
  set(player, "fog color blend", {1.0f});
  // The CPU references light the surfaces without the distance fog: at its longest
  // range it stays within a percent over these scenes' distances.
  set(player, "fog range", {10000.0f});
  // ... and by their lights alone: no constant ambient or fill light.
  set(player, "ambient", {0.0f, 0.0f, 0.0f, 1.0f});
  set(player, "fill", {0.0f, 0.0f, 0.0f, 1.0f});
  player->param(ScenePlayerRow::TaaBlend)->value[0] = 1.0f;  // "New Frame Blend Factor" in the "TAA" branch
  return player;
}

inline camerafx* add_camera(const std::string& name, const float position[3]) {
  auto* camera = dynamic_cast<camerafx*>(create("Camera", name));
  if (!camera) return nullptr;
  set(camera, "Position", {position[0], position[1], position[2]});
  set(camera, "Rotation", {kCameraRotation[0], kCameraRotation[1], kCameraRotation[2]});
  return camera;
}

// Builds the scene into the current project; `object` names the cube's object
// resource (registered already unless `object_registered` is false, as when the
// graph is only built to be saved). Camera B is connected second and chosen with
// "camera_idx" 2.
inline Scene build(const std::string& object, bool object_registered = true) {
  Scene s;
  s.player = add_player("Sceneplayer");
  s.cube = dynamic_cast<meshrendererfx*>(create("Meshrenderer", "Cube"));
  s.cameras[0] = add_camera("CameraA", kCameraA);
  s.cameras[1] = add_camera("CameraB", kCameraB);
  s.light = dynamic_cast<lightcomponent*>(create("Light", "Sun"));
  s.output = dynamic_cast<outputbufferfx*>(create("OutputBuffer", "Output"));
  EXPECT_TRUE(s.player && s.cube && s.cameras[0] && s.cameras[1] && s.light && s.output);
  if (!(s.player && s.cube && s.cameras[0] && s.cameras[1] && s.light && s.output)) return s;

  component_add_child_input(s.cube);
  component_add_entity_output(s.cube);
  set(s.cube, "object", {}, object.c_str());
  if (object_registered) {
    EXPECT_NE(s.cube->current_object, nullptr) << "the cube's object resource";
  }
  MaterialBlock& block = s.cube->blocks[0];
  for (int i = 0; i < 3; ++i) block[MaterialSlot::Diffuse].value[i] = kAlbedo;
  block[MaterialSlot::Transparency].value[0] = 0.0f;
  block[MaterialSlot::Roughness].value[0] = 1.0f;
  block[MaterialSlot::Metalness].value[0] = 0.0f;

  set(s.light, "type", {2.0f});  // directional
  set(s.light, "shadowcasting", {1.0f});
  set(s.light, "shadowmap resolution", {0.0f});
  set(s.light, "dimensions", {8.0f, 8.0f, 0.0f});
  set(s.light, "position", {4.0f, 6.0f, -4.0f});
  set(s.light, "rotation", {kLightRotation[0], kLightRotation[1], kLightRotation[2]});
  set(s.light, "range", {30.0f});
  set(s.light, "intensity", {kLightIntensity});

  sceneplayerfx* p = s.player;
  EXPECT_TRUE(component_connect_from_editor(p, p->camera_input, s.cameras[0]->output->id));
  EXPECT_TRUE(component_connect_from_editor(p, p->camera_input, s.cameras[1]->output->id));
  EXPECT_TRUE(component_connect_from_editor(p, p->fx_input, s.light->output->id));
  EXPECT_TRUE(component_connect_from_editor(p, p->child_input, s.cube->entity_output->id));
  EXPECT_TRUE(component_connect_from_editor(s.output, s.output->image_input, p->image_output->id));
  set(p, "camera_idx", {1.0f});
  return s;
}

// ----- the CPU reference

// Outward normals of the faces, in the order face_at returns them.
inline constexpr float kFaceNormals[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

struct View {
  Matrix world{};  // the camera's placement (rotation columns, position)
  float fov = kFov;
  int width = 0;
  int height = 0;
};

inline View view_from(const float position[3], int width, int height) {
  View v;
  v.world = matrix_from_euler(kCameraRotation[0], kCameraRotation[1], kCameraRotation[2]);
  v.world.m[3] = position[0];
  v.world.m[7] = position[1];
  v.world.m[11] = position[2];
  v.width = width;
  v.height = height;
  return v;
}

// The face of the cube [-half, half]^3 that the view ray through the centre of
// pixel (x, y) (row 0 at the top) meets first; -1 when it misses.
inline int face_at(const View& v, int x, int y, double half, double hit[3] = nullptr) {
  const double t = std::tan(v.fov * 3.14159265358979 / 360.0);
  const double aspect = static_cast<double>(v.width) / v.height;
  const double nx = (x + 0.5) / v.width * 2.0 - 1.0;
  const double ny = 1.0 - (y + 0.5) / v.height * 2.0;
  const double local[3] = {nx * t * aspect, ny * t, 1.0};
  double origin[3], dir[3];
  for (int r = 0; r < 3; ++r) {
    origin[r] = v.world.m[r * 4 + 3];
    dir[r] = v.world.m[r * 4 + 0] * local[0] + v.world.m[r * 4 + 1] * local[1] + v.world.m[r * 4 + 2] * local[2];
  }
  double enter = -1e30, leave = 1e30;
  int face = -1;
  for (int a = 0; a < 3; ++a) {
    if (std::abs(dir[a]) < 1e-12) {
      if (std::abs(origin[a]) > half) return -1;
      continue;
    }
    double t0 = (-half - origin[a]) / dir[a];
    double t1 = (half - origin[a]) / dir[a];
    // Entering through the face whose normal points against the ray.
    int entering_face = dir[a] > 0 ? 2 * a + 1 : 2 * a;
    if (t0 > t1) std::swap(t0, t1);
    if (t0 > enter) {
      enter = t0;
      face = entering_face;
    }
    leave = std::min(leave, t1);
  }
  if (!(enter <= leave && enter > 0.0)) return -1;
  if (hit) {
    for (int r = 0; r < 3; ++r) hit[r] = origin[r] + enter * dir[r];
  }
  return face;
}

// The light's direction of travel (its placement's +z).
inline vec3 light_travel(const lightcomponent* light) {
  const Matrix m = light_node_matrix(light);
  const vec3 d{m.m[2], m.m[6], m.m[10]};
  const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  return {d.x / len, d.y / len, d.z / len};
}

// Lambert's cosine of a face for light arriving from direction `to_light` (0 when
// the face turns away from it).
inline double lambert(int face, const double to_light[3]) {
  const double c = kFaceNormals[face][0] * to_light[0] + kFaceNormals[face][1] * to_light[1] +
                   kFaceNormals[face][2] * to_light[2];
  return std::max(0.0, c);
}

// What the light gives a point of a face: a directional light (travel) or a point
// light (position, range: inverse square windowed by the range).
struct LightModel {
  bool point = false;
  double travel[3] = {0, 0, 1};
  double position[3] = {0, 0, 0};
  double range = 1.0;
  double intensity = kLightIntensity;

  static LightModel directional(const vec3& t) {
    LightModel m;
    m.travel[0] = t.x;
    m.travel[1] = t.y;
    m.travel[2] = t.z;
    return m;
  }
  // The diffuse reflection (albedo / pi x radiance x cos) at a point of a face.
  double diffuse(int face, const double at[3]) const {
    double l[3];
    double radiance = intensity;
    if (point) {
      double d2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        l[k] = position[k] - at[k];
        d2 += l[k] * l[k];
      }
      const double d = std::sqrt(d2);
      for (double& c : l) c /= d;
      const double ratio = d / range;
      const double window = std::clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
      radiance *= window * window / d2;
    } else {
      for (int k = 0; k < 3; ++k) l[k] = -travel[k];
    }
    return kAlbedo / 3.14159265358979 * radiance * lambert(face, l);
  }
};

// The red, green and blue of every pixel of an rgba16f read-back.
inline std::vector<float> rgb_of(const std::vector<uint8_t>& bytes) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    for (int c = 0; c < 3; ++c) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + i + 2 * c, 2);
      out.push_back(half_to_float(h));
    }
  }
  return out;
}

// What a picture shows where the CPU reference is sure (pixel centres at least
// 3% of the cube's size inside or outside its silhouette).
struct PictureCheck {
  int cube_pixels = 0;          // surely inside
  int background_pixels = 0;    // surely outside
  int cube_misses = 0;          // inside, but showing the background colour
  int background_misses = 0;    // outside, but not the background colour
  int lit_pixels = 0;
  int lambert_misses = 0;       // lit pixels off the Lambert reference by more than 12%
  int unlit_pixels = 0;
  int unlit_misses = 0;         // unlit pixels brighter than 2% of the brightest lit one
  double face_mean[6] = {0, 0, 0, 0, 0, 0};
  int face_count[6] = {0, 0, 0, 0, 0, 0};
  std::string first_miss;
};

// rgb: width x height x 3 floats (row 0 at the top). Lit pixels are compared with
// the diffuse term of the light (the specular term of a surface of roughness 1 adds
// a few percent).
inline PictureCheck check_picture(const std::vector<float>& rgb, const View& v, const LightModel& light) {
  PictureCheck c;
  auto is_background = [&](std::size_t i) {
    for (int k = 0; k < 3; ++k) {
      if (std::abs(rgb[i * 3 + k] - kBackground[k]) > 2e-3f) return false;
    }
    return true;
  };
  double brightest = 0.0;
  for (int y = 0; y < v.height; ++y) {
    for (int x = 0; x < v.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * v.width + x);
      const int inner = face_at(v, x, y, 0.97);
      const int outer = face_at(v, x, y, 1.03);
      if (outer < 0) {
        ++c.background_pixels;
        if (!is_background(i)) {
          ++c.background_misses;
          if (c.first_miss.empty()) c.first_miss = "background at " + std::to_string(x) + "," + std::to_string(y);
        }
        continue;
      }
      if (inner < 0) continue;  // on the silhouette's edge
      ++c.cube_pixels;
      if (is_background(i)) {
        ++c.cube_misses;
        if (c.first_miss.empty()) c.first_miss = "cube at " + std::to_string(x) + "," + std::to_string(y);
        continue;
      }
      if (inner != outer) continue;  // near an edge between two faces
      const double value = rgb[i * 3 + 1];
      c.face_mean[inner] += value;
      ++c.face_count[inner];
      double hit[3];
      face_at(v, x, y, 1.0, hit);
      const double expected = light.diffuse(inner, hit);
      if (expected > 0.0) {
        ++c.lit_pixels;
        brightest = std::max(brightest, value);
        if (!(std::abs(value - expected) <= 0.12 * expected)) {
          ++c.lambert_misses;
          if (c.first_miss.empty()) {
            c.first_miss = "lit " + std::to_string(value) + " for " + std::to_string(expected) + " at " +
                           std::to_string(x) + "," + std::to_string(y);
          }
        }
      } else {
        ++c.unlit_pixels;
      }
    }
  }
  for (int f = 0; f < 6; ++f) {
    if (c.face_count[f]) c.face_mean[f] /= c.face_count[f];
  }
  for (int y = 0; y < v.height; ++y) {
    for (int x = 0; x < v.width; ++x) {
      double hit[3];
      const int inner = face_at(v, x, y, 0.97);
      if (inner < 0 || inner != face_at(v, x, y, 1.03, hit) || light.diffuse(inner, hit) > 0.0) continue;
      if (rgb[static_cast<std::size_t>(y * v.width + x) * 3 + 1] > 0.02 * brightest) ++c.unlit_misses;
    }
  }
  return c;
}

}  // namespace litscene
