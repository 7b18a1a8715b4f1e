#pragma once

// The bare JSON parse of a file's text, against which the benchmarks measure
// the load of the same text: a load that grows faster than this does work per
// item beyond reading it.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

// Parses `text` once per iteration and counts its bytes.
inline void bench_parse_json(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
