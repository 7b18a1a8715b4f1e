// Members of a project file that its reader does not know: written by a later
// build, another tool or a hand. The writers write only what the readers know,
// so the next save leaves such members out; a load says so once per file, with
// their count and the first of them, in the log and the Event log.
//
// A reader compares each object's keys with a small fixed table of the keys it
// knows (those its writer writes, and those an earlier build wrote that it still
// takes): a few comparisons per member and nothing copied, since a file may hold
// millions of members. The text naming the first one and where it was is made
// only when it is found.
//
// One count per load, on the load's thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// A reader's table of the keys it knows, in byte order, each once: the order in
// which a parsed object (nlohmann::json keeps its members in a map) hands its
// members over, so that an object is checked in one pass over it and the table.
// Made at compile time; a table out of that order does not compile.
template <std::size_t N>
consteval std::array<std::string_view, N> json_known_keys(const std::string_view (&keys)[N]) {
  std::array<std::string_view, N> table{};
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0 && !(keys[i - 1] < keys[i])) throw "the known keys must be in byte order, each once";
    table[i] = keys[i];
  }
  return table;
}

struct JsonUnknownMembers {
  std::size_t count = 0;
  // The first one as the line names it: its key quoted, then where it was
  // ("\"glow\" in the node <Key Light> (Light)"). Made for the first only.
  std::string first;

  // Counts the members of `object` (nothing when it is no object) whose key the
  // table `known` (json_known_keys) does not list. `where()` is asked only for
  // the first one counted: the place said after its key ("in the node <Key
  // Light> (Light)").
  template <class Where>
  void check(const nlohmann::json& object, std::span<const std::string_view> known, Where&& where) {
    if (!object.is_object()) return;
    std::size_t next = 0;  // the first key of the table not passed yet
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string_view key = it.key();
      while (next < known.size() && known[next] < key) ++next;
      if (next < known.size() && known[next] == key) {
        ++next;
        continue;
      }
      if (count++ == 0) note_first(key, where());
    }
  }

 private:
  void note_first(std::string_view key, const std::string& where);
};

// Says what a load of `file` found in one line, a warning in the log and a
// line of the Event log: "<file>: 12 members this build does not know are left
// out of the next save; the first: \"glow\" in the node <Key Light> (Light)".
// Nothing when it found none.
void json_unknown_members_said(const JsonUnknownMembers& found, const std::string& file);
