#!/usr/bin/env bash
# Fails when a module's test reset hook is not part of the one reset list: every
# `void NAME_test_reset(...)`, `void test_reset(...)` (in a module's namespace) or
# `void NAMETestReset(...)` a header under src/
# declares must be called from a layer's list (src/**/*_state_reset.cpp) or from
# another reset hook (which is then held to the same rule), so that
# process_state_test_reset() reaches it. Hooks a fixture must call by hand on
# purpose are named in `by_hand` with the reason.
set -u
src="${1:?usage: state_reset_check.sh SRC_DIR}"
cd "$src" || exit 2

# Not in the list, on purpose:
#  log_close_file: the log belongs to whoever captures it (a test's log folder);
#  import_layer_test_reset: the top of the import layer's own test programs; the
#    image and import layers keep no state, so the layers above them chain
#    straight to the system layer's reset.
by_hand=" log_close_file import_layer_test_reset "
# Reached through a function that is not a hook itself (none today).
reached=" "

# The hooks called inside the body of a reset hook or a layer list, one per line.
called=$(find . -name '*.cpp' -print0 | xargs -0 awk '
  /^[A-Za-z].*\(.*\)[^;]*\{[[:space:]]*$/ {
    # A definition at file level: remember whether it is a reset hook or list.
    head = $0
    sub(/\(.*/, "", head)
    n = split(head, words, /[[:space:]]+/)
    fn = words[n]
    inside = (fn ~ /(test_reset|TestReset)$/)
    next
  }
  /^\}/ { inside = 0; next }
  inside {
    line = $0
    while (match(line, /[A-Za-z_0-9]*(test_reset|TestReset)\(/)) {
      name = substr(line, RSTART, RLENGTH - 1)
      print name
      line = substr(line, RSTART + RLENGTH)
    }
  }' | sort -u)

status=0
declared=$(grep -rhoE --include='*.h' 'void [A-Za-z_0-9]*(test_reset|TestReset)\(' . | sed -E 's/^void //; s/\($//' | sort -u)
for hook in $declared; do
  case "$by_hand$reached" in *" $hook "*) continue ;; esac
  if ! grep -qx "$hook" <<<"$called"; then
    echo "reset hook not in the reset list: $hook ($(grep -rlE --include='*.h' "void $hook\(" . | head -1))"
    status=1
  fi
done
exit $status
