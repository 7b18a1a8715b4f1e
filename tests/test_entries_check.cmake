# cmake -DSCRIPT=<cmake/TestSuitesList.cmake> -DWORK=<empty folder> -P test_entries_check.cmake
#
# Writes the ctest entries of a stand-in test program (a shell script printing a
# Google Test listing) with SHARDS 4 and checks them: a long suite becomes four
# entries whose filters together take each of its cases exactly once, a '-' in a
# case name included; a suite of four cases or fewer stays one entry; the fuzz
# cases keep their entry of their own. The entries of a suite named as bounded
# (the long one, its four shards) carry the label "bounded", and every other
# entry names its suite in KESTRUNE_TEST_NOT_BOUNDED instead.
include(${SCRIPT})

file(MAKE_DIRECTORY ${WORK})
set(program ${WORK}/listing.sh)
set(long_cases Defaults Every/Ten Ring-Two NaN Inf Empty Missing Wrong Dangling Curve Enum)
set(listing "Sweep/Long.\n")
foreach(case IN LISTS long_cases)
  string(APPEND listing "  Runs/${case}  # GetParam() = \"${case}\"\n")
endforeach()
string(APPEND listing "Short.\n  One\n  Two\n  Three\nMixed.\n  Plain\n  Fuzz1\n  Fuzz2\n")
file(WRITE ${program} "#!/bin/sh\ncat <<'EOF'\n${listing}EOF\n")
file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

kestrune_write_test_entries(EXECUTABLE ${program} OUTPUT ${WORK}/entries.cmake MODE suites NAME_PREFIX area
  WORKING_DIRECTORY ${WORK} CASE_TIMEOUT 300 SUITE_TIMEOUT_PER_CASE 60 SHARDS 4 LABELS gpu
  BOUNDED_SUITES "Sweep/Long,Elsewhere")
file(STRINGS ${WORK}/entries.cmake lines REGEX "^add_test")
file(STRINGS ${WORK}/entries.cmake properties REGEX "^set_tests_properties")

set(failures "")
set(names "")
set(sweep_filters "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^add_test\\(\\[==\\[([^=]*)\\]==\\] [^ ]+ \\[==\\[--gtest_filter=([^=]*)\\]==\\]")
    list(APPEND failures "unreadable entry: ${line}")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(filter "${CMAKE_MATCH_2}")
  list(APPEND names "${name}")
  if(name MATCHES "^area/Sweep/Long\\.[1-4]of4$")
    # As gtest reads a filter: the patterns before the first '-' select, those
    # after it exclude.
    string(FIND "${filter}" "-" dash)
    if(dash GREATER_EQUAL 0)
      string(SUBSTRING "${filter}" 0 ${dash} filter)
    endif()
    if(filter STREQUAL "")
      list(APPEND failures "${name} has an empty filter (gtest would run every case)")
    endif()
    string(REPLACE ":" ";" patterns "${filter}")
    list(APPEND sweep_filters "${patterns}")
  endif()
endforeach()

set(expected area/Sweep/Long.1of4 area/Sweep/Long.2of4 area/Sweep/Long.3of4 area/Sweep/Long.4of4 area/Short
  area/Mixed area/Mixed.fuzz)
if(NOT names STREQUAL expected)
  list(APPEND failures "entries are '${names}', expected '${expected}'")
endif()

# Each case of the long suite matches exactly one pattern of the four filters
# (gtest's '?' matches one character, '*' any run).
foreach(case IN LISTS long_cases)
  set(full "Sweep/Long.Runs/${case}")
  set(matches 0)
  foreach(pattern IN LISTS sweep_filters)
    string(REGEX REPLACE "([.+^$()\\[\\]|\\\\])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "?" "." regex "${regex}")
    string(REPLACE "*" ".*" regex "${regex}")
    if(full MATCHES "^${regex}$")
      math(EXPR matches "${matches} + 1")
    endif()
  endforeach()
  if(NOT matches EQUAL 1)
    list(APPEND failures "${full} is taken by ${matches} entries")
  endif()
endforeach()
list(LENGTH sweep_filters n_patterns)
list(LENGTH long_cases n_cases)
if(NOT n_patterns EQUAL n_cases)
  list(APPEND failures "the long suite's entries name ${n_patterns} cases, it has ${n_cases}")
endif()

# Each entry's labels, and the suite it names as not bounded (none when it is).
foreach(name IN LISTS names)
  set(labels "")
  set(not_bounded "")
  foreach(line IN LISTS properties)
    if(line MATCHES "^set_tests_properties\\(\\[==\\[${name}\\]==\\] .*LABELS \\[==\\[([^]]*)\\]==\\]")
      set(labels "${CMAKE_MATCH_1}")
    endif()
    if(line MATCHES "^set_tests_properties\\(\\[==\\[${name}\\]==\\] PROPERTIES ENVIRONMENT \\[==\\[KESTRUNE_TEST_NOT_BOUNDED=([^]]*)\\]==\\]")
      set(not_bounded "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(name MATCHES "^area/Sweep/Long")
    if(NOT labels STREQUAL "gpu;bounded" OR NOT not_bounded STREQUAL "")
      list(APPEND failures "${name} has the labels '${labels}' and names '${not_bounded}' as not bounded")
    endif()
  else()
    string(REGEX REPLACE "\\.fuzz$" "" suite_entry "${name}")
    if(labels MATCHES "bounded" OR NOT not_bounded STREQUAL "${suite_entry}")
      list(APPEND failures "${name} has the labels '${labels}' and names '${not_bounded}' as not bounded")
    endif()
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "test entries:\n  ${text}")
endif()
