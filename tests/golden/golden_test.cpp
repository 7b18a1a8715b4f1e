// Golden images of the bundled production and of two single-feature fixtures,
// rendered as a recording run renders them (golden_harness.h) at 160 x 90 and
// compared with the reviewed references in tests/golden/reference/ within the
// stated tolerance. scripts/golden.sh --update rewrites the references; a person
// looks at them before they are committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "golden_harness.h"
#include "music_gen/song.h"
#include "support/source_assets.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path fixture_folder(const std::string& name) {
  return testenv::source_dir() / "tests" / "golden" / "projects" / name;
}

// Record-mode frame (60 per second) of a time in seconds.
uint32_t frame_at(double seconds) { return static_cast<uint32_t>(seconds * 60.0 + 0.5); }

// Compares every shot of a finished run with its reference, or, in update mode,
// makes the shots the references.
void check_shots(const golden::Run& run, const fs::path& out) {
  for (const golden::Shot& shot : run.shots) {
    SCOPED_TRACE(shot.name);
    const fs::path picture_path = out / (shot.name + ".png");
    const fs::path reference_path = golden::reference_folder() / (shot.name + ".png");
    if (golden::update_mode()) {
      fs::create_directories(golden::reference_folder());
      fs::copy_file(picture_path, reference_path, fs::copy_options::overwrite_existing);
      continue;
    }
    const golden::Picture picture = golden::load_png(picture_path);
    ASSERT_EQ(picture.width, static_cast<uint32_t>(golden::kWidth));
    ASSERT_EQ(picture.height, static_cast<uint32_t>(golden::kHeight));
    const golden::Picture reference = golden::load_png(reference_path);
    ASSERT_FALSE(reference.rgba.empty()) << "no reference " << reference_path
                                         << " (make it with scripts/golden.sh --update and review it)";
    const golden::Difference d = golden::compare(picture, reference, golden::kPixelTolerance);
    ASSERT_TRUE(d.same_size) << "the reference has another size";
    EXPECT_LE(d.pixels_over, golden::kMaxPixelsOver)
        << "pixels differing by more than " << golden::kPixelTolerance << ": " << d.pixels_over * 100.0
        << " %; picture kept at " << picture_path;
    EXPECT_LE(d.mean, golden::kMaxMean) << "mean channel difference; picture kept at " << picture_path;
  }
}

TEST(GoldenCompare, CountsPixelsBeyondTheToleranceAndTheMeanDifference) {
  golden::Picture a{2, 1, {10, 10, 10, 255, 200, 200, 200, 255}};
  golden::Picture b{2, 1, {10, 10, 10, 255, 230, 200, 200, 0}};  // alpha is not compared
  golden::Difference d = golden::compare(a, b, 24);
  EXPECT_TRUE(d.same_size);
  EXPECT_DOUBLE_EQ(d.pixels_over, 0.5);
  EXPECT_DOUBLE_EQ(d.mean, 30.0 / 6.0);
  EXPECT_EQ(d.max_channel, 30);
  EXPECT_DOUBLE_EQ(golden::compare(a, b, 30).pixels_over, 0.0) << "a difference at the tolerance passes";
  golden::Picture c{1, 2, a.rgba};
  EXPECT_FALSE(golden::compare(a, c, 24).same_size);
  EXPECT_FALSE(golden::compare(a, golden::Picture{}, 24).same_size);
}

// The moments shot of a project: by default one 6 s after its start, reached
// by jumping ahead. Projects whose pictures carry state from frame to frame
// (particles, ribbon trails) are rendered frame by frame from the frame before
// they start, so each step's time is one frame's, as in a recording.
struct Moment {
  const char* suffix;  // appended to "production_<project>"
  double seconds;      // after the project's start
  bool stateful;
};
std::vector<Moment> moments_of(const std::string& project) {
  if (project == "ember" || project == "pulse") return {{"", 1.0, true}};
  // The prism's crystals seen from the wide camera, then the usual moment.
  if (project == "prism") return {{"_wide", 1.0, false}, {"", 6.0, false}};
  return {{"", 6.0, false}};
}

