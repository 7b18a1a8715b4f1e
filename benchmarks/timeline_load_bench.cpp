// Loading a timeline file ("sequencer.json") whose keys all belong to one
// parameter, written compactly as a hand-made file would be, against only
// parsing the same text with nlohmann-json: the keys in one entry at 10,000,
// 100,000 and 300,000 keys, and one key in each of as many entries naming the
// parameter at 20,000, 100,000 and 200,000 (the largest of each about 16 MB, a
// third of the project files' size limit). The load reads the file from a
// temporary asset folder, checks it and keys the track; the time of both should
// grow with the keys alone, however the file splits them over its entries.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bench_json.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_file.h"
#include "system/data.h"
#include "system/log.h"

namespace {

namespace fs = std::filesystem;

// A component with one keyed parameter.
class KeyedNode : public EngineComponent {
 public:
  explicit KeyedNode(const std::string& n) : EngineComponent(9, n), root(n) {
    CvarTreeSetCurrent(&root);
    CvarTreeRegisterFloat(&amount, "amount", 0.5f, 0.0f, 1.0f);
    CvarTreePopBranch();
    root.owner = this;
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  Cvar amount;
  CvarTreeNode root;
};

// The asset folder of the run, with one project whose one node has a keyed parameter.
struct Setting {
  fs::path folder;
  Project* project = nullptr;
  KeyedNode* node = nullptr;
};

Setting& setting() {
  static Setting s = [] {
    Setting made;
    log_set_console_echo(false);
    made.folder = fs::temp_directory_path() / fmt::format("timeline_load_bench_{0}", ::getpid());
    fs::create_directories(made.folder / "projects" / "keys");
    dataSetBasePath(made.folder.string() + "/");
    made.project = project_create("keys");
    project_list().push_back(made.project);
    project_set_current(made.project);
    made.node = new KeyedNode("keyed");
    made.node->uuid = 5;
    made.node->amount.uuid = 6;
    made.project->components->push_back(made.node);
    return made;
  }();
  return s;
}

// How the file lists the parameter's keys: all in one entry, as a save writes
// them, or one key in each of as many entries naming the parameter.
enum class Form { kOneEntry, kEntryAKey };

// The file's text for `keys` keys of one parameter, listed in frame order, but
// without the save's indentation.
const std::string& timeline_text(int64_t keys, Form form) {
  static std::map<std::pair<int64_t, Form>, std::string> texts;
  std::string& text = texts[{keys, form}];
  if (text.empty()) {
    text = form == Form::kOneEntry ? R"({"components":[{"uuid":5,"cvars":[{"uuid":6,"keyframes":[)"
                                   : R"({"components":[{"uuid":5,"cvars":[)";
    for (int64_t i = 0; i < keys; ++i) {
      const std::string key =
          fmt::format(R"({{"frame":{0},"v0":{1},"v1":0.0,"v2":0.0,"v3":0.0}})", i * 10, 0.25 * (i % 7));
      text += form == Form::kOneEntry ? key + "," : R"({"uuid":6,"keyframes":[)" + key + "]},";
    }
    text.pop_back();
    text += form == Form::kOneEntry ? "]}]}]}" : "]}]}";
  }
  return text;
}

void load_timeline(benchmark::State& state, Form form) {
  Setting& s = setting();
  const std::string& text = timeline_text(state.range(0), form);
  std::ofstream(s.folder / "projects" / "keys" / "sequencer.json", std::ios::binary) << text;
  for (auto _ : state) {
    const bool ok = SequencerManager::Load("projects/keys/sequencer.json");
    if (!ok) state.SkipWithError("the timeline did not load");
    state.PauseTiming();
    const KeyframeTrack* track = keyframe_track_find(&s.node->amount);
    if (!track || track->keys.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the track does not hold every key");
    }
    keyframe_tracks_test_clear();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["keys"] = static_cast<double>(state.range(0));
}

void parse_timeline(benchmark::State& state, Form form) {
  bench_parse_json(state, timeline_text(state.range(0), form));
  state.counters["keys"] = static_cast<double>(state.range(0));
}

void BM_TimelineLoad(benchmark::State& state) { load_timeline(state, Form::kOneEntry); }
void BM_TimelineBareJsonParse(benchmark::State& state) { parse_timeline(state, Form::kOneEntry); }
void BM_TimelineLoadEntryAKey(benchmark::State& state) { load_timeline(state, Form::kEntryAKey); }
void BM_TimelineEntryAKeyBareJsonParse(benchmark::State& state) { parse_timeline(state, Form::kEntryAKey); }

BENCHMARK(BM_TimelineLoad)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelineBareJsonParse)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelineLoadEntryAKey)->Arg(20'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelineEntryAKeyBareJsonParse)->Arg(20'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
