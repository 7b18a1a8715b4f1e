#include "sequencer/sequencer_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/graph/backups.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_files.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "sequencer_fixture.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/json_output.h"
#include "system/log_lines.h"

namespace {

using nlohmann::json;
using seqtest::SequencerFixture;
using seqtest::TestNode;

class TimelineFileTest : public SequencerFixture {
 protected:
  // Forgets the timeline, the tracks and the time state; components stay.
  void forget_timeline() {
    sequence_test_clear();
    keyframe_tracks_test_clear();
    sequencer_time_test_clear();
  }
  std::string save_text(Project* project) {
    project_set_current(project);
    const std::string path = dataGetFullPath(project->path + "/sequencer.json");
    EXPECT_TRUE(SequencerManager::Save(path));
    return testenv::read_text_file(path);
  }
  bool load(Project* project) {
    project_set_current(project);
    return SequencerManager::Load(project->path + "/sequencer.json");
  }
  void write_file(Project* project, const std::string& text) {
    testenv::write_text_file(asset(project->path + "/sequencer.json"), text);
  }
};

TEST_F(TimelineFileTest, WriterLayout) {
  Project* p = add_project("solo");
  TestNode* n = add_node(p, "n");
  TestNode* m = add_node(p, "m");
  n->uuid = 1000;
  m->uuid = 1001;
  n->amount.uuid = 5000;
  AddKeyframeValue(&n->amount, 0, {1.5f, 0, 0, 0});
  Sequence& s = sequence_get();
  s.frame_max = -1;
  s.current_frame = 5;
  FindOrAddProjectItem(s, p)->ranges = {{10, 20}};
  sequencer_time().audio_track_name = "music/a.ogg";

  // One keyframe, one component, one range a line; the values with the fewest
  // digits that give them back.
  const std::string expected =
      "{\"components\":[\n"
      " {\"cvars\":[\n"
      "  {\"active\":true,\"interpolated\":true,\"keyframes\":[\n"
      "   {\"frame\":0,\"v0\":1.5,\"v1\":0.0,\"v2\":0.0,\"v3\":0.0}],"
      "\"linear\":false,\"spherical\":false,\"uuid\":5000}],\"uuid\":1000},\n"
      " {\"uuid\":1001}],"
      "\"global\":{\"audio_track_name\":\"music/a.ogg\",\"auto_keyframe_enabled\":false,"
      "\"export_time_to_global\":false,\"export_variables\":false,\"frame_current\":5,\"frame_end\":4294967295,"
      "\"frame_start\":0,\"loop_enabled\":false,\"loop_end\":0,\"loop_start\":0,\"preview_selected_layer\":false,"
      "\"view_frame_range\":0.3,\"view_frame_start\":0},\"projects\":[\n"
      " {\"name\":\"solo\",\"ranges\":[\n"
      "  {\"frame_end\":20,\"frame_start\":10}]}]}";
  EXPECT_EQ(save_text(p), expected);
}

TEST_F(TimelineFileTest, RoundTripIsByteStableAndRestoresTheState) {
  Project* p1 = add_project("first");
  Project* p2 = add_project("second");
  TestNode* a = add_node(p1, "a");
  TestNode* b = add_node(p2, "b");
  TestNode* c = add_node(p2, "c");
  AddKeyframeValue(&a->amount, 100, {0.1f, -2.5f, 3e-7f, 1e9f});
  AddKeyframeValue(&a->amount, 0, {1, 2, 3, 4});
  AddKeyframeValue(&b->rotation, 50, {10, 20, 30, 0});
  AddKeyframeValue(&b->rotation, 150, {-10, 200, 0, 0});
  AddKeyframeValue(&c->speed, -20, {7, 0, 0, 0});
  KeyframeTrack* rotation = keyframe_track_find(&b->rotation);
  rotation->spherical = true;
  rotation->linear = true;
  rotation->highlighted = false;
  keyframe_track_find(&c->speed)->active = false;
  keyframe_track_find(&c->speed)->interpolated = false;

  Sequence& s = sequence_get();
  s.frame_max = 32000;
  s.current_frame = 1234;
  s.loop_start = 100;
  s.loop_end = 900;
  s.loop_enabled = true;
  s.first_visible_frame = 40;
  s.frame_pixel_width = 0.123f;
  s.export_time_to_global = true;
  FindOrAddProjectItem(s, p1)->ranges = {{0, 500}, {1000, 2000}};
  FindOrAddProjectItem(s, p2)->ranges = {{-5, 700}};
  SequencerTime& t = sequencer_time();
  t.export_variables = true;
  t.audio_track_name = "music/song.mp3";
  t.preview_selected_project = true;
  t.auto_keyframes = true;

  const std::string first = save_text(p1);
  const std::string second = save_text(p2);

  forget_timeline();
  ASSERT_TRUE(load(p1));
  ASSERT_TRUE(load(p2));
  EXPECT_EQ(save_text(p1), first);
  EXPECT_EQ(save_text(p2), second);

  // The state itself came back.
  Sequence& r = sequence_get();
  EXPECT_EQ(r.frame_max, 32000);
  EXPECT_EQ(r.current_frame, 1234);
  EXPECT_EQ(r.loop_start, 100);
  EXPECT_EQ(r.loop_end, 900);
  EXPECT_TRUE(r.loop_enabled);
  EXPECT_EQ(r.first_visible_frame, 40);
  EXPECT_EQ(r.frame_pixel_width, 0.123f);
  EXPECT_TRUE(r.export_time_to_global);
  EXPECT_TRUE(sequencer_time().export_variables);
  EXPECT_EQ(sequencer_time().audio_track_name, "music/song.mp3");
  EXPECT_TRUE(sequencer_time().preview_selected_project);
  ASSERT_EQ(FindOrAddProjectItem(r, p1)->ranges.size(), 2u);
  EXPECT_EQ(FindOrAddProjectItem(r, p1)->ranges[1].end, 2000);
  EXPECT_EQ(FindOrAddProjectItem(r, p2)->ranges[0].start, -5);
  const KeyframeTrack* back = keyframe_track_find(&b->rotation);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->spherical);
  EXPECT_TRUE(back->linear);
  EXPECT_TRUE(back->highlighted) << "not saved: back on";
  ASSERT_EQ(back->keys.size(), 2u);
  EXPECT_EQ(back->keys[1].v[1], 200.0f);
  const KeyframeTrack* amount = keyframe_track_find(&a->amount);
  ASSERT_EQ(amount->keys.size(), 2u);
  EXPECT_EQ(amount->keys[1].v[2], 3e-7f);
  EXPECT_EQ(amount->keys[1].v[3], 1e9f);
  const KeyframeTrack* speed = keyframe_track_find(&c->speed);
  EXPECT_FALSE(speed->active);
  EXPECT_FALSE(speed->interpolated);
  EXPECT_EQ(speed->keys[0].frame, -20);
}