// The first half second of the opening frame by frame (what a headless
// recording shows first), then the moments of every other project in order.
golden::Run production_run() {
  golden::Run run;
  run.source_assets = {"projects", "models"};
  for (uint32_t f = 0; f <= 30; ++f) run.frames.push_back(f);
  run.shots = {{"production_opening_0s00", 0}, {"production_opening_0s50", 30}};
  for (size_t i = 1; i < song::kSections.size(); ++i) {
    const double start = song::section_frames(i).start / 100.0;
    const std::string name = song::kSections[i].project;
    for (const Moment& m : moments_of(name)) {
      const uint32_t f = frame_at(start + m.seconds);
      const uint32_t first = m.stateful ? frame_at(start) - 1 : f - 1;
      for (uint32_t k = first; k <= f; ++k) run.frames.push_back(k);
      run.shots.push_back({"production_" + name + m.suffix, f});
    }
  }
  return run;
}

// The lines of a run's log that report a shader that did not build (compiler
// errors, programs kept from an earlier build or refused) or a binding nothing
// wrote, so that such a fault fails the test even when the picture happens to
// stay close to its reference.
std::vector<std::string> logged_errors(const fs::path& out) {
  std::vector<std::string> errors;
  const std::string text = testenv::read_text_file(out / "app_log.txt");
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    for (const char* mark : {": error:", "did not build", "did not compile", "is refused", "Missing:"}) {
      if (line.find(mark) != std::string::npos) {
        errors.push_back(line);
        break;
      }
    }
    begin = end + 1;
  }
  return errors;
}

TEST(GoldenImages, TheProductionMatchesItsReferences) {
  testenv::TempDir dir;
  const golden::Run run = production_run();
  const std::string error = golden::render(run, dir.path() / "production");
  ASSERT_EQ(error, "");
  for (const std::string& line : logged_errors(dir.path() / "production")) ADD_FAILURE() << "logged: " << line;
  check_shots(run, dir.path() / "production");
}

golden::Run fixture_run() {
  golden::Run run;
  run.source_assets = {"models"};
  run.extra_projects = {fixture_folder("fixture_spot")};
  run.projects = {"fixture_spot"};
  run.frames = {0, 1, 2, 59, 60};
  run.shots = {{"fixture_spot_0s00", 0}, {"fixture_spot_1s00", 60}};
  return run;
}

TEST(GoldenImages, TheSpotLightFixtureMatchesItsReferences) {
  testenv::TempDir dir;
  const golden::Run run = fixture_run();
  ASSERT_TRUE(fs::exists(fixture_folder("fixture_spot") / "graph.json"));
  const std::string error = golden::render(run, dir.path() / "fixture");
  ASSERT_EQ(error, "");
  check_shots(run, dir.path() / "fixture");
}

// The spot-light fixture through the output buffer's post chain: depth of field,
// glow, an aberration of the tagged ball and a tone curve.
TEST(GoldenImages, ThePostEffectFixtureMatchesItsReferences) {
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"models"};
  run.extra_projects = {fixture_folder("fixture_post")};
  run.projects = {"fixture_post"};
  run.frames = {0, 1, 2, 59, 60};
  run.shots = {{"fixture_post_0s00", 0}, {"fixture_post_1s00", 60}};
  ASSERT_TRUE(fs::exists(fixture_folder("fixture_post") / "graph.json"));
  const std::string error = golden::render(run, dir.path() / "fixture");
  ASSERT_EQ(error, "");
  for (const std::string& line : logged_errors(dir.path() / "fixture")) ADD_FAILURE() << "logged: " << line;
  check_shots(run, dir.path() / "fixture");
}

