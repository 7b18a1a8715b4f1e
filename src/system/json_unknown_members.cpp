/*
 * Names the first unknown member while an object is being checked, and later turns the finished
 * tally into one line for both logs.
 */
#include "system/json_unknown_members.h"

#include "system/event_log.h"
#include "system/log.h"
#include "system/strings.h"

void JsonUnknownMembers::note_first(std::string_view key, const std::string& where) {
  first = "\"" + text_shown(key) + "\"";
  // An empty place leaves the quoted key alone, with no trailing space.
  if (!where.empty()) first += " " + where;
}

void json_unknown_members_said(const JsonUnknownMembers& found, const std::string& file) {
  if (found.count == 0) return;
  const std::string shown = text_shown(file);
  const std::string line =
      found.count == 1
          ? "<" + shown + ">: 1 member this build does not know is left out of the next save: " + found.first
          : "<" + shown + ">: " + count_grouped(found.count) +
                " members this build does not know are left out of the next save; the first: " + found.first;
  // The line is passed as an argument because a percent sign in a key or file name would be read
  // as a format directive.
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
}