TEST_F(TimelineFileTest, TheLastLoadedFileDecidesTheSettingsAndEachProjectItsRanges) {
  Project* p1 = add_project("first");
  Project* p2 = add_project("second");
  write_file(p1, R"({"global": {"frame_end": 111, "frame_current": 1, "loop_start": 0, "loop_end": 0},
    "projects": [{"name": "first", "ranges": [{"frame_start": 1, "frame_end": 2}]},
                 {"name": "second", "ranges": [{"frame_start": 50, "frame_end": 60}]}]})");
  write_file(p2, R"({"global": {"frame_end": 222, "frame_current": 2, "loop_start": 0, "loop_end": 0},
    "projects": [{"name": "first", "ranges": [{"frame_start": 70, "frame_end": 80}]},
                 {"name": "second", "ranges": [{"frame_start": 3, "frame_end": 4}]},
                 {"name": "second", "ranges": [{"frame_start": 9, "frame_end": 9}]}]})");
  ASSERT_TRUE(load(p1));
  ASSERT_TRUE(load(p2));
  Sequence& s = sequence_get();
  EXPECT_EQ(s.frame_max, 222);
  EXPECT_EQ(FindOrAddProjectItem(s, p1)->ranges[0].start, 1);
  ASSERT_EQ(FindOrAddProjectItem(s, p2)->ranges.size(), 1u);
  EXPECT_EQ(FindOrAddProjectItem(s, p2)->ranges[0].start, 3) << "the first entry of the name";
}

TEST_F(TimelineFileTest, OlderFormsAndAbsentKeys) {
  Project* p = add_project("solo");
  write_file(p, R"({"global": {"frame_end": 4294967295, "frame_current": 7, "loop_start": 4294967286,
                               "loop_end": 12},
                    "projects": [{"name": "solo", "frame_start": 500, "frame_end": 900}]})");
  sequencer_time().auto_keyframes = false;
  ASSERT_TRUE(load(p));
  Sequence& s = sequence_get();
  EXPECT_EQ(s.frame_max, -1);
  EXPECT_EQ(s.loop_start, -10);
  EXPECT_EQ(s.loop_end, 12);
  EXPECT_EQ(s.current_frame, 7);
  EXPECT_TRUE(sequencer_time().auto_keyframes) << "absent: on";
  EXPECT_FLOAT_EQ(s.frame_pixel_width, 0.4f) << "absent: 0.4";
  EXPECT_EQ(s.first_visible_frame, 0);
  EXPECT_EQ(sequencer_time().audio_track_name, "");
  ASSERT_EQ(FindOrAddProjectItem(s, p)->ranges.size(), 1u);
  EXPECT_EQ(FindOrAddProjectItem(s, p)->ranges[0].start, 500);
  EXPECT_EQ(FindOrAddProjectItem(s, p)->ranges[0].end, 900);

  // An empty range list leaves the project without ranges.
  write_file(p, R"({"projects": [{"name": "solo", "ranges": []}]})");
  ASSERT_TRUE(load(p));
  EXPECT_TRUE(FindOrAddProjectItem(s, p)->ranges.empty());
  EXPECT_EQ(s.frame_max, -1) << "no global: settings stay";
}

TEST_F(TimelineFileTest, UnknownIdsAreReportedAndTheRestLoads) {
  Project* p = add_project("solo");
  TestNode* n = add_node(p, "n");
  n->uuid = 77;
  n->amount.uuid = 88;
  ASSERT_EQ(n->speed.uuid, 0u);
  write_file(p, R"({"components": [
      {"uuid": 999, "cvars": [{"uuid": 88, "keyframes": [{"frame": 1, "v0": 1, "v1": 0, "v2": 0, "v3": 0}]}]},
      {"uuid": 77, "cvars": [
        {"uuid": 12345, "keyframes": [{"frame": 1, "v0": 1, "v1": 0, "v2": 0, "v3": 0}]},
        {"uuid": 0, "keyframes": [{"frame": 1, "v0": 1, "v1": 0, "v2": 0, "v3": 0}]},
        {"uuid": 88, "linear": true, "keyframes": [{"frame": 10, "v0": 5, "v1": 0, "v2": 0, "v3": 0},
                                                  {"frame": 2, "v0": 3, "v1": 0, "v2": 0, "v3": 0}]}]}]})");
  ASSERT_TRUE(load(p));
  const std::string log = log_text();
  EXPECT_NE(log.find("No component with UUID 999 found"), std::string::npos);
  EXPECT_NE(log.find("Variable with UUID <3039> not found"), std::string::npos);
  EXPECT_NE(log.find("Variable with UUID <0> not found"), std::string::npos);
  EXPECT_FALSE(HasKeyframes(&n->speed)) << "an id of 0 names no parameter";
  const KeyframeTrack* track = keyframe_track_find(&n->amount);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->keys.size(), 2u);
  EXPECT_EQ(track->keys[0].frame, 2) << "keys are sorted as they are added";
  EXPECT_TRUE(track->linear);
  EXPECT_TRUE(track->active);
  EXPECT_TRUE(track->interpolated);
  EXPECT_FALSE(track->spherical);
  EXPECT_EQ(sequence_get().component_items.count(n), 1u);
}