// Each texture generator's image on a block of its own (the materials sample
// their albedo textures): the scene's depth, depth bands and normals, a tag
// mask, a ramp, a user program and the spectrogram, black here (no sound
// server). The G-buffer images feed back from the frames before, so the shot
// is taken a few frames in.
TEST(GoldenImages, TheTextureGeneratorFixtureMatchesItsReferences) {
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"models"};
  run.extra_projects = {fixture_folder("fixture_texgen")};
  run.projects = {"fixture_texgen"};
  run.frames = {0, 1, 2, 3, 4, 5, 6};
  run.shots = {{"fixture_texgen_6", 6}};
  ASSERT_TRUE(fs::exists(fixture_folder("fixture_texgen") / "graph.json"));
  const std::string error = golden::render(run, dir.path() / "texgen");
  ASSERT_EQ(error, "");
  for (const std::string& line : logged_errors(dir.path() / "texgen")) ADD_FAILURE() << "logged: " << line;
  check_shots(run, dir.path() / "texgen");
}

// A sphere drawn by the raymarcher's default program between two mesh blocks,
// lit by the directional light and shadowed with them (its shadow on the ground,
// theirs on it).
TEST(GoldenImages, TheRaymarchFixtureMatchesItsReferences) {
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"models"};
  run.extra_projects = {fixture_folder("fixture_raymarch")};
  run.projects = {"fixture_raymarch"};
  run.frames = {0, 1, 2};
  run.shots = {{"fixture_raymarch_2", 2}};
  ASSERT_TRUE(fs::exists(fixture_folder("fixture_raymarch") / "graph.json"));
  const std::string error = golden::render(run, dir.path() / "raymarch");
  ASSERT_EQ(error, "");
  for (const std::string& line : logged_errors(dir.path() / "raymarch")) ADD_FAILURE() << "logged: " << line;
  check_shots(run, dir.path() / "raymarch");
}

// A block hovering over a mirror floor: the raytracer traces the floor's
// reflection of the block through its partition; the reflection sits under the
// block, upside down, in the block's colour.
TEST(GoldenImages, TheRaytraceFixtureMatchesItsReferences) {
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"models"};
  run.extra_projects = {fixture_folder("fixture_raytrace")};
  run.projects = {"fixture_raytrace"};
  run.frames = {0, 1, 2};
  run.shots = {{"fixture_raytrace_2", 2}};
  ASSERT_TRUE(fs::exists(fixture_folder("fixture_raytrace") / "graph.json"));
  const std::string error = golden::render(run, dir.path() / "raytrace");
  ASSERT_EQ(error, "");
  for (const std::string& line : logged_errors(dir.path() / "raytrace")) ADD_FAILURE() << "logged: " << line;
  check_shots(run, dir.path() / "raytrace");
}

// A copy of a fixture project with one parameter of its components of a type set
// (the copy's folder is named after the project, as the run expects).
fs::path fixture_copy_with(const std::string& fixture, const fs::path& into, const std::string& type,
                           const std::string& parameter, double value) {
  const fs::path folder = into / fixture;
  fs::create_directories(folder);
  for (const fs::directory_entry& entry : fs::directory_iterator(fixture_folder(fixture))) {
    fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  json graph = json::parse(testenv::read_text_file(folder / "graph.json"));
  int changed = 0;
  for (json& c : graph.at("components")) {
    if (c.at("type") != type) continue;
    for (json& v : c.at("variables").at("variables")) {
      if (v.at("name") == parameter) {
        v.at("value").at("v") = value;
        ++changed;
      }
    }
  }
  EXPECT_EQ(changed, 1) << type << " / " << parameter;
  std::ofstream(folder / "graph.json") << graph.dump(2);
  return folder;
}

// Mean colour (r, g, b in 0..255) of a picture's pixels in [x0, x1) x [y0, y1).
std::array<double, 3> region_mean(const golden::Picture& p, int x0, int y0, int x1, int y1) {
  std::array<double, 3> sum{};
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) sum[c] += p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4 + c];
    }
  }
  const double n = static_cast<double>((x1 - x0) * (y1 - y0));
  for (double& v : sum) v /= n;
  return sum;
}

