// A component-status listener that remembers what the graph tells it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/graph_manager.h"

class StatusLog : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    seen.push_back({uuid, status, text});
  }
  struct Entry {
    uint64_t uuid;
    int32_t status;
    std::string text;
  };
  std::vector<Entry> seen;
};
