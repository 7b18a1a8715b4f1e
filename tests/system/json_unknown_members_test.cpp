/*
 * Feeds parsed JSON values to JsonUnknownMembers and checks what it gathers and how that is
 * reported. One collector takes several check calls, adding to count while first keeps the text of
 * the earliest unknown key. json_unknown_members_said then turns a collector into one line that
 * has to reach both the captured log and the event log buffer, and an empty collector leaves both
 * untouched.
 */
#include "system/json_unknown_members.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "system/event_log.h"
#include "system/process_state.h"

namespace json_unknown_members_test {

using nlohmann::json;

constexpr auto kKnown = json_known_keys({"Name", "color", "pos_x", "type"});

struct MembersCase {
  const char* what;
  const char* object;
  std::size_t unknown;
  const char* first;  // "" for none
};

// Unknown keys before, between and after the known ones in byte order (capitals
// and "_" sort before small letters), several of them, and values that are no
// objects.
const MembersCase kMembersCases[] = {
    {"only known ones", R"({"Name": 1, "color": 2, "pos_x": 3, "type": 4})", 0, ""},
    {"none", R"({})", 0, ""},
    {"no object", R"([{"glow": 1}])", 0, ""},
    {"before every known one", R"({"Alpha": 1, "Name": 2, "type": 3})", 1, "\"Alpha\" here"},
    {"between two known ones", R"({"color": 1, "pos": 2, "pos_x": 3, "posx": 4})", 2, "\"pos\" here"},
    {"after every known one", R"({"Name": 1, "types": 2, "zz": 3})", 2, "\"types\" here"},
    {"known ones in another case", R"({"name": 1, "Color": 2})", 2, "\"Color\" here"},
};

TEST(JsonUnknownMembers, AreCountedAgainstTheTableAndTheFirstIsNamedOnce) {
  for (const MembersCase& c : kMembersCases) {
    SCOPED_TRACE(c.what);
    JsonUnknownMembers found;
    int asked = 0;
    // The parsed object hands its keys over in byte order, not in the order written: for {"name",
    // "Color"} the first unknown key is "Color", since 'C' sorts before 'n'. The callback counts
    // its calls, which shows that the place text is built on demand.
    found.check(json::parse(c.object), kKnown, [&asked] {
      ++asked;
      return std::string("here");
    });
    EXPECT_EQ(found.count, c.unknown);
    EXPECT_EQ(found.first, c.first);
    EXPECT_EQ(asked, c.unknown > 0 ? 1 : 0) << "the place is made for the first one only";
    // A second object counts on and keeps the first one named.
    found.check(json{{"glow", 1}}, kKnown, [] { return std::string("later"); });
    EXPECT_EQ(found.count, c.unknown + 1);
    EXPECT_EQ(found.first, c.unknown > 0 ? std::string(c.first) : "\"glow\" later");
  }
}

TEST(JsonUnknownMembers, AreSaidInOneLineOfTheLogAndTheEventLogNamingTheFile) {
  testenv::LogCapture log;
  // Starts from an empty event log buffer, because the comparisons below look at its whole text
  // and not just at the newest line.
  process_state_release();
  JsonUnknownMembers none;
  json_unknown_members_said(none, "/a/graph.json");
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(event_log_buffer().text, "");

  JsonUnknownMembers one;
  one.check(json{{"glow", 1}}, kKnown, [] { return std::string("in the node <n> (Light)"); });
  json_unknown_members_said(one, "/a/graph.json");
  const std::string line_one =
      "</a/graph.json>: 1 member this build does not know is left out of the next save: \"glow\" in the node <n> "
      "(Light)";
  EXPECT_TRUE(log.contains(line_one)) << log.text();
  EXPECT_EQ(event_log_buffer().text, line_one + "\n");

  JsonUnknownMembers many;
  // Filled by hand instead of through check; five digits make the thousands separator show, 12345
  // becoming "12,345".
  many.count = 12345;
  many.first = "\"glow\" at the top level";
  json_unknown_members_said(many, "/a/sequencer.json");
  EXPECT_TRUE(
      log.contains("</a/sequencer.json>: 12,345 members this build does not know are left out of the next "
                   "save; the first: \"glow\" at the top level"))
      << log.text();
  // Two of the three reports leave a line; the empty collector adds none.
  EXPECT_EQ(testenv::count_of(event_log_buffer().text, "this build does not know"), 2u);
  process_state_release();
}

}  // namespace json_unknown_members_test