// An orange glowing wall on a pale floor beside a chalk block, all voxelized:
// the picture matches its reference, and against the same frames with the
// voxelizer switched off the floor at the wall's foot gains the wall's red (voxel
// light) and the air beside the wall gains fog in the wall's colour.
TEST(GoldenImages, TheVoxelFixtureShowsVoxelLightAndFog) {
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"models"};
  run.extra_projects = {fixture_folder("fixture_voxel")};
  run.projects = {"fixture_voxel"};
  run.frames = {0, 1, 2, 3};
  run.shots = {{"fixture_voxel_3", 3}};
  ASSERT_TRUE(fs::exists(fixture_folder("fixture_voxel") / "graph.json"));
  const std::string error = golden::render(run, dir.path() / "voxel");
  ASSERT_EQ(error, "");
  for (const std::string& line : logged_errors(dir.path() / "voxel")) ADD_FAILURE() << "logged: " << line;
  check_shots(run, dir.path() / "voxel");

  golden::Run off = run;
  off.extra_projects = {fixture_copy_with("fixture_voxel", dir.path() / "off_project", "Voxelizer", "enabled", 0.0)};
  ASSERT_EQ(golden::render(off, dir.path() / "off"), "");
  const golden::Picture with = golden::load_png(dir.path() / "voxel" / "fixture_voxel_3.png");
  const golden::Picture without = golden::load_png(dir.path() / "off" / "fixture_voxel_3.png");
  ASSERT_EQ(with.width, static_cast<uint32_t>(golden::kWidth));
  ASSERT_EQ(without.width, static_cast<uint32_t>(golden::kWidth));
  struct Region {
    const char* what;
    int x0, y0, x1, y1;
    double red_gain;  // at least, 0..255
  };
  // At 160 x 90 the wall fills x 50..92, y 21..54; the floor meets the sky at y 36.
  const Region regions[] = {{"the floor at the wall's foot", 60, 55, 80, 65, 15.0},
                            {"the air beside the wall", 92, 24, 100, 34, 5.0}};
  for (const Region& r : regions) {
    SCOPED_TRACE(r.what);
    const std::array<double, 3> on = region_mean(with, r.x0, r.y0, r.x1, r.y1);
    const std::array<double, 3> plain = region_mean(without, r.x0, r.y0, r.x1, r.y1);
    EXPECT_GE(on[0] - plain[0], r.red_gain) << "red " << on[0] << " with the voxelizer, " << plain[0] << " without";
    // Red gains more than blue: the light is the wall's orange, not a grey haze.
    EXPECT_GT(on[0] - plain[0], on[2] - plain[2]) << "blue " << on[2] << " with, " << plain[2] << " without";
  }
}

// The generator fixture with the spectrogram's block taking a merge of the user
// program's stripes and the ramp instead, its first factor keyed by a triangle
// wave: the block brightens from frame 3 to frame 6.
TEST(GoldenImages, TheValueAndMergeFixtureMatchesItsReferences) {
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"models"};
  run.extra_projects = {fixture_folder("fixture_values")};
  run.projects = {"fixture_values"};
  run.frames = {0, 1, 2, 3, 4, 5, 6};
  run.shots = {{"fixture_values_3", 3}, {"fixture_values_6", 6}};
  ASSERT_TRUE(fs::exists(fixture_folder("fixture_values") / "graph.json"));
  const std::string error = golden::render(run, dir.path() / "values");
  ASSERT_EQ(error, "");
  for (const std::string& line : logged_errors(dir.path() / "values")) ADD_FAILURE() << "logged: " << line;
  check_shots(run, dir.path() / "values");
}

