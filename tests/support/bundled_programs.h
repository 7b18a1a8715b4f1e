// The shader program texts the bundled projects hold (custom generators and the
// like): every text value of their graph.json files that holds a "void main".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_env.h"

namespace testenv {

inline void collect_program_texts(const nlohmann::json& node, std::vector<std::string>* programs) {
  if (node.is_string()) {
    const std::string& text = node.get_ref<const std::string&>();
    if (text.find("void main") != std::string::npos) programs->push_back(text);
  }
  if (node.is_structured()) {
    for (const auto& child : node) collect_program_texts(child, programs);
  }
}

inline std::vector<std::string> bundled_program_texts() {
  std::vector<std::string> programs;
  for (const auto& project : std::filesystem::directory_iterator(source_dir() / "assets" / "projects")) {
    const std::filesystem::path graph = project.path() / "graph.json";
    if (std::filesystem::exists(graph)) collect_program_texts(nlohmann::json::parse(read_text_file(graph)), &programs);
  }
  return programs;
}

}  // namespace testenv
