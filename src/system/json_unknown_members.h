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

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Whether `key` is one of `known`.
bool json_member_known(std::string_view key, std::span<const std::string_view> known);

struct JsonUnknownMembers {
  std::size_t count = 0;
  // The first one as the line names it: its key quoted, then where it was
  // ("\"glow\" in the node <Key Light> (Light)"). Made for the first only.
  std::string first;

  // Counts the members of `object` (nothing when it is no object) whose key
  // `known` does not list. `where()` is asked only for the first one counted:
  // the place said after its key ("in the node <Key Light> (Light)").
  template <class Where>
  void check(const nlohmann::json& object, std::span<const std::string_view> known, Where&& where) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (json_member_known(it.key(), known)) continue;
      if (count++ == 0) note_first(it.key(), where());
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
