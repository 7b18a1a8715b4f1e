// A custom texture generator as a project's graph.json holds it, for tests that
// put one into a copy of a project: wired to nothing, 16 x 16, holding `program`
// as its text, at (40, y) on the canvas.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace testenv {

inline nlohmann::json custom_generator_json(const std::string& name, int64_t id, uint64_t uuid,
                                            const std::string& program, double y = 40.0, bool selected = false) {
  using nlohmann::json;
  return json{{"id", id},
              {"inputs", json::array()},
              {"name", name},
              {"outputs", json::array({json{{"id", id + 1}}})},
              {"parent_id", 0},
              {"type", "TextureGeneratorCustom"},
              {"uuid", uuid},
              {"variables",
               {{"branch_name", name},
                {"color", "#000000ff"},
                {"open", true},
                {"variables", json::array({json{{"name", "Width"}, {"type", 1}, {"value", {{"v", 16.0}}}},
                                           json{{"name", "Height"}, {"type", 1}, {"value", {{"v", 16.0}}}},
                                           json{{"name", "Program"}, {"type", 12}, {"value", {{"text", program}}}}})}}},
              {"visual", {{"position", {{"x", 40.0}, {"y", y}}}, {"selected", selected}}}};
}

}  // namespace testenv