TEST_F(TimelineFileTest, TracksOfAComponentWithoutClassGoBackAsTheyWereRead) {
  Project* p = add_project("kept");
  auto kept = std::make_unique<KeptComponent>(json{{"type", "Camera"}, {"name", "cam"}, {"uuid", 4242}});
  kept->uuid = 4242;
  add_component(p, std::move(kept));
  const json tracks = json::parse(R"([
      {"uuid": 501, "active": false, "interpolated": true, "linear": true, "spherical": false,
       "keyframes": [{"frame": 3, "v0": 1.5, "v1": 0, "v2": 0, "v3": 0}]}])");
  write_file(p, json{{"components", json::array({json{{"uuid", 4242}, {"cvars", tracks}}})}}.dump());
  ASSERT_TRUE(load(p));
  EXPECT_EQ(log_text().find("Variable with UUID"), std::string::npos) << "nothing to resolve, nothing reported";
  const json saved = json::parse(save_text(p));
  ASSERT_EQ(saved["components"].size(), 1u);
  EXPECT_EQ(saved["components"][0]["uuid"], 4242);
  EXPECT_EQ(saved["components"][0]["cvars"], tracks);
}

// Tracks kept as read (of a component the project lacks) whose text holds
// bytes that are not UTF-8 are read with U+FFFD in their place, said once for
// the file; the save writes them back as valid text, where the writer used to
// throw at the exit save.
TEST_F(TimelineFileTest, KeptTracksWithInvalidUtf8AreReadAsReplacementCharactersAndSaved) {
  Project* p = add_project("kept");
  const std::string tracks =
      R"([{"uuid": 501, "active": true, "interpolated": true, "linear": true, "spherical": false, "note": "a)"
      "\xFF" R"(b", "keyframes": [{"frame": 3, "v0": 1.5, "v1": 0, "v2": 0, "v3": 0}]}])";
  write_file(p, R"({"components": [{"uuid": 777, "cvars": )" + tracks + "}]}");
  ASSERT_TRUE(load(p)) << log_text();
  const std::string full = dataGetFullPath(p->path + "/sequencer.json");
  EXPECT_EQ(testenv::count_of(log_text(), "<" + full + ">: 1 invalid UTF-8 sequence read as U+FFFD"), 1u)
      << log_text();
  std::string saved;
  ASSERT_NO_THROW(saved = save_text(p));
  const json document = json::parse(saved);
  ASSERT_EQ(document["components"].size(), 1u);
  EXPECT_EQ(document["components"][0]["cvars"][0]["note"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(document["components"][0]["cvars"][0]["keyframes"][0]["v0"], 1.5);
}

// A project whose graph could not be read runs with other components (the
// default scene): the tracks of the components and parameters it does not have
// go back into every save exactly as they were read, the timed backups included,
// and come back to life once the components are there again.
TEST_F(TimelineFileTest, TracksOfComponentsAndParametersNotInTheProjectGoBackExactlyAsRead) {
  Project* p = add_project("refused_graph");
  TestNode* n = add_node(p, "n");
  n->uuid = 77;
  n->amount.uuid = 88;
  const json absent = json::parse(R"({"uuid": 999, "cvars": [
      {"uuid": 501, "active": false, "interpolated": true, "linear": true, "spherical": false,
       "keyframes": [{"frame": 3, "v0": 0.30000001192092896, "v1": -2.5, "v2": 1e-07, "v3": 1000000000.0},
                     {"frame": -40, "v0": 1, "v1": 0, "v2": 0, "v3": 0.1}]},
      {"uuid": 18446744073709551615, "keyframes": [{"frame": 9, "v0": 2, "v1": 0, "v2": 0, "v3": 0}]}]})");
  const json absent_unkeyed = json::parse(R"({"uuid": 1000})");
  const json missing_parameter = json::parse(
      R"({"uuid": 12345, "spherical": true, "keyframes": [{"frame": 4, "v0": 7.25, "v1": 0, "v2": 0, "v3": 0}]})");
  const json own_track = json::parse(
      R"({"uuid": 88, "active": true, "interpolated": true, "linear": false, "spherical": false,
          "keyframes": [{"frame": 10, "v0": 5.0, "v1": 0.0, "v2": 0.0, "v3": 0.0}]})");
  write_file(p, json{{"components", json::array({absent, json{{"uuid", 77}, {"cvars", {missing_parameter, own_track}}},
                                                 absent_unkeyed})}}
                    .dump());
  ASSERT_TRUE(load(p));
  ASSERT_TRUE(HasKeyframes(&n->amount));

  // The project's own components first, then the others in file order.
  const json expected = json::array({json{{"uuid", 77}, {"cvars", {own_track, missing_parameter}}}, absent,
                                     absent_unkeyed});
  const std::string saved = save_text(p);
  EXPECT_EQ(json::parse(saved)["components"], expected);

  // A timed backup holds them too.
  project_files_set({sequencer_file_entry()});
  advance(kBackupIntervalSeconds + 1);
  backups_note_edit();
  UpdateBackups(project_list());
  backups_finish();
  const std::string backup = findLatestBackup(p->path);
  ASSERT_NE(backup, p->path) << "no backup taken";
  EXPECT_EQ(json::parse(testenv::read_text_file(asset(backup + "/sequencer.json")))["components"], expected);

  // Every later run keeps them as long as the components are missing.
  forget_timeline();
  ASSERT_TRUE(load(p));
  EXPECT_EQ(save_text(p), saved);

  // The component is back (its graph restored): its keys drive it again.
  TestNode* back = add_node(p, "back");
  back->uuid = 999;
  back->amount.uuid = 501;
  forget_timeline();
  ASSERT_TRUE(load(p));
  const KeyframeTrack* track = keyframe_track_find(&back->amount);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->keys.size(), 2u);
  EXPECT_EQ(track->keys[0].frame, -40);
  EXPECT_EQ(track->keys[1].frame, 3);
  EXPECT_EQ(track->keys[1].v[0], 0.3f);
  EXPECT_FALSE(track->active);
  EXPECT_TRUE(track->linear);
  const json again = json::parse(save_text(p))["components"];
  ASSERT_EQ(again.size(), 3u) << again.dump(1);
  EXPECT_EQ(again[1]["uuid"], 999);
  ASSERT_EQ(again[1]["cvars"].size(), 2u) << again.dump(1);
  EXPECT_EQ(again[1]["cvars"][0]["uuid"], 501) << "the known parameter's track, written by this run";
  EXPECT_EQ(again[1]["cvars"][1], absent["cvars"][1]) << "the other one still as read";
  EXPECT_EQ(again[2], absent_unkeyed);
}