// A copy of the post fixture whose output buffer's chain also holds effects that
// cannot draw: a file effect naming a missing file in front, a custom block that
// never compiles in the middle (the folder is named after the project).
fs::path post_fixture_with_failing_effects(const fs::path& into) {
  const fs::path folder = into / "fixture_post";
  fs::create_directories(folder);
  for (const fs::directory_entry& entry : fs::directory_iterator(fixture_folder("fixture_post"))) {
    fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  json graph = json::parse(testenv::read_text_file(folder / "graph.json"));
  uint64_t next_id = 0;
  uint64_t next_uuid = 0;
  for (const json& c : graph.at("components")) {
    next_id = std::max(next_id, c.at("id").get<uint64_t>());
    for (const json& out : c.value("outputs", json::array())) next_id = std::max(next_id, out.at("id").get<uint64_t>());
    next_uuid = std::max(next_uuid, c.at("uuid").get<uint64_t>());
  }
  auto add = [&](const std::string& type, const std::string& name, const std::string& parameter,
                 const std::string& text) {
    const uint64_t id = ++next_id;
    const uint64_t pin = ++next_id;
    graph.at("components")
        .push_back(
            {{"id", id},
             {"name", name},
             {"outputs", json::array({{{"id", pin}}})},
             {"parent_id", 0},
             {"type", type},
             {"uuid", ++next_uuid},
             {"variables",
              {{"branch_name", name},
               {"variables", json::array({{{"name", parameter}, {"type", 12}, {"value", {{"text", text}}}}})}}}});
    return pin;
  };
  const uint64_t missing = add("PostCustomExternal", "Missing", "path", "shaders/custom/post/missing.fsh");
  const uint64_t broken = add("PostCustom", "Broken", "program", "\n{\n    outColor = vec4(1.0, 0.0;\n}\n");
  int chains = 0;
  for (json& c : graph.at("components")) {
    if (c.at("type") != "OutputBuffer") continue;
    for (json& in : c.at("inputs")) {
      if (in.at("name") != "post") continue;
      json& list = in.at("outputs");
      list.insert(list.begin() + 1, broken);
      list.insert(list.begin(), missing);
      ++chains;
    }
  }
  EXPECT_EQ(chains, 1);
  std::ofstream(folder / "graph.json") << graph.dump(2);
  return folder;
}

// A recording of a project whose chain holds effects that cannot draw shows the
// picture of the chain without them, frame for frame.
TEST(GoldenImages, EffectsThatCannotDrawLeaveThePostFixturesPicture) {
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"models"};
  run.extra_projects = {fixture_folder("fixture_post")};
  run.projects = {"fixture_post"};
  run.frames = {0, 1, 2};
  run.shots = {{"first", 0}, {"third", 2}};
  ASSERT_EQ(golden::render(run, dir.path() / "plain"), "");
  golden::Run failing = run;
  failing.extra_projects = {post_fixture_with_failing_effects(dir.path() / "failing_project")};
  ASSERT_EQ(golden::render(failing, dir.path() / "failing"), "");
  const std::vector<std::string> errors = logged_errors(dir.path() / "failing");
  EXPECT_FALSE(errors.empty()) << "the broken block's compile errors are logged";
  for (const golden::Shot& shot : run.shots) {
    SCOPED_TRACE(shot.name);
    const golden::Picture plain = golden::load_png(dir.path() / "plain" / (shot.name + ".png"));
    const golden::Picture with = golden::load_png(dir.path() / "failing" / (shot.name + ".png"));
    ASSERT_EQ(plain.width, static_cast<uint32_t>(golden::kWidth));
    const golden::Difference d = golden::compare(with, plain, 0);
    ASSERT_TRUE(d.same_size);
    EXPECT_EQ(d.max_channel, 0) << "mean difference " << d.mean << ", " << d.pixels_over * 100.0
                                << " % of the pixels differ";
    // Not a blank picture twice: the spot-lit floor and the two shapes.
    int lit = 0;
    for (std::size_t i = 0; i < plain.rgba.size(); i += 4) lit += plain.rgba[i] + plain.rgba[i + 1] > 40 ? 1 : 0;
    EXPECT_GT(lit, golden::kWidth * golden::kHeight / 10);
  }
}

TEST(GoldenImages, RecordModeRendersTheSameFramesTwiceByteForByte) {
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"projects", "models"};
  run.frames = {0, 1, 2, 3, 4, 5, 6};
  run.shots = {{"first", 0}, {"sixth", 6}};
  ASSERT_EQ(golden::render(run, dir.path() / "a"), "");
  ASSERT_EQ(golden::render(run, dir.path() / "b"), "");
  for (const golden::Shot& shot : run.shots) {
    const std::string a = testenv::read_text_file(dir.path() / "a" / (shot.name + ".png"));
    const std::string b = testenv::read_text_file(dir.path() / "b" / (shot.name + ".png"));
    ASSERT_FALSE(a.empty()) << shot.name;
    EXPECT_TRUE(a == b) << shot.name << ": two recordings of the same frame differ";
  }
  // The frames move: the opening is animated from its first beat.
  EXPECT_NE(testenv::read_text_file(dir.path() / "a" / "first.png"),
            testenv::read_text_file(dir.path() / "a" / "sixth.png"));
}

