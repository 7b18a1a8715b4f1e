/*
 * Fills a project with deterministic test content whose size follows a Scale, so that equal
 * arguments give equal names, numbers and texts. fill_project drives the work: it builds
 * components through large_node and kept_node, passes each to the caller's owner callback, writes
 * and loads a timeline, then adds keys, frame ranges, resources and gradients. The component list
 * and the returned Made hold raw pointers, so they stay usable only while the callback's receiver
 * keeps the components alive. The timeline and gradient steps also work on state outside the
 * Project argument, such as the current project, and their order matters.
 */
#include "project_file_fixtures.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "engine/graph/gradient_set.h"
#include "engine/graph/pin_connections.h"
#include "engine/graph/resource_registry.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_file.h"
#include "system/data.h"

namespace pftest {

using nlohmann::json;

// The root branch keeps a raw pointer back to this node, so the node has to stay at one address;
// the builders below create it on the heap and move only the unique_ptr.
TreeNode::TreeNode(const std::string& node_name) : EngineComponent(9, node_name), root(node_name) { root.owner = this; }

// The node owns each Cvar through a unique_ptr, so the returned pointer stays valid when the
// vector grows.
Cvar* TreeNode::made() {
  cvars.push_back(std::make_unique<Cvar>());
  return cvars.back().get();
}

// Appends whole parts until the size reaches `bytes`, so a UTF-8 character is never cut and the
// result can run up to 5 bytes over. With `bytes` at 0 the seed alone is returned.
std::string mixed_text(std::size_t bytes, char seed) {
  // Characters of 1, 2, 3 and 4 bytes, and what the writer escapes.
  static const char* const kParts[] = {"ab",     "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\"", "\\",
                                       "\n",     "\x01",     "\x7f",         " text ",           "\t", "/"};
  std::string text(1, seed);
  // Since 7 and 12 share no factor, 12 steps in a row use each part once, and the seed picks the
  // start: 'n' is 110, so the first index is 2 (the 3-byte character) and the next is 117 % 12 = 9
  // (" text ").
  for (std::size_t i = 0; text.size() < bytes; ++i) text += kParts[(i * 7 + static_cast<std::size_t>(seed)) % 12];
  return text;
}

namespace {

// A branch made below `parent` (which then owns it).
CvarTreeNode* branch_below(CvarTreeNode* parent, const std::string& name) {
  auto* branch = new CvarTreeNode(name, parent);
  parent->children.push_back(branch);
  return branch;
}

// Frames are 3 apart and rise, while `scale` changes only v[0]: a count of 5 and a scale of 2 give
// frames 0, 3, 6, 9, 12 and v[0] of 0, 2, 4, 6, 8.
std::vector<Keyframe> keys_of(std::size_t count, float scale) {
  std::vector<Keyframe> keys;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = static_cast<float>(i);
    Keyframe key;
    key.frame = static_cast<int32_t>(i * 3);
    key.v[0] = x * scale;
    key.v[1] = 0.1f * x;
    key.v[2] = -x;
    key.v[3] = 1.0f / (x + 1.0f);
    keys.push_back(key);
  }
  return keys;
}

json keyframes_json(std::size_t count) {
  // Starting from an explicit array makes a count of 0 give [] and not null.
  json keys = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back(json{{"frame", i * 2}, {"v0", 0.25 * static_cast<double>(i)}, {"v1", 0.0}, {"v2", 1.5}, {"v3", -2.0}});
  }
  return keys;
}