// The timeline's play position moves without an edit (a key press that plays
// the timeline, a click on its ruler): a timed backup whose files differ from
// the newest backup's only there writes nothing; one whose keys changed does.
TEST_F(TimelineFileTest, ABackupThatDiffersOnlyInThePlayPositionWritesNothing) {
  Project* p = add_project("played");
  TestNode* n = add_node(p, "n");
  AddKeyframeValue(&n->amount, 10, {1.0f, 0.0f, 0.0f, 0.0f});
  project_files_set({sequencer_file_entry()});
  const auto backup = [&] {
    advance(kBackupIntervalSeconds + 1);
    backups_note_edit();
    UpdateBackups(project_list());
    backups_finish();
    return findLatestBackup(p->path);
  };
  Sequence& sequence = sequence_get();
  struct Step {
    const char* what;
    std::function<void()> change;
    bool written;
  } steps[] = {
      {"the first backup", [] {}, true},
      {"the play position moved", [&] { sequence.current_frame = 12345; }, false},
      {"the play position moved back", [&] { sequence.current_frame = 7; }, false},
      {"a key added",
       [&] {
         AddKeyframeValue(&n->amount, 40, {2.0f, 0.0f, 0.0f, 0.0f});
       },
       true},
  };
  std::string newest;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::string latest = backup();
    ASSERT_NE(latest, p->path);
    EXPECT_EQ(latest != newest, step.written);
    newest = latest;
  }
  EXPECT_NE(log_text().find("its files are those of"), std::string::npos);
}

// Members this build does not know (at the top level, in the settings, a
// project's entry and range, a component's entry, a track and a key) are said at
// the load once, with their count and the first of them, and the next save
// leaves them out; the entries of a component or a parameter the project lacks
// go back as read, with theirs. What the writer writes loads without a word.
TEST_F(TimelineFileTest, MembersThisBuildDoesNotKnowAreSaidOnceAndLeftOutOfTheNextSave) {
  constexpr const char* kSaid = "this build does not know";
  Project* p = add_project("solo");
  TestNode* n = add_node(p, "Key Light");
  n->uuid = 77;
  n->amount.uuid = 88;
  AddKeyframeValue(&n->amount, 10, {1, 2, 3, 4});
  FindOrAddProjectItem(sequence_get(), p)->ranges = {{0, 500}};
  const std::string written = save_text(p);
  forget_timeline();
  ASSERT_TRUE(load(p));
  EXPECT_EQ(log_text().find(kSaid), std::string::npos) << log_text();

  json document = json::parse(written);
  ASSERT_EQ(document["components"][0]["uuid"], 77);
  const json tagged = json{{"from", "a later build"}};
  // Kept as read: a component's entry the project has no component for, and a
  // track naming none of its component's parameters.
  json absent = json::parse(R"({"uuid": 999, "cvars": [{"uuid": 5, "keyframes": []}]})");
  absent["zz_absent"] = tagged;
  absent["cvars"][0]["zz_absent_track"] = tagged;
  json missing = json::parse(R"({"uuid": 12345, "keyframes": [{"frame": 4, "v0": 7, "v1": 0, "v2": 0, "v3": 0}]})");
  missing["zz_missing"] = tagged;
  document["components"].push_back(absent);
  document["components"][0]["cvars"].push_back(missing);
  const std::vector<std::string> places = {"",
                                           "/global",
                                           "/projects/0",
                                           "/projects/0/ranges/0",
                                           "/components/0",
                                           "/components/0/cvars/0",
                                           "/components/0/cvars/0/keyframes/0"};
  for (const std::string& place : places) {
    json& object = document.at(json::json_pointer(place));
    ASSERT_TRUE(object.is_object()) << place;
    object["zz" + std::to_string(&place - places.data())] = tagged;
  }
  write_file(p, document.dump(2));
  forget_timeline();
  EventLog::Clear();
  const std::size_t before = testenv::count_of(log_text(), kSaid);
  ASSERT_TRUE(load(p));
  const std::string log = log_text();
  EXPECT_EQ(testenv::count_of(log, kSaid), before + 1) << log;
  EXPECT_NE(log.find("<" + dataGetFullPath(p->path + "/sequencer.json") +
                     ">: 7 members this build does not know are left out of the next save; the first: \"zz0\" at "
                     "the top level"),
            std::string::npos)
      << log;
  EXPECT_EQ(testenv::count_of(event_log_buffer().text, kSaid), 1u) << event_log_buffer().text;

  // Only the first one of a file is named: without the top level's, the track's
  // settings and keys name their parameter and node.
  document.erase("zz0");
  document["global"].erase("zz1");
  document["projects"][0].erase("zz2");
  document["projects"][0]["ranges"][0].erase("zz3");
  document["components"][0].erase("zz4");
  write_file(p, document.dump(2));
  forget_timeline();
  ASSERT_TRUE(load(p));
  EXPECT_NE(log_text().find(": 2 members this build does not know are left out of the next save; the first: \"zz5\" "
                            "in the track of <amount> of the node <Key Light> (Null)"),
            std::string::npos)
      << log_text();

  const json saved = json::parse(save_text(p));
  for (const std::string& place : places) {
    EXPECT_FALSE(saved.at(json::json_pointer(place)).contains("zz" + std::to_string(&place - places.data()))) << place;
  }
  EXPECT_EQ(saved["components"][0]["cvars"][1], missing);
  EXPECT_EQ(saved["components"][1], absent);
  const std::size_t saying = testenv::count_of(log_text(), kSaid);
  forget_timeline();
  ASSERT_TRUE(load(p));
  EXPECT_EQ(testenv::count_of(log_text(), kSaid), saying) << "the saved file says nothing";
}

