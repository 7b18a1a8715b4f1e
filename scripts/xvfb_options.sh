# The options of the X server (Xvfb) the scripts start, sourced by
# scripts/test.sh, scripts/asan.sh and scripts/record.sh; the X server test
# (tests/shell/x_server_test.cpp) starts one with them too.
#  - one screen of 1920 x 1080 at 24 bits, the size the tests and the
#    recordings are made for;
#  - -noreset: Xvfb otherwise resets whenever its last client disconnects, and
#    a client that connects while it resets is refused ("Failed to open
#    display"). The test processes of a run connect and disconnect at any
#    moment, so now and then none was connected just as the next one came.
# shellcheck disable=SC2034  # used by the scripts that source this file
xvfb_options="-screen 0 1920x1080x24 -noreset"