// The committed production as the generator describes it: every project of the
// default list draws through a scene player into an output buffer, with a keyed
// camera, shadowing lights and mesh renderers over the imported models, and the
// timeline hands over from project to project on the score's bar lines, with the
// generated track as its music.
TEST(ProductionFiles, EveryProjectIsARealSceneOnTheScoresGrid) {
  const fs::path projects = testenv::source_dir() / "assets" / "projects";
  for (size_t i = 0; i < song::kSections.size(); ++i) {
    const std::string name = song::kSections[i].project;
    SCOPED_TRACE(name);
    const json graph = json::parse(testenv::read_text_file(projects / name / "graph.json"));
    std::map<std::string, int> count;
    std::set<uint64_t> uuids;
    bool shadows = false;
    for (const json& c : graph.at("components")) {
      count[c.at("type").get<std::string>()]++;
      uuids.insert(c.at("uuid").get<uint64_t>());
      if (c.at("type") == "Light") {
        for (const json& v : c.at("variables").at("variables")) {
          if (v.at("name") == "shadowcasting" && v.at("value").at("v").get<double>() > 0.5) shadows = true;
        }
      }
    }
    EXPECT_EQ(count["Sceneplayer"], 1);
    EXPECT_EQ(count["OutputBuffer"], 1);
    EXPECT_GE(count["Camera"], 1);
    EXPECT_GE(count["Light"], 1);
    EXPECT_GE(count["Meshrenderer"], 2);
    EXPECT_TRUE(shadows) << "no light casts shadows";

    const json timeline = json::parse(testenv::read_text_file(projects / name / "sequencer.json"));
    EXPECT_EQ(timeline.at("global").at("audio_track_name"), "music/production.wav");
    EXPECT_EQ(timeline.at("global").at("frame_end"), song::kLengthTimelineFrames);
    const json& entries = timeline.at("projects");
    ASSERT_EQ(entries.size(), song::kSections.size());
    for (size_t k = 0; k < entries.size(); ++k) {
      EXPECT_EQ(entries[k].at("name"), song::kSections[k].project);
      EXPECT_EQ(entries[k].at("ranges")[0].at("frame_start"), song::section_frames(k).start);
      EXPECT_EQ(entries[k].at("ranges")[0].at("frame_end"), song::section_frames(k).end);
    }
    // Keys on this project's own components, on bar and beat frames of its section.
    int keys = 0;
    for (const json& c : timeline.at("components")) {
      EXPECT_TRUE(uuids.contains(c.at("uuid").get<uint64_t>())) << "a key track names a component of another graph";
      if (!c.contains("cvars")) continue;
      for (const json& track : c.at("cvars")) {
        for (const json& k : track.at("keyframes")) {
          const int frame = k.at("frame").get<int>();
          EXPECT_GE(frame, song::section_frames(i).start);
          EXPECT_LE(frame, song::section_frames(i).end + song::kFramesPerBar);
          ++keys;
        }
      }
    }
    EXPECT_GT(keys, 10) << "the project is not animated";
    const json resources = json::parse(testenv::read_text_file(projects / name / "resources.json"));
    EXPECT_EQ(resources.at("scene_uri_resources")[0].at("path"), "models/production/shapes.gltf");
  }
}

