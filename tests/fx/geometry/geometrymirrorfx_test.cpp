// The mirror node: its params record for the plane, and the GPU-generated output
// (source plus reflection, reversed winding) against the CPU reflection of the
// same vertices, for one- and two-surface sources and for a GPU-allocated source.
#include "fx/geometry/geometrymirrorfx.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fx/geometry/geometry_processor_env.h"
#include "engine/scene/shape_mesh.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/node_transform.h"

namespace {

using geotest::near3;

// The tests set a plane through the node's transform, generate, and hand the read-back output to
// expect_mirrored, which computes the reflection on the CPU with the two reflect helpers.
class MirrorTest : public geotest::ProcessorTest {
 protected:
  geometrymirrorfx* mirror(const std::string& name, const std::string& object) {
    auto* m = node<geometrymirrorfx>("GeometryMirror", name);
    if (m && !object.empty()) set_text(m, "Object", object);
    return m;
  }

  // Albedo is part of the source so that a test can show that the mirrored output leaves it out.
  static VertexLayout layout() {
    return {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Albedo),
            vertex_attribute_builtin(VertexSlot::Normals), vertex_attribute_builtin(VertexSlot::UV0)};
  }

  // p reflected across n . p = d (n of any length).
  static vec3 reflect_point(vec3 p, vec3 n, float d) {
    // Dividing by n . n makes the length of n drop out, provided d is scaled with it. With n = (0,
    // 2, 0) and d = 2, the plane y = 1, the point y = 3 gives k = 2 * (6 - 2) / 4 = 2 and lands at
    // 3 - 4 = -1.
    const float k = 2.0f * (dot(n, p) - d) / dot(n, n);
    return p - n * k;
  }
  // A direction has no position, so the plane's offset plays no part.
  static vec3 reflect_direction(vec3 v, vec3 n) { return v - n * (2.0f * dot(n, v) / dot(n, n)); }

  // The output equals the source followed by its reflection, surface by surface.
  void expect_mirrored(const geotest::ReadBack& out, const std::vector<vec3>& positions,
                       const std::vector<vec3>& normals, const std::vector<std::vector<uint32_t>>& indices, vec3 n,
                       float d) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. The size checks come
    // first because the loops index the arrays without a bound of their own.
    const auto v = static_cast<uint32_t>(positions.size());
    ASSERT_EQ(out.vertices, 2 * v);
    ASSERT_EQ(out.positions.size(), 2u * v);
    for (uint32_t i = 0; i < v; ++i) {
      EXPECT_TRUE(near3(out.positions[i], positions[i], 1e-6f)) << "copy " << i;
      EXPECT_TRUE(near3(out.positions[v + i], reflect_point(positions[i], n, d), 1e-4f)) << "reflection " << i;
    }
    // Passing no normals skips this part, for sources that have none.
    if (!normals.empty()) {
      ASSERT_EQ(out.normals.size(), 2u * v);
      for (uint32_t i = 0; i < v; ++i) {
        EXPECT_TRUE(near3(out.normals[i], normals[i], 1e-6f)) << "normal " << i;
        EXPECT_TRUE(near3(out.normals[v + i], reflect_direction(normals[i], n), 1e-4f)) << "reflected normal " << i;
      }
    }
    ASSERT_EQ(out.indices.size(), indices.size());
    for (std::size_t s = 0; s < indices.size(); ++s) {
      const std::vector<uint32_t>& src = indices[s];
      const std::size_t t = src.size() / 3;
      // Words 44 onwards hold the triangle count of each surface, which must have doubled for each
      // one separately.
      ASSERT_EQ(out.word(44 + static_cast<uint32_t>(s)), 2 * t) << "surface " << s;
      ASSERT_EQ(out.indices[s].size(), 2 * src.size());
      for (std::size_t k = 0; k < t; ++k) {
        const uint32_t* o = &out.indices[s][3 * k];
        const uint32_t* r = &out.indices[s][3 * (t + k)];
        EXPECT_EQ((std::vector<uint32_t>{o[0], o[1], o[2]}),
                  (std::vector<uint32_t>{src[3 * k], src[3 * k + 1], src[3 * k + 2]}));
        // A reflection turns a triangle's winding round, so the last two corners are swapped to
        // undo it: with v = 24, the source triangle 0, 1, 2 is expected as 24, 26, 25. Here the
        // order of the triangles is fixed too: reflection k stands at t + k.
        EXPECT_EQ((std::vector<uint32_t>{r[0], r[1], r[2]}),
                  (std::vector<uint32_t>{src[3 * k] + v, src[3 * k + 2] + v, src[3 * k + 1] + v}))
            << "reflected triangles keep facing outwards";
      }
    }
  }
};

