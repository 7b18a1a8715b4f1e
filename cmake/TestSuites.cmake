# ctest entries for the Google Test programs.
#
# By default every test suite of a program is one ctest entry: one process runs
# all of the suite's cases (--gtest_filter=Suite.*). Most cases start a Vulkan
# device, so a process per case spends more time starting than testing; a
# failing entry's output still names its case (gtest's "[  FAILED  ] Suite.Case"
# lines, its last "[ RUN      ]" line after a crash or a timeout).
#
# KESTRUNE_CTEST_PER_CASE=1 in ctest's environment makes one entry per case
# instead (named Suite.Case), e.g. to rerun one case alone or to see which case
# of a suite needs a fresh process. No reconfigure is needed: the programs are
# asked for their cases when ctest starts (as gtest_discover_tests' PRE_TEST mode
# does), and the answer is cached per mode until the program is rebuilt.

set(KESTRUNE_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake)

# kestrune_add_test_suites(<target> NAME_PREFIX <prefix> WORKING_DIRECTORY <dir>
#   CASE_TIMEOUT <seconds> SUITE_TIMEOUT_PER_CASE <seconds> [END_TO_END_TIMEOUT <seconds>]
#   [SHARDS <n>] LABELS <labels...> [BOUNDED_SUITES <suites...>])
#
# CASE_TIMEOUT is the limit of one case (the entry's limit in per-case mode). A
# suite entry may run for CASE_TIMEOUT + SUITE_TIMEOUT_PER_CASE x (cases - 1):
# one slow case gets the whole allowance, as before, and a hang still ends.
# A suite whose name ends in "EndToEnd" (runs of the real program under X) gets
# END_TO_END_TIMEOUT for each of its cases instead, when that is larger.
# Cases whose full name contains "Fuzz" (the replayed fuzz corpora) get entries
# of their own with the extra label "fuzz". Entry names are <prefix>/<Suite>.
#
# SHARDS n (default 1) splits each suite of the program with more than n cases
# into n entries, <prefix>/<Suite>.<i>of<n>, that deal out its cases in turn (the
# first entry the 1st, (n+1)th, ... case), so that one long suite does not hold
# up the end of a parallel run; every case is in exactly one of them.
#
# The entries of the suites named in BOUNDED_SUITES (suite names, without the
# prefix) take the label "bounded" as well; every other entry gets its name in
# the environment variable KESTRUNE_TEST_NOT_BOUNDED, by which a test that bounds
# the time a row costs there fails (tests/support/thread_time.h).
function(kestrune_add_test_suites target)
  cmake_parse_arguments(arg "" "NAME_PREFIX;WORKING_DIRECTORY;CASE_TIMEOUT;SUITE_TIMEOUT_PER_CASE;END_TO_END_TIMEOUT;SHARDS" "LABELS;BOUNDED_SUITES" ${ARGN})
  if(NOT arg_SHARDS)
    set(arg_SHARDS 1)
  endif()
  if(NOT arg_END_TO_END_TIMEOUT)
    set(arg_END_TO_END_TIMEOUT 0)
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  string(REPLACE ";" "," labels "${arg_LABELS}")
  string(REPLACE ";" "," bounded_suites "${arg_BOUNDED_SUITES}")
  file(GENERATE OUTPUT ${base}_suites_include.cmake CONTENT
"set(exe [==[$<TARGET_FILE:${target}>]==])
if(NOT EXISTS \"\${exe}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
else()
  if(\"\$ENV{KESTRUNE_CTEST_PER_CASE}\" STREQUAL \"1\")
    set(mode cases)
  else()
    set(mode suites)
  endif()
  set(tests_file \"${base}_\${mode}.cmake\")
  set(kestrune_list_failed FALSE)
  if(NOT EXISTS \"\${tests_file}\" OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${exe}\"
     OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"
     OR NOT \"\${tests_file}\" IS_NEWER_THAN [==[${KESTRUNE_TEST_SUITES_SCRIPT}]==])
    include([==[${KESTRUNE_TEST_SUITES_SCRIPT}]==])
    kestrune_write_test_entries(
      EXECUTABLE \"\${exe}\"
      OUTPUT \"\${tests_file}\"
      MODE \${mode}
      NAME_PREFIX [==[${arg_NAME_PREFIX}]==]
      WORKING_DIRECTORY [==[${arg_WORKING_DIRECTORY}]==]
      CASE_TIMEOUT ${arg_CASE_TIMEOUT}
      SUITE_TIMEOUT_PER_CASE ${arg_SUITE_TIMEOUT_PER_CASE}
      END_TO_END_TIMEOUT ${arg_END_TO_END_TIMEOUT}
      SHARDS ${arg_SHARDS}
      LABELS [==[${labels}]==]
      BOUNDED_SUITES [==[${bounded_suites}]==])
  endif()
  include(\"\${tests_file}\")
  if(kestrune_list_failed)
    file(REMOVE \"\${tests_file}\")
  endif()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
endfunction()