// The production shows instancing, particles and generated geometry: the
// projects that carry them have the whole chain of each, connected.
TEST(ProductionFiles, InstancesParticlesAndGeneratedGeometryAreOnStage) {
  const fs::path projects = testenv::source_dir() / "assets" / "projects";
  struct Want {
    const char* project;
    std::vector<const char*> types;
  };
  const std::vector<Want> wants = {
      {"ember",
       {"ParticleContainer", "ParticleEmitterPrimitive", "ParticleModifierVelocity", "ParticleModifierCurl",
        "ParticleModifierAttractor", "ParticleModifierColorize", "ParticleRendererInstanced"}},
      {"canopy",
       {"InstancingVolume", "Replicator", "InstanceModifierRandomizer", "InstanceModifierFactorToScale",
        "ModifierFactorNoise"}},
      {"prism", {"Primitive", "GeometrySubdivide", "GeometryCopyDeform", "GeometryRebuildNormals", "GeometryMirror",
                 "VertexModifierNoise"}},
      {"pulse", {"ParticleContainer", "ParticleEmitterPrimitive", "ParticleModifierSwirl", "ParticleRendererRibbon"}},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.project);
    const json graph = json::parse(testenv::read_text_file(projects / want.project / "graph.json"));
    std::map<std::string, int> count;
    size_t connections = 0;
    for (const json& c : graph.at("components")) {
      count[c.at("type").get<std::string>()]++;
      for (const json& in : c.value("inputs", json::array())) {
        if (in.contains("outputs")) connections += in.at("outputs").size();
      }
    }
    for (const char* type : want.types) EXPECT_GE(count[type], 1) << type;
    // Each wanted node feeds or is fed, besides the scene's own connections.
    EXPECT_GE(connections, want.types.size() + 3) << "the chains are connected";
  }
}

// Every file under a folder by relative path, with its bytes.
std::map<std::string, std::string> folder_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).generic_string()] = testenv::read_text_file(entry.path());
    }
  }
  return files;
}

// The generator writes the same production twice (its ids and unique ids do not
// depend on the clock), and what it writes is a whole production: every project
// file of the list, the models file and the fixture.
TEST(ProductionGenerator, TwoRunsWriteTheSameBytes) {
  testenv::TempDir dir;
  std::vector<std::map<std::string, std::string>> outputs;
  for (const char* run : {"a", "b"}) {
    // A second apart, so that ids taken from the wall clock (whole seconds) would differ.
    if (!outputs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const fs::path assets = dir.path() / run / "assets";
    // The generator measures the nodes with the editor's node font.
    for (const char* folder : {"shaders", "internal", "fonts/ui"}) {
      ASSERT_TRUE(testenv::copy_source_asset(folder, assets)) << folder;
    }
    const std::string command = std::string("cd '") + (dir.path() / run).string() + "' && '" +
                                testenv::gen_production_file().string() + "' '" + assets.string() + "/' '" + (dir.path() / run / "fixtures").string() +
                                "' > generator.txt 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << testenv::read_text_file(dir.path() / run / "generator.txt");
    fs::remove_all(assets / "shaders");
    fs::remove_all(assets / "internal");
    fs::remove_all(assets / "fonts");
    fs::remove_all(assets / "shaders_cache");
    fs::remove_all(assets / "TybKestruneShaderCache");
    outputs.push_back(folder_files(dir.path() / run));
    outputs.back().erase("generator.txt");
    outputs.back().erase("app_log.txt");
    outputs.back().erase("resources_used.txt");
  }
  for (const song::Section& section : song::kSections) {
    for (const char* file : {"graph.json", "resources.json", "sequencer.json", "variables.json"}) {
      EXPECT_TRUE(outputs[0].contains(std::string("assets/projects/") + section.project + "/" + file))
          << section.project << "/" << file;
    }
  }
  EXPECT_TRUE(outputs[0].contains("assets/models/production/shapes.gltf"));
  EXPECT_TRUE(outputs[0].contains("fixtures/fixture_spot/graph.json"));
  EXPECT_TRUE(outputs[0].contains("fixtures/fixture_texgen/graph.json"));
  EXPECT_TRUE(outputs[0].contains("fixtures/fixture_raymarch/graph.json"));
  EXPECT_TRUE(outputs[0].contains("fixtures/fixture_voxel/graph.json"));
  ASSERT_EQ(outputs[0].size(), outputs[1].size());
  for (const auto& [path, bytes] : outputs[0]) {
    EXPECT_TRUE(outputs[1][path] == bytes) << path << " differs between two runs";
  }
}

}  // namespace