// The large node: a long name, many tags, pins and connections, and a tree of
// every kind of parameter, long texts, many curve keys, deep branches, a branch
// not saved and parameters only shown.
std::unique_ptr<TreeNode> large_node(const Scale& scale, Made* made) {
  auto node = std::make_unique<TreeNode>(mixed_text(scale.text_bytes, 'n'));
  TreeNode* n = node.get();
  n->uuid = 9001;
  for (std::size_t i = 0; i < scale.count; ++i) n->tags.push_back(fmt::format("tag {0}", i));
  n->tags.push_back(mixed_text(scale.text_bytes, 't'));
  for (std::size_t i = 0; i < 3; ++i) {
    n->static_inputs.push_back(new InputPin(i == 1 ? mixed_text(300, 'i') : fmt::format("input {0}", i), {0}, 1));
  }
  // Integer division plus 2 keeps at least two outputs at the smallest scale; a count of 100 gives
  // 7.
  for (std::size_t i = 0; i < scale.count / 20 + 2; ++i) {
    n->static_outputs.push_back(new OutputPin(fmt::format("output {0}", i), 0));
  }
  // The static pins are pushed before this call because the lines after it reach them through
  // n->inputs.
  component_lists_rebuild(n);
  std::vector<int32_t> ids;
  for (std::size_t i = 0; i < scale.count; ++i) ids.push_back(static_cast<int32_t>(100000 + i));
  // The three inputs end up in different states: many connections on the first, an exposed
  // parameter on the second, a single connection on the third.
  input_connections_set(n->inputs[0], ids);
  input_connection_append(n->inputs[2], 77);

  CvarTreeNode* root = &n->root;
  Cvar* amount = n->made();
  // Keep this the first parameter registered on the root: fill_project reaches it as
  // root.parameters[0] to give it keys.
  CvarTreeRegisterFloat(amount, "amount", 0.1f, 0.0f, 1.0f, kCvarGiven, root);
  amount->uuid = 501;
  amount->graph_exposed = true;
  n->inputs[1]->exposed = amount;
  Cvar* curve = n->made();
  curve->loaded_curve = std::make_unique<CvarCurve>();
  curve->loaded_curve->interpolation = 2;
  // Clearing leaves exactly scale.count keys, whatever a new curve starts with. The deep curve
  // further down skips this and appends to the initial keys.
  curve->loaded_curve->keys.clear();
  for (std::size_t i = 0; i < scale.count; ++i) {
    // x rises by a third while y repeats every 17 keys: key 20 has x of about 6.667 and y = 3 *
    // 0.7, about 2.1.
    curve->loaded_curve->keys.push_back({static_cast<float>(i) / 3.0f, static_cast<float>(i % 17) * 0.7f});
  }
  // The parameter is registered with a raw pointer to a curve that its own loaded_curve owns, so
  // replacing loaded_curve later would free the curve behind that pointer.
  CvarTreeRegisterCurve(curve, "curve", curve->loaded_curve.get(), kCvarGiven, root);
  curve->uuid = 502;
  Cvar* text = n->made();
  CvarTreeRegisterText(text, mixed_text(200, 'p'), mixed_text(scale.text_bytes, 'x'), kCvarGiven, root);
  Cvar* texture = n->made();
  CvarTreeRegisterResource(texture, "texture", mixed_text(scale.text_bytes / 4, 'r'), 15, kCvarGiven, root);
  texture->clip_01 = 1;
  texture->remap_to = 0.3f;
  Cvar* object = n->made();
  CvarTreeRegisterResource(object, "object", "a model", 2, kCvarGiven, root);
  const float rgba[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  CvarTreeRegisterColor(n->made(), "color", rgba, kCvarGiven, root);
  const float xyz[3] = {1.0f, -2.5f, 1e-7f};
  CvarTreeRegisterVec3(n->made(), "position", xyz, kCvarGiven, root);
  const float xy[2] = {3.0f, 4.0f};
  CvarTreeRegisterVec2(n->made(), "size", xy, kCvarGiven, root);
  // This is 2^31 - 128, which a 32-bit float holds exactly; 2147483647 would round up to 2^31 as a
  // float.
  CvarTreeRegisterInt(n->made(), "count", 2147483520, kCvarGiven, root);
  CvarTreeRegisterEnum(n->made(), "mode", nullptr, 3, kCvarGiven, root);
  CvarTreeRegisterBool(n->made(), "on", 1.0f, kCvarGiven, root);
  CvarTreeRegisterButton(n->made(), "press", kCvarGiven, root);
  CvarTreeRegisterMaterial(n->made(), "material", nullptr, kCvarGiven, root);
  Cvar* shown = n->made();
  CvarTreeRegisterFloat(shown, "shown only", 0.5f, 0.0f, 1.0f, kCvarGiven, root);
  shown->display_only = true;

  // This has to remain the first branch below the root, since fill_project finds it as
  // root.children[0].
  CvarTreeNode* many = branch_below(root, "many");
  for (std::size_t i = 0; i < scale.count; ++i) {
    Cvar* c = n->made();
    CvarTreeRegisterFloat(c, fmt::format("value {0}", i), static_cast<float>(i) * 0.01f, 0.0f, 10.0f, kCvarGiven,
                          many);
    c->uuid = 10000 + i;
    // Marks parameters 5, 102, 199 and so on, so display-only ones lie scattered among ordinary
    // ones.
    c->display_only = i % 97 == 5;
  }
  CvarTreeNode* hidden = branch_below(root, "not saved");
  hidden->saved = false;
  CvarTreeRegisterFloat(n->made(), "hidden", 1.0f, 0.0f, 1.0f, kCvarGiven, hidden);
  CvarTreeNode* deep = root;
  for (int level = 0; level < 30; ++level) {
    // Each pass hangs the new branch below the previous one, which gives a chain 30 deep and not
    // 30 siblings. Afterwards `deep` is "level 29", with even levels open and odd ones closed.
    deep = branch_below(deep, fmt::format("level {0}", level));
    deep->open = level % 2 == 0;
    deep->color[0] = 0.5f;
    CvarTreeRegisterFloat(n->made(), "at level", static_cast<float>(level), 0.0f, 100.0f, kCvarGiven, deep);
  }
  Cvar* deep_curve = n->made();
  deep_curve->loaded_curve = std::make_unique<CvarCurve>();
  for (std::size_t i = 0; i < scale.count; ++i) deep_curve->loaded_curve->keys.push_back({static_cast<float>(i), 1.0f});
  CvarTreeRegisterCurve(deep_curve, "deep curve", deep_curve->loaded_curve.get(), kCvarGiven, deep);
  deep_curve->uuid = 503;
  // This is "level 28", the parent of the innermost branch, so what it points to still has a
  // branch below it.
  made->deep = deep->parent;
  made->large = n;
  return node;
}

// A component kept as read: pins in the older and newer forms, large lists, a
// long text, an object of many members and timeline tracks kept as read.
std::unique_ptr<KeptComponent> kept_node(const Scale& scale, const std::string& type, uint64_t uuid, bool large) {
  json inputs = json::array({json{{"name", "a"}, {"output", 4}}, json{{"name", "b"}, {"outputs", {1, 2, 3}}, {"x", {{"deep", {1, 2}}}}},
                             json{{"name", "c"}}});
  json outputs = json::array({json{{"id", 1}, {"more", "x"}}, json{{"id", 2}}});
  json held{{"type", type}, {"name", "kept node"}, {"id", 70}, {"uuid", uuid}, {"inputs", inputs}, {"outputs", outputs},
            {"visual", {{"position", {{"x", 1.5}, {"y", -2.0}}}, {"selected", true}, {"note", {1, "two", {{"three", 3}}}}}}};
  if (large) {
    held["parent_id"] = 3;
    for (std::size_t i = 0; i < scale.count; ++i) {
      // These follow the three fixed pins, so "in 0" lands at index 3 of the list.
      held["inputs"].push_back(json{{"name", fmt::format("in {0}", i)}});
      held["outputs"].push_back(json{{"id", 10 + i}});
      // "tags" does not exist at first: operator[] creates it as null and push_back turns that
      // into an array. "zz_unknown" becomes an object in the same way.
      held["tags"].push_back(json{{"tag", fmt::format("kept tag {0}", i)}});
      // Zero padding to six digits makes the key order of the sorted JSON object match the numeric
      // order, with member 2 before member 10.
      held["zz_unknown"][fmt::format("member {0:06}", i)] = json{{"i", i}, {"list", {i, i + 1}}};
    }
    json curve_keys = json::array();
    for (std::size_t i = 0; i < scale.count; ++i) curve_keys.push_back(json{{"x", 0.5 * static_cast<double>(i)}, {"y", 1}});
    held["variables"] = json{{"branch_name", "kept"},
                             {"variables", json::array({json{{"name", "curve"},
                                                             {"type", 7},
                                                             {"value", {{"interpolation", 2}, {"keys", curve_keys}}}}})}};
    held["long"] = mixed_text(scale.text_bytes, 'k');
    held["lists"] = json::array({json::array({1, 2}), json::array({3, json::array({4, 5})}), json::array(), json::object()});
    held["nothing"] = nullptr;
    held["number"] = 0.1;
  }
  // The JSON must be complete here, as everything below changes the component and no longer
  // `held`.
  auto kept = std::make_unique<KeptComponent>(held);
  kept->uuid = uuid;
  if (large) {
    input_connection_append(kept->inputs[0], 55);
    // Index 3 is the first pin added by the loop above, so a large node needs a scale.count of at
    // least 1.
    input_connection_append(kept->inputs[3], 56);
    // From here the live fields differ from the JSON the component was built from: the name was
    // "kept node" and selected was true.
    kept->name = "kept renamed";
    kept->editor_x = 3.0f;
    kept->selected = false;
    kept->timeline_tracks = json::array(
        {json{{"uuid", 1234}, {"active", false}, {"keyframes", keyframes_json(scale.count)}}, json{{"uuid", 1235}}});
  } else {
    kept->timeline_tracks = json::array();
  }
  return kept;
}

}  // namespace