// The keys of one track as the file lists them, against the track they leave:
// sorted by frame, one key a frame, the last one listed at a frame kept, and a
// key listed at a frame the track already keys replacing that key. Each case is
// read with its keys in one entry, in one entry each, and in one entry each under
// a component entry each (the same component named again): how a file splits a
// parameter's keys over its entries changes nothing.
TEST_F(TimelineFileTest, KeysLoadSortedWithTheLastKeyListedAtAFrameKept) {
  struct Key {
    int32_t frame;
    float v0;
  };
  const struct {
    const char* label;
    std::vector<Key> before;  // keyed on the track before the load
    std::vector<Key> listed;  // in the file's order
    std::vector<Key> after;
  } cases[] = {
      {"in order", {}, {{1, 1}, {2, 2}, {3, 3}}, {{1, 1}, {2, 2}, {3, 3}}},
      {"backwards", {}, {{30, 3}, {20, 2}, {10, 1}}, {{10, 1}, {20, 2}, {30, 3}}},
      {"shuffled", {}, {{5, 5}, {-7, -7}, {2, 2}, {0, 0}, {9, 9}}, {{-7, -7}, {0, 0}, {2, 2}, {5, 5}, {9, 9}}},
      {"a frame listed twice", {}, {{4, 1}, {4, 2}}, {{4, 2}}},
      {"every key at one frame", {}, {{8, 1}, {8, 2}, {8, 3}, {8, 4}}, {{8, 4}}},
      {"duplicates apart and unordered", {}, {{6, 1}, {2, 1}, {6, 2}, {1, 1}, {2, 2}, {6, 3}},
       {{1, 1}, {2, 2}, {6, 3}}},
      {"the frame range's ends", {}, {{2147483647, 1}, {-2147483647 - 1, 2}, {0, 3}},
       {{-2147483647 - 1, 2}, {0, 3}, {2147483647, 1}}},
      {"over keys already there", {{1, 10}, {5, 50}, {9, 90}}, {{5, 5}, {3, 3}, {5, 6}},
       {{1, 10}, {3, 3}, {5, 6}, {9, 90}}},
  };
  enum class Split { kOneEntry, kEntryAKey, kComponentEntryAKey };
  const struct {
    const char* label;
    Split split;
  } splits[] = {{"one entry", Split::kOneEntry},
                {"an entry a key", Split::kEntryAKey},
                {"a component entry a key", Split::kComponentEntryAKey}};
  int made = 0;
  for (const auto& split : splits) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", " + split.label);
      forget_timeline();
      Project* p = add_project(std::string("keys_") + std::to_string(made++));
      TestNode* n = add_node(p, "n");
      n->uuid = 5;
      n->amount.uuid = 6;
      for (const Key& k : c.before) AddKeyframeValue(&n->amount, k.frame, {k.v0, 0, 0, 0});
      std::vector<json> key_lists;
      for (const Key& k : c.listed) {
        if (key_lists.empty() || split.split != Split::kOneEntry) key_lists.push_back(json::array());
        key_lists.back().push_back(json{{"frame", k.frame}, {"v0", k.v0}, {"v1", 0}, {"v2", 0}, {"v3", 0}});
      }
      json components = json::array();
      for (const json& keys : key_lists) {
        const json track_entry{{"uuid", 6}, {"keyframes", keys}};
        if (components.empty() || split.split == Split::kComponentEntryAKey) {
          components.push_back(json{{"uuid", 5}, {"cvars", json::array()}});
        }
        components.back()["cvars"].push_back(track_entry);
      }
      write_file(p, json{{"components", components}}.dump());
      ASSERT_TRUE(load(p));
      const KeyframeTrack* track = keyframe_track_find(&n->amount);
      ASSERT_NE(track, nullptr);
      ASSERT_EQ(track->keys.size(), c.after.size());
      for (std::size_t i = 0; i < c.after.size(); ++i) {
        EXPECT_EQ(track->keys[i].frame, c.after[i].frame) << "key " << i;
        EXPECT_EQ(track->keys[i].v[0], c.after[i].v0) << "key " << i;
      }
    }
  }
}