TEST_F(MirrorTest, TheParamsRecordHoldsThePlaneOfTheNodeTransform) {
  struct Case {
    const char* label;
    vec3 position;
    vec3 rotation;
    vec3 normal;
    float offset;
  };
  // The normal is the node's y axis after rotation, and the offset is its dot product with the
  // position. In the last case y turns to -x, so (-1, 0, 0) . (1, 5, 0) = -1; the 5 lies in the
  // plane and does not count.
  const Case cases[] = {
      {"default: the plane y = 0", {0, 0, 0}, {0, 0, 0}, {0, 1, 0}, 0.0f},
      {"x turned 90 degrees, through z = 2", {0, 0, 2}, {90, 0, 0}, {0, 0, 1}, 2.0f},
      {"z turned 90 degrees", {1, 5, 0}, {0, 0, 90}, {-1, 0, 0}, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    geometrymirrorfx* m = mirror(std::string("M") + std::to_string(&c - cases), "");
    ASSERT_NE(m, nullptr);
    set(m, "Position", {c.position.x, c.position.y, c.position.z});
    set(m, "Rotation", {c.rotation.x, c.rotation.y, c.rotation.z});
    const GeometryMirrorParams p = geometry_mirror_params(m->node_matrix(), 2, 1);
    EXPECT_TRUE(near3({p.normal[0], p.normal[1], p.normal[2]}, c.normal, 1e-6f));
    EXPECT_NEAR(p.offset, c.offset, 1e-5f);
    // The two capacities are left at zero by this function, which is given only the matrix, the
    // surface count and the surface index.
    EXPECT_EQ(p.index_capacity, 0u);
    EXPECT_EQ(p.vertex_capacity, 0u);
    EXPECT_EQ(p.surface_count, 2u);
    EXPECT_EQ(p.surface_index, 1u);
  }
}

// A unit cube away from the plane: twice the vertices, the second half the CPU
// reflection of the first, for several planes and both mirroring types.
TEST_F(MirrorTest, AnOffsetCubeComesOutWithItsReflectionAcrossThePlane) {
  GeometryInformation* cube = mesh_create_cube_split_faces(layout(), 1.0f, 1);
  ASSERT_NE(cube, nullptr);
  translate(cube, {0.3f, 2.0f, -0.5f});
  publish(cube, "cube");
  const std::vector<vec3> positions = cpu_vec3s(cube, VertexSlot::Coords);
  const std::vector<vec3> normals = cpu_vec3s(cube, VertexSlot::Normals);
  const std::vector<std::vector<uint32_t>> indices = {cpu_indices(cube->surfaces[0])};
  ASSERT_EQ(cube->surfaces.size(), 1u);

  struct Case {
    const char* label;
    vec3 position;
    vec3 rotation;
    float type;
  };
  const Case cases[] = {
      {"plane y = 0", {0, 0, 0}, {0, 0, 0}, 0.0f},
      {"plane z = 2", {0, 0, 2}, {90, 0, 0}, 0.0f},
      {"oblique plane", {0.5f, 1.0f, 0.0f}, {30, 10, 45}, 0.0f},
      {"refract is not implemented: the same reflection", {0, 0, 0}, {0, 0, 0}, 1.0f},
  };
  geometrymirrorfx* m = mirror("Mirror", "cube");
  ASSERT_NE(m, nullptr);
  // The output geometry exists as soon as the source is named, before the first generate.
  ASSERT_NE(m->output.geometry, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set(m, "Position", {c.position.x, c.position.y, c.position.z});
    set(m, "Rotation", {c.rotation.x, c.rotation.y, c.rotation.z});
    set(m, "Mirroring Type", {c.type});
    // One node serves all the cases, so this also shows that a new plane takes effect on an output
    // that was generated before.
    generate(m);
    const Matrix t = transform_matrix(c.position, c.rotation, {1, 1, 1});
    // Elements 1, 5 and 9 are the second column of the row-major matrix, the image of the y axis.
    // With scale 1 it keeps unit length.
    const vec3 n{t.m[1], t.m[5], t.m[9]};
    const float d = dot(n, c.position);
    const geotest::ReadBack out = read_output(m->output.geometry);
    ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
    EXPECT_EQ(out.word(1), 1u);
    EXPECT_EQ(out.word(2), (1u << VertexSlot::Coords) | (1u << VertexSlot::Normals) | (1u << VertexSlot::UV0))
        << "albedo is not carried";
    expect_mirrored(out, positions, normals, indices, n, d);
  }
  EXPECT_EQ(gputest::validation_errors(), 0u);
}

// Two surfaces: each doubles on its own; the output of one mirror feeds another
// (a GPU-allocated source), giving four copies.
TEST_F(MirrorTest, SurfacesDoubleOnTheirOwnAndAMirroredOutputMirrorsAgain) {
  GeometryInformation* plane = mesh_create_plane(layout(), 2.0f, 2, true, false);
  ASSERT_NE(plane, nullptr);
  ASSERT_EQ(plane->surfaces.size(), 2u);
  translate(plane, {1.0f, 0.5f, 3.0f});
  publish(plane, "plane");
  const std::vector<vec3> positions = cpu_vec3s(plane, VertexSlot::Coords);
  const std::vector<vec3> normals = cpu_vec3s(plane, VertexSlot::Normals);
  const std::vector<std::vector<uint32_t>> indices = {cpu_indices(plane->surfaces[0]),
                                                      cpu_indices(plane->surfaces[1])};

  geometrymirrorfx* first = mirror("First", "plane");
  ASSERT_NE(first, nullptr);
  set(first, "Rotation", {0.0f, 0.0f, 90.0f});  // the plane x = 0
  geometrymirrorfx* second = mirror("Second", "");
  ASSERT_NE(second, nullptr);
  set(second, "Position", {0.0f, 0.0f, 1.0f});
  set(second, "Rotation", {90.0f, 0.0f, 0.0f});  // the plane z = 1
  // The second mirror gets its source by connection instead of by name. Its output already has two
  // surfaces afterwards, before anything has been generated.
  input_connections_set(second->obj_input, {first->obj_output->id});
  second->OnInputConnected(second->obj_input->id);
  ASSERT_NE(second->output.geometry, nullptr);
  EXPECT_EQ(second->output.geometry->surfaces.size(), 2u);

  // The order matters: the second mirror reads on the GPU what the first one has written.
  generate(first);
  generate(second);
  const geotest::ReadBack once = read_output(first->output.geometry);
  expect_mirrored(once, positions, normals, indices, {-1, 0, 0}, 0.0f);
  const geotest::ReadBack twice = read_output(second->output.geometry);
  // The read-back of the first output serves as the source here, so this step tests only the
  // second reflection; the first was compared just before.
  expect_mirrored(twice, once.positions, once.normals, once.indices, {0, 0, 1}, 1.0f);
  EXPECT_EQ(twice.vertices, 4 * plane->vertex_count);
}

// The statistics come back from the GPU record a few frames late.
TEST_F(MirrorTest, TheStatisticsTextCountsTheMirroredMesh) {
  GeometryInformation* cube = mesh_create_cube_split_faces(layout(), 1.0f, 1);
  publish(cube, "cube");
  geometrymirrorfx* m = mirror("Mirror", "cube");
  ASSERT_NE(m, nullptr);
  // The loop runs two frames more than there are frame slots, so the delayed read-back has time to
  // reach the text. Advancing without generating would not exercise the node's own update.
  for (uint32_t f = 0; f <= kFrameSlotCount + 1; ++f) {
    generate(m);
    gputest::advance_frames(1);
  }
  const std::string expected = fmt::format("Faces:   {0}\nVertices:{1}\n", 2 * geometry_triangle_count(cube),
                                           2 * cube->vertex_count);
  const std::string& stats = m->param(GeometryMirrorParam::Geometry)->text;
  // rfind from position 0 matches only at the start, so the counts must open the text; the
  // attribute lines may follow in any place.
  EXPECT_EQ(stats.rfind(expected, 0), 0u) << stats;
  EXPECT_NE(stats.find("Normal:  Yes"), std::string::npos);
  EXPECT_NE(stats.find("Albedo:  No"), std::string::npos);
}

// Drawn by a mesh renderer: a sphere right of the view axis and its reflection
// across the plane x = 0 cover the pixels of the CPU ray cast of both spheres.
// Another mirror generates first in the same frame, so the drawn output does not
// start at the beginning of the shared data buffer.
TEST_F(MirrorTest, TheMirroredSphereDrawsWhereTheCpuRayCastSeesBothSpheres) {
  constexpr float kRadius = 0.6f;
  constexpr float kOffset = 1.0f;
  const VertexLayout sphere_layout = {vertex_attribute_builtin(VertexSlot::Coords),
                                      vertex_attribute_builtin(VertexSlot::Normals)};
  GeometryInformation* sphere = geometry_from_shape_mesh(sphere_layout, shape_mesh_create_subdivided_sphere(4));
  ASSERT_NE(sphere, nullptr);
  // The vertices are changed in place before publishing. The sphere then covers x from 0.4 to 1.6,
  // clear of the plane x = 0, so it does not overlap its reflection. Even scaling leaves the
  // normals right.
  for (uint32_t v = 0; v < sphere->vertex_count; ++v) {
    auto* p = reinterpret_cast<float*>(geometry_attribute_data(sphere, VertexSlot::Coords, v));
    p[0] = p[0] * kRadius + kOffset;
    p[1] *= kRadius;
    p[2] *= kRadius;
  }
  publish(sphere, "sphere");
  geometrymirrorfx* decoy = mirror("Decoy", "sphere");
  geometrymirrorfx* m = mirror("Mirror", "sphere");
  ASSERT_NE(decoy, nullptr);
  ASSERT_NE(m, nullptr);
  set(m, "Rotation", {0.0f, 0.0f, 90.0f});

  auto* renderer = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), "Renderer"));
  ASSERT_NE(renderer, nullptr);
  component_add_child_input(renderer);
  component_add_entity_output(renderer);
  project_->components->push_back(renderer);
  graph_structure_changed();
  // The renderer is connected only after its pins exist and the graph has been told of the new
  // node.
  input_connections_set(renderer->obj_input, {m->obj_output->id});
  renderer->OnInputChanged(renderer->obj_input->id);
  set(renderer, "position", {0.0f, 0.0f, kSphereDistance});

  auto* player = new modtest::StandInPlayer;
  player->camera = &camera_;
  // The mirrors stand before the renderer so that the mesh is generated by the time it is drawn,
  // and the decoy stands before the mirror under test to take the first place in the buffer.
  player->nodes = {decoy, m, renderer};
  project_->components->insert(project_->components->begin(), player);
  for (int f = 0; f < 3; ++f) {
    project_frame_render(context_.get(), Timestep{1.0f / 60.0f, f / 60.0f, false});
    gputest::wait_idle();
  }
  auto& list = *project_->components;
  // The player leaves the component list before it is deleted, so that the list is not left with a
  // dangling pointer.
  list.erase(std::remove(list.begin(), list.end(), player), list.end());
  delete player;
  EXPECT_GT(read_output(m->output.geometry).word(12), 0u) << "the drawn output is not the frame's first";

  const std::vector<float> z = view_depths();
  int inside_left = 0;
  int inside_right = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const vec3 d = pixel_ray(x, y);
      // The nearer hit of the two spheres and the ray's distance from each centre.
      float expected = std::numeric_limits<float>::quiet_NaN();
      float closest = 1e9f;
      for (float cx : {kOffset, -kOffset}) {
        const vec3 c{cx, 0.0f, kSphereDistance};
        // t is where the ray passes closest to the centre, and along is the gap left there.
        // Measured in radii, a distance below 1 is a hit.
        const float t = dot(c, d) / dot(d, d);
        const vec3 along = d * t - c;
        const float distance = std::sqrt(dot(along, along)) / kRadius;
        closest = std::min(closest, distance);
        if (distance < 1.0f) {
          // Half the chord inside the sphere, in units of t, leads back from the closest point to
          // the front surface. For a ray (0, 0, 1) at a centre (0, 0, 5) t is 5, back is 0.6 and
          // the depth is 4.4. The factor d.z turns the ray parameter into view depth.
          const float back = std::sqrt(kRadius * kRadius - dot(along, along)) / std::sqrt(dot(d, d));
          const float hit = (t - back) * d.z;
          if (std::isnan(expected) || hit < expected) expected = hit;
        }
      }
      const float got = z[static_cast<std::size_t>(y * kWidth + x)];
      // Pixels between 0.85 and 1.15 radii are not judged: near the outline the flat triangles and
      // the pixel raster, and not the ideal sphere, decide what is covered.
      if (closest < 0.85f) {
        (x < kWidth / 2 ? inside_left : inside_right) += 1;
        EXPECT_NEAR(got, expected, 0.03f) << "pixel " << x << ", " << y;
      } else if (closest > 1.15f) {
        EXPECT_TRUE(std::isnan(got)) << "pixel " << x << ", " << y << " should be empty, z " << got;
      }
    }
  }
  // Each half of the image needs its own count, or a missing sphere could go unnoticed if no pixel
  // had been compared there.
  EXPECT_GT(inside_left, 20) << "the reflection";
  EXPECT_GT(inside_right, 20) << "the source";
}