// Each component's raw pointer goes into the list before its unique_ptr is moved to `own`, because
// the local pointer is empty after the move. `own` must keep what it receives, or the list and the
// returned Made would dangle.
Made fill_project(Project* project, const Scale& scale, const std::string& asset_folder,
                  const std::function<void(std::unique_ptr<EngineComponent>)>& own) {
  Made made;
  ComponentList& list = *project->components;
  auto first = std::make_unique<TreeNode>("first");
  first->uuid = 9000;
  list.push_back(first.get());
  own(std::move(first));
  auto large = large_node(scale, &made);
  list.push_back(large.get());
  own(std::move(large));
  auto kept = kept_node(scale, "unknown_large_type", 9100, true);
  made.kept = kept.get();
  list.push_back(kept.get());
  own(std::move(kept));
  auto small_kept = kept_node(scale, "unknown_small_type", 9101, false);
  list.push_back(small_kept.get());
  own(std::move(small_kept));
  auto last = std::make_unique<TreeNode>("last");
  last->uuid = 9002;
  Cvar* value = last->made();
  CvarTreeRegisterFloat(value, "value", 0.0f, 0.0f, 1.0f, kCvarGiven, &last->root);
  value->uuid = 601;
  list.push_back(last.get());
  // These keys are added before the timeline is loaded, whereas those of the large node are added
  // after it.
  keyframe_track_add_keys(value, keys_of(5, 2.0f));
  own(std::move(last));

  // The timeline: entries the read cannot resolve (of no component, and of no
  // parameter of the first node), then the keys.
  const json timeline{
      {"components",
       json::array({json{{"uuid", 777777}, {"note", mixed_text(scale.text_bytes / 2, 'u')},
                         {"cvars", json::array({json{{"uuid", 1}, {"keyframes", keyframes_json(scale.count)}}})}},
                    json{{"uuid", 9000},
                         {"cvars", json::array({json{{"uuid", 999999}, {"keyframes", keyframes_json(scale.count)}}})}},
                    json{{"uuid", 777778}}})}};
  std::filesystem::create_directories(asset_folder + "/" + project->path);
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before Load reads it.
  std::ofstream(asset_folder + "/" + project->path + "/sequencer.json") << timeline.dump();
  project_set_current(project);
  // The path passed here leaves out asset_folder, although the file was written below it, so
  // loading depends on paths being resolved against that same folder.
  SequencerManager::Load(project->path + "/sequencer.json");
  keyframe_track_add_keys(made.large->root.parameters[0], keys_of(scale.count, 0.5f));
  // This is "value 1" in the branch "many", which exists only when scale.count is at least 2.
  keyframe_track_add_keys(made.large->root.children[0]->parameters[1], keys_of(3, 1.0f));
  std::vector<FrameRange>& ranges = FindOrAddProjectItem(sequence_get(), project)->ranges;
  ranges.clear();
  for (std::size_t i = 0; i < scale.count; ++i) {
    // Ranges start 10 frames apart and span 5, as in 0 to 5, 10 to 15, 20 to 25, so they rise and
    // never overlap.
    ranges.push_back({static_cast<int32_t>(i * 10), static_cast<int32_t>(i * 10 + 5)});
  }

  // The resources: records of every list, one with a long path, and entries kept
  // beside them (names before, between and after the records', repeated, and
  // held by a record of another list).
  ResourceRegistry* registry = project->registry;
  for (std::size_t i = 0; i < scale.count / 4; ++i) {
    registry_add_scene_uri(registry, fmt::format("scene {0:04}", i), fmt::format("scenes/{0}.json", i))
        ->load_on_startup = i % 3 == 0;
    // Every fifth object, from the first on, gets an empty path.
    registry_add_object_resource(registry, fmt::format("object {0:04}", i), {})->path =
        i % 5 == 0 ? std::string() : fmt::format("models/{0}.gltf", i);
    registry_add_texture(registry, fmt::format("texture {0:04}", i), nullptr)->path = fmt::format("tex/{0}.png", i);
  }
  registry_add_envmap(registry, "sky", nullptr, nullptr)->path = "env/sky.hdr";
  made.record_name = "scene long";
  registry_add_scene_uri(registry, made.record_name, "scenes/" + mixed_text(scale.text_bytes, 's'));
  std::vector<KeptResourceEntry>& kept_entries = project->kept_resource_entries;
  for (std::size_t i = 0; i < scale.count; ++i) {
    const char* lists[] = {"scene_uri_resources", "object_resources", "texture_resources", "envmap_resources"};
    KeptResourceEntry entry;
    entry.list = lists[i % 4];
    // The list cycles by 4 and the name by 3, so the pairs repeat every 12 entries: entry 0 puts
    // "scene 0000" in the scene list, and entry 3 puts "scene 0003" in the envmap list. The % 50
    // makes scene names recur at larger counts.
    entry.name = i % 3 == 0 ? fmt::format("scene {0:04}", i % 50) : i % 3 == 1 ? "aaa repeated" : "zzz after";
    entry.path = fmt::format("kept/{0}", i);
    // The parity matches that of i % 4, so scene and texture entries get true while object and
    // envmap entries get false.
    entry.load_on_startup = i % 2 == 0;
    kept_entries.push_back(entry);
  }
  kept_entries.push_back(KeptResourceEntry{"object_resources", "scene 0001", mixed_text(scale.text_bytes, 'q'), false});
  kept_entries.push_back(KeptResourceEntry{"texture_resources", mixed_text(300, 'm'), "kept/long name", false});

  // The shared gradients: many small ones, one of many entries, one of a long name.
  gradient_set_share_with(registry);
  for (std::size_t i = 0; i < scale.count / 10; ++i) {
    auto gradient = std::make_unique<Gradient>();
    gradient->entries = {GradientEntry{1.0f, 0.5f, 0.0f, 1.0f, 0.0f}, GradientEntry{0.0f, 0.0f, 1.0f, 0.5f, 1.0f}};
    gradient->interpolation = static_cast<int32_t>(i % 3);
    gradient_set_add(fmt::format("gradient {0:04}", i), std::move(gradient));
  }
  auto big = std::make_unique<Gradient>();
  for (std::size_t i = 0; i < scale.count; ++i) {
    // The last value runs from 0 up to just below 1: a count of 4 gives 0, 0.25, 0.5 and 0.75. A
    // count of 0 skips the loop, so nothing is divided by zero.
    big->entries.push_back(GradientEntry{0.1f, 0.2f, 0.3f, 0.4f, static_cast<float>(i) / static_cast<float>(scale.count)});
  }
  made.gradient_name = "gradient big";
  gradient_set_add(made.gradient_name, std::move(big));
  gradient_set_add(mixed_text(scale.text_bytes / 2, 'g'), std::make_unique<Gradient>());
  return made;
}

}  // namespace pftest