// A parameter named in several entries takes the flags of the last entry that
// lists keys; an entry without keys after it leaves them.
TEST_F(TimelineFileTest, ATrackSplitOverEntriesTakesTheFlagsOfItsLastEntryWithKeys) {
  Project* p = add_project("flags");
  TestNode* n = add_node(p, "n");
  n->uuid = 5;
  n->amount.uuid = 6;
  write_file(p, R"({"components": [
    {"uuid": 5, "cvars": [
      {"uuid": 6, "active": false, "interpolated": false, "linear": true, "spherical": true,
       "keyframes": [{"frame": 4, "v0": 1, "v1": 0, "v2": 0, "v3": 0}]},
      {"uuid": 6, "linear": true, "keyframes": [{"frame": 2, "v0": 2, "v1": 0, "v2": 0, "v3": 0}]}]},
    {"uuid": 5, "cvars": [{"uuid": 6, "active": false, "spherical": true, "keyframes": []}]}]})");
  ASSERT_TRUE(load(p));
  const KeyframeTrack* track = keyframe_track_find(&n->amount);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->keys.size(), 2u);
  EXPECT_EQ(track->keys[0].frame, 2);
  EXPECT_EQ(track->keys[1].frame, 4);
  EXPECT_TRUE(track->active);
  EXPECT_TRUE(track->interpolated);
  EXPECT_TRUE(track->linear);
  EXPECT_FALSE(track->spherical);
}

// 100,000 keys of one parameter in a compact file, listed backwards with every
// tenth frame listed a second time later on with another value: the track holds
// one key per frame in order, each frame's last listed value, and keeps the
// values of the other channels.
TEST_F(TimelineFileTest, AHundredThousandKeysLoadInOrderWithTheLastKeyOfAFrameKept) {
  constexpr int32_t kKeys = 100'000;
  Project* p = add_project("many");
  TestNode* n = add_node(p, "n");
  n->uuid = 5;
  n->amount.uuid = 6;
  std::string text = R"({"components":[{"uuid":5,"cvars":[{"uuid":6,"keyframes":[)";
  const auto key = [&text](int32_t frame, double v0, double v1) {
    text += fmt::format(R"({{"frame":{0},"v0":{1},"v1":{2},"v2":0,"v3":{0}}},)", frame, v0, v1);
  };
  for (int32_t frame = kKeys - 1; frame >= 0; --frame) key(frame * 3, frame, -frame);
  for (int32_t frame = 0; frame < kKeys; frame += 10) key(frame * 3, frame + 0.5, 7);
  text.pop_back();
  text += "]}]}]}";
  ASSERT_LT(text.size(), kProjectFileMaxBytes);
  write_file(p, text);
  ASSERT_TRUE(load(p));
  const KeyframeTrack* track = keyframe_track_find(&n->amount);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->keys.size(), static_cast<std::size_t>(kKeys));
  int wrong = 0;
  for (int32_t i = 0; i < kKeys && wrong < 5; ++i) {
    const Keyframe& k = track->keys[static_cast<std::size_t>(i)];
    const bool relisted = i % 10 == 0;
    const float v0 = relisted ? static_cast<float>(i + 0.5) : static_cast<float>(i);
    const float v1 = relisted ? 7.0f : static_cast<float>(-i);
    if (k.frame != i * 3 || k.v[0] != v0 || k.v[1] != v1 || k.v[2] != 0.0f || k.v[3] != static_cast<float>(i * 3)) {
      ADD_FAILURE() << "key " << i << ": frame " << k.frame << " values " << k.v[0] << ", " << k.v[1] << ", "
                    << k.v[2] << ", " << k.v[3];
      ++wrong;
    }
  }
}

// A timeline of 300,000 keys (a camera and a parameter baked at every frame),
// each at its longest as written: a frame of eleven characters and four values
// of nine significant digits with a two-digit negative exponent. The save
// writes it within the size limit its reader allows, and the load gives back
// every key bit for bit, with each track's flags.
TEST_F(TimelineFileTest, ThreeHundredThousandKeysAtTheirLongestSaveAndReadBackWhole) {
  constexpr int32_t kKeysPerTrack = 150'000;
  Project* p = add_project("baked");
  TestNode* n = add_node(p, "camera");
  n->uuid = 18446744073709551615ull;
  n->rotation.uuid = 18446744073709551614ull;
  n->amount.uuid = 18446744073709551613ull;
  uint32_t state = 99;
  const auto longest_value = [&state] {
    // Negative, between 6.8e-21 and 1.4e-20, with a mantissa of its own, and
    // of those the ones that need nine significant digits: "-1.23456789e-20".
    for (;;) {
      state = state * 1664525u + 1013904223u;
      const uint32_t bits = 0x9e000000u | (state >> 9);
      float value = 0.0f;
      std::memcpy(&value, &bits, sizeof value);
      if (json_number_text(json_float_value(value)).size() == 15) return value;
    }
  };
  std::vector<Keyframe> rotation_keys, amount_keys;
  for (std::vector<Keyframe>* keys : {&rotation_keys, &amount_keys}) {
    for (int32_t i = 0; i < kKeysPerTrack; ++i) {
      Keyframe k;
      k.frame = std::numeric_limits<int32_t>::min() + i;
      for (float& v : k.v) v = longest_value();
      keys->push_back(k);
    }
  }
  keyframe_track_add_keys(&n->rotation, rotation_keys);
  keyframe_track_add_keys(&n->amount, amount_keys);
  keyframe_track_find(&n->rotation)->spherical = true;
  keyframe_track_find(&n->amount)->interpolated = false;

  const std::string text = save_text(p);
  EXPECT_LE(text.size(), kProjectFileMaxBytes);
  // A key takes a line of 110 bytes: {"frame":-2147483648,"v0":-1.23456789e-20,...}
  // after its indentation, with its comma and end of line.
  EXPECT_GE(text.size(), 2u * kKeysPerTrack * 110 - 10) << "not the longest keys";

  forget_timeline();
  ASSERT_TRUE(load(p));
  const auto same_keys = [](const std::vector<Keyframe>& written, const std::vector<Keyframe>& read) {
    if (read.size() != written.size()) return testing::AssertionFailure() << read.size() << " keys read";
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (read[i].frame != written[i].frame || std::memcmp(read[i].v, written[i].v, sizeof read[i].v) != 0) {
        return testing::AssertionFailure()
               << "key " << i << " read as frame " << read[i].frame << ", v0 " << read[i].v[0];
      }
    }
    return testing::AssertionSuccess();
  };
  const KeyframeTrack* rotation = keyframe_track_find(&n->rotation);
  const KeyframeTrack* amount = keyframe_track_find(&n->amount);
  ASSERT_TRUE(rotation && amount);
  EXPECT_TRUE(same_keys(rotation_keys, rotation->keys));
  EXPECT_TRUE(same_keys(amount_keys, amount->keys));
  EXPECT_TRUE(rotation->spherical);
  EXPECT_TRUE(rotation->interpolated);
  EXPECT_FALSE(amount->interpolated);
}

