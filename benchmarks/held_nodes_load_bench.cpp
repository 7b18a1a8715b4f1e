// Loading a held-nodes file ("held_nodes.json") of many entries the project
// cannot use, against only parsing the same text with nlohmann-json: entries
// that name no node of the project (one compact entry a uuid, 2,000,000 of them
// about 46 MB, near the project files' size limit), and one node of the project
// listed as many times. The load reads the file from a temporary asset folder,
// keeps the listed node from running and says what it skipped; its time should
// stay near the parse's, however many entries the file holds.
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
#include "engine/graph/held_nodes.h"
#include "engine/graph/project.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/log.h"

namespace {

namespace fs = std::filesystem;

// A node that does nothing: the load only looks its uuid up.
class IdleNode : public EngineComponent {
 public:
  explicit IdleNode(const std::string& n) : EngineComponent(9, n) {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

constexpr uint64_t kListedUuid = 5;

// The asset folder of the run, with one project of a hundred nodes.
struct Setting {
  fs::path folder;
  Project* project = nullptr;
  IdleNode* listed = nullptr;
};

Setting& setting() {
  static Setting s = [] {
    Setting made;
    log_set_console_echo(false);
    made.folder = fs::temp_directory_path() / fmt::format("held_nodes_load_bench_{0}", ::getpid());
    fs::create_directories(made.folder / "projects" / "held");
    dataSetBasePath(made.folder.string() + "/");
    made.project = project_create("held");
    project_list().push_back(made.project);
    project_set_current(made.project);
    for (uint64_t uuid = kListedUuid; uuid < kListedUuid + 100; ++uuid) {
      IdleNode* node = new IdleNode(fmt::format("node{0}", uuid));
      node->uuid = uuid;
      made.project->components->push_back(node);
      if (uuid == kListedUuid) made.listed = node;
    }
    return made;
  }();
  return s;
}

// Whose uuid the entries carry: each a uuid no node has, or all the listed node's.
enum class Entries { kUnknown, kRepeated };

// The file's text: the listed node, then `count` entries, compactly.
const std::string& held_text(int64_t count, Entries entries) {
  static std::map<std::pair<int64_t, Entries>, std::string> texts;
  std::string& text = texts[{count, entries}];
  if (text.empty()) {
    text = fmt::format(R"({{"nodes":[{{"uuid":{0}}})", kListedUuid);
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t uuid = entries == Entries::kUnknown ? 9000000000000ull + static_cast<uint64_t>(i) : kListedUuid;
      text += fmt::format(R"(,{{"uuid":{0}}})", uuid);
    }
    text += "]}";
  }
  return text;
}

void load_held(benchmark::State& state, Entries entries) {
  Setting& s = setting();
  const std::string& text = held_text(state.range(0), entries);
  std::ofstream(s.folder / "projects" / "held" / kHeldNodesFile, std::ios::binary) << text;
  for (auto _ : state) {
    held_nodes_load(s.project);
    state.PauseTiming();
    if (!component_kept_from_running(s.listed)) state.SkipWithError("the listed node is not kept from running");
    s.listed->kept_from_running.clear();
    EventLog::Clear();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["entries"] = static_cast<double>(state.range(0));
}

void BM_HeldNodesLoadUnknown(benchmark::State& state) { load_held(state, Entries::kUnknown); }
void BM_HeldNodesLoadRepeated(benchmark::State& state) { load_held(state, Entries::kRepeated); }
void BM_HeldNodesBareJsonParse(benchmark::State& state) {
  bench_parse_json(state, held_text(state.range(0), Entries::kUnknown));
  state.counters["entries"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_HeldNodesLoadUnknown)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldNodesLoadRepeated)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldNodesBareJsonParse)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