// A renderer that names the exported output ("object") instead of connecting to
// it is not told of a refresh: it reads the record every frame, and the replaced
// object lives until the end of the frame, so it never draws from freed memory.
TEST_F(MirrorTest, ARendererNamingTheExportedOutputFollowsEveryRefresh) {
  const VertexLayout sphere_layout = {vertex_attribute_builtin(VertexSlot::Coords),
                                      vertex_attribute_builtin(VertexSlot::Normals)};
  GeometryInformation* sphere = geometry_from_shape_mesh(sphere_layout, shape_mesh_create_subdivided_sphere(3));
  ASSERT_NE(sphere, nullptr);
  for (uint32_t v = 0; v < sphere->vertex_count; ++v) {
    auto* p = reinterpret_cast<float*>(geometry_attribute_data(sphere, VertexSlot::Coords, v));
    p[0] = p[0] * 0.6f + 1.0f;
    p[1] *= 0.6f;
    p[2] *= 0.6f;
  }
  publish(sphere, "sphere");
  auto* m = node<geometrymirrorfx>("GeometryMirror", "Mirror");
  ASSERT_NE(m, nullptr);
  set(m, "Export", {1.0f});
  set_text(m, "Object", "sphere");
  // With "Export" on, naming the source creates an output object, whose name the renderer looks up
  // below.
  ASSERT_NE(m->output.object, nullptr);

  auto* renderer = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), "Renderer"));
  ASSERT_NE(renderer, nullptr);
  component_add_child_input(renderer);
  component_add_entity_output(renderer);
  project_->components->push_back(renderer);
  graph_structure_changed();
  // The renderer gets only a name and no connection, so no input callback tells it when the mirror
  // replaces its output.
  set_text(renderer, "object", m->output.record.name);
  set(renderer, "position", {0.0f, 0.0f, kSphereDistance});

  auto* player = new modtest::StandInPlayer;
  player->camera = &camera_;
  player->nodes = {m, renderer};
  project_->components->insert(project_->components->begin(), player);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      const Object* replaced = m->output.object;
      set_text(m, "Object", "sphere");  // a refresh: a new output object
      // The old pointer is kept just to compare addresses and is not read through. Setting the
      // same source name again is enough to get a new object.
      ASSERT_NE(m->output.object, replaced);
    }
    for (int f = 0; f < 2; ++f) {
      project_frame_render(context_.get(), Timestep{1.0f / 60.0f, (round * 2 + f) / 60.0f, false});
      gputest::wait_idle();
      // The renderer must hold the new object in the first frame after the refresh already, not
      // one frame later.
      EXPECT_EQ(renderer->current_object, m->output.object) << "frame " << f;
    }
    int covered = 0;
    // NaN marks a pixel where nothing was drawn. The count shows that the renderer really draws
    // the object it points to.
    for (float z : view_depths()) covered += std::isnan(z) ? 0 : 1;
    EXPECT_GT(covered, 40) << "the sphere and its reflection are drawn";
  }
  auto& list = *project_->components;
  list.erase(std::remove(list.begin(), list.end(), player), list.end());
  delete player;
}

}  // namespace