TEST_F(TimelineFileTest, AnEmptyKeyListAddsNoTrackAndSetsNoFlags) {
  Project* p = add_project("solo");
  TestNode* n = add_node(p, "n");
  n->uuid = 5;
  n->amount.uuid = 6;
  write_file(p, R"({"components": [{"uuid": 5, "cvars": [{"uuid": 6, "linear": true, "keyframes": []}]}]})");
  ASSERT_TRUE(load(p));
  EXPECT_EQ(keyframe_track_find(&n->amount), nullptr);
}

struct MalformedCase {
  const char* what;
  std::function<void(json&)> change;  // applied to a valid document
  const char* raw = nullptr;          // or this text instead
};

TEST_F(TimelineFileTest, MalformedFilesAreRefusedWholeAndKeptAtTheNextSave) {
  Project* p = add_project("solo");
  TestNode* n = add_node(p, "n");
  n->uuid = 5;
  n->amount.uuid = 6;
  const json valid = json::parse(R"({
    "global": {"frame_end": 999, "frame_current": 3, "loop_start": 0, "loop_end": 0, "loop_enabled": true},
    "projects": [{"name": "solo", "ranges": [{"frame_start": 40, "frame_end": 50}]}],
    "components": [{"uuid": 5, "cvars": [{"uuid": 6, "active": true,
                    "keyframes": [{"frame": 1, "v0": 1, "v1": 2, "v2": 3, "v3": 4}]}]}]})");
  const std::vector<MalformedCase> cases = {
      {"not JSON", nullptr, "{ \"global\": "},
      {"empty file", nullptr, ""},
      {"an array", nullptr, "[1, 2]"},
      {"global missing frame_end", [](json& d) { d["global"].erase("frame_end"); }},
      {"global missing loop_end", [](json& d) { d["global"].erase("loop_end"); }},
      {"frame_current is text", [](json& d) { d["global"]["frame_current"] = "3"; }},
      {"frame_end beyond 32 bits", [](json& d) { d["global"]["frame_end"] = 4294967296ull; }},
      {"frame_current as a fraction", [](json& d) { d["global"]["frame_current"] = 2.5; }},
      {"loop_enabled is a number", [](json& d) { d["global"]["loop_enabled"] = 1; }},
      {"view_frame_range is text", [](json& d) { d["global"]["view_frame_range"] = "wide"; }},
      {"global is an array", [](json& d) { d["global"] = json::array(); }},
      {"projects is an object", [](json& d) { d["projects"] = json::object(); }},
      {"project without a name", [](json& d) { d["projects"][0].erase("name"); }},
      {"range without an end", [](json& d) { d["projects"][0]["ranges"][0].erase("frame_end"); }},
      {"range start beyond 32 bits", [](json& d) { d["projects"][0]["ranges"][0]["frame_start"] = -3000000000ll; }},
      {"old form without a start",
       [](json& d) {
         d["projects"][0].erase("ranges");
         d["projects"][0]["frame_end"] = 5;
       }},
      {"component id negative", [](json& d) { d["components"][0]["uuid"] = -5; }},
      {"component without an id", [](json& d) { d["components"][0].erase("uuid"); }},
      {"cvars is an object", [](json& d) { d["components"][0]["cvars"] = json::object(); }},
      {"keyframes is an object", [](json& d) { d["components"][0]["cvars"][0]["keyframes"] = json::object(); }},
      {"keyframe without v2", [](json& d) { d["components"][0]["cvars"][0]["keyframes"][0].erase("v2"); }},
      {"keyframe value is text", [](json& d) { d["components"][0]["cvars"][0]["keyframes"][0]["v0"] = "1"; }},
      {"keyframe frame as a fraction",
       [](json& d) { d["components"][0]["cvars"][0]["keyframes"][0]["frame"] = 1.5; }},
      {"flag is a number", [](json& d) { d["components"][0]["cvars"][0]["linear"] = 0; }},
  };
  for (const MalformedCase& tc : cases) {
    forget_timeline();
    Sequence& s = sequence_get();
    s.frame_max = 1234;
    FindOrAddProjectItem(s, p)->ranges = {{7, 8}};
    std::string text;
    if (tc.raw) {
      text = tc.raw;
    } else {
      json d = valid;
      tc.change(d);
      text = d.dump();
    }
    write_file(p, text);
    EXPECT_FALSE(load(p)) << tc.what;
    EXPECT_EQ(s.frame_max, 1234) << tc.what;
    EXPECT_FALSE(s.loop_enabled) << tc.what;
    EXPECT_EQ(FindOrAddProjectItem(s, p)->ranges[0].start, 7) << tc.what;
    EXPECT_FALSE(HasKeyframes(&n->amount)) << tc.what;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("Failed to parse <"), std::string::npos);
  EXPECT_NE(log.find("Malformed timeline file <"), std::string::npos);
  EXPECT_NE(log.find("member \"v2\" missing"), std::string::npos);

  // The valid document loads, so the cases above failed for their change alone.
  forget_timeline();
  write_file(p, valid.dump());
  EXPECT_TRUE(load(p));
  EXPECT_EQ(sequence_get().frame_max, 999);
  EXPECT_TRUE(HasKeyframes(&n->amount));
}

TEST_F(TimelineFileTest, RefusedContentIsKeptBeforeItIsReplaced) {
  Project* p = add_project("solo");
  write_file(p, "{ broken");
  EXPECT_FALSE(load(p));
  save_text(p);
  EXPECT_EQ(testenv::read_text_file(asset(p->path + "/sequencer.json.refused")), "{ broken");
  EXPECT_TRUE(json::accept(testenv::read_text_file(asset(p->path + "/sequencer.json"))));
}

TEST_F(TimelineFileTest, MissingFileChangesNothing) {
  Project* p = add_project("solo");
  Sequence& s = sequence_get();
  s.frame_max = 4321;
  EXPECT_FALSE(load(p));
  EXPECT_EQ(s.frame_max, 4321);
  EXPECT_EQ(FindOrAddProjectItem(s, p)->ranges.size(), 1u);
  EXPECT_NE(log_text().find("LoadFile: Failed to find a file: projects/solo/sequencer.json"), std::string::npos);
}

TEST_F(TimelineFileTest, LoadCreatesTheTimelineAndNeedsACurrentProject) {
  EXPECT_FALSE(SequencerManager::Load("projects/x/sequencer.json"));
  EXPECT_NE(sequence_find(), nullptr);
  EXPECT_NE(log_text().find("no current project"), std::string::npos);
}

// A save that cannot be made (the disk refuses it, or the text would pass the
// size limit its reader allows) keeps the old file and says so at once in the
// log and the Event log; a file saved for the first time has no old file, and
// the message says that nothing was written, and no file appears.
TEST_F(TimelineFileTest, ASaveThatCannotBeMadeKeepsTheOldFileAndSaysSo) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string reason;
    bool old_file;
  };
  const std::string past_limit = "more than the " + std::to_string(kProjectFileMaxBytes) + " a project file may hold";
  const auto fail_writes = [] { dataTestFailWrites(true); };
  const auto long_name = [] { sequencer_time().audio_track_name.assign(kProjectFileMaxBytes, 'a'); };
  const std::vector<Case> cases = {
      {"a failed write", fail_writes, "No space left on device", true},
      {"a text past the limit", long_name, past_limit, true},
      {"a failed first write", fail_writes, "No space left on device", false},
      {"a first text past the limit", long_name, past_limit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project* p = add_project(c.what);
    const std::string path = dataGetFullPath(p->path + "/sequencer.json");
    const std::string old = c.old_file ? save_text(p) : std::string();
    project_set_current(p);
    ASSERT_EQ(std::filesystem::exists(path), c.old_file);
    sequence_get().frame_max = 777;
    c.spoil();
    EXPECT_FALSE(SequencerManager::Save(path));
    dataTestFailWrites(false);
    sequencer_time().audio_track_name.clear();
    if (c.old_file) {
      EXPECT_EQ(testenv::read_text_file(path), old);
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << "a file appeared";
    }
    const std::string said = "Not saved <" + path + ">: ";
    const std::string outcome =
        c.old_file ? "; the old file is kept" : "; nothing was written, and there is no old version";
    EXPECT_EQ(testenv::count_of(log_text(), said), 1u) << log_text();
    EXPECT_NE(log_text().find(c.reason + outcome), std::string::npos) << log_text();
    EXPECT_NE(event_log_buffer().text.find(said), std::string::npos) << event_log_buffer().text;
    EXPECT_NE(event_log_buffer().text.find(c.reason + outcome), std::string::npos) << event_log_buffer().text;
    EXPECT_EQ(project_file_failed_writes().back(), path);
  }
}

// Each project's file holds its own components. A project whose components the
// timeline has no row for yet (a first save of a large graph) writes the first
// lines announcing them and then their count, not a line per component.
TEST_F(TimelineFileTest, TheExitSaveSavesEveryProjectsOwnFile) {
  Project* p1 = add_project("one");
  Project* p2 = add_project("two");
  add_node(p1, "x")->uuid = 11;
  add_node(p2, "y")->uuid = 22;
  constexpr int kNewComponents = 1000;
  for (int k = 0; k < kNewComponents; ++k) add_node(p1, fmt::format("new {0}", k));
  project_files_set({sequencer_file_entry()});
  static const char* editor_args[] = {"kestrune", "-ui"};
  cmdlineSet(2, editor_args);
  EXPECT_TRUE(project_files_save(project_list()).empty());
  cmdlineSet(0, nullptr);
  EXPECT_EQ(testenv::count_of(log_text(), "Adding new component to the sequencer:"), kLogLinesShown + 1)
      << "project one's first lines and project two's single line";
  EXPECT_EQ(testenv::count_of(log_text(), "Components added to the timeline: 1,001 in all"), 1u) << log_text();
  EXPECT_EQ(json::parse(testenv::read_text_file(asset("projects/one/sequencer.json")))["components"].size(),
            std::size_t{kNewComponents + 1});
  const json one = json::parse(testenv::read_text_file(asset("projects/one/sequencer.json")));
  const json two = json::parse(testenv::read_text_file(asset("projects/two/sequencer.json")));
  EXPECT_EQ(one["components"][0]["uuid"], 11);
  EXPECT_EQ(two["components"][0]["uuid"], 22);
  EXPECT_EQ(one["projects"], two["projects"]) << "every file holds the whole timeline";
  EXPECT_EQ(one["projects"].size(), 2u);
}

}  // namespace
