#!/usr/bin/env bash
# Records a production without a display: runs PROGRAM [ARGS...] under Xvfb,
# lets it load, compile and prewarm for as long as that takes, records for
# KESTRUNE_RECORD_SECONDS of wall time counted from the first frame it writes,
# then interrupts it and says how many frames it wrote, which production
# seconds they cover and where they are. A run that wrote no frame ends with a
# non-zero status and the reason from the program's log. Frames of earlier runs
# in the folder are counted before the run starts and left in place.
#
#   scripts/record.sh PROGRAM [ARGS...]
#
# Frames are read from frames/ and the log from app_log.txt in the working
# folder, where the program writes them.
#
# KESTRUNE_RECORD_SECONDS   wall time spent recording after the first frame
#                           (default 60)
# KESTRUNE_STARTUP_SECONDS  the longest wait for the first frame (default 1800:
#                           a cold start on two busy cores takes minutes)
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi

record_seconds="${KESTRUNE_RECORD_SECONDS:-60}"
startup_seconds="${KESTRUNE_STARTUP_SECONDS:-1800}"
for value in "$record_seconds" "$startup_seconds"; do
  if ! [[ "$value" =~ ^[0-9]+$ ]]; then
    echo "record: '$value' is not a whole number of seconds (KESTRUNE_RECORD_SECONDS, KESTRUNE_STARTUP_SECONDS)" >&2
    exit 2
  fi
done

frames_dir="$PWD/frames"
log_file="$PWD/app_log.txt"
mkdir -p "$frames_dir"
# Frames older than this mark are from an earlier run and are not counted.
mark="$(mktemp)"
trap 'rm -f "$mark"' EXIT

new_frames() {
  find "$frames_dir" -maxdepth 1 -name 'frame*.png' -newer "$mark" -printf '%f\n' 2>/dev/null | sort
}
old_frames() {
  find "$frames_dir" -maxdepth 1 -name 'frame*.png' ! -newer "$mark" -printf '%f\n' 2>/dev/null | sort
}
# "N frames (first .. last)" of a sorted list of frame names, one a line.
describe_frames() {
  local list="$1"
  echo "$(printf '%s\n' "$list" | wc -l) frames ($(printf '%s\n' "$list" | head -n 1) .. $(printf '%s\n' "$list" | tail -n 1))"
}

# The program numbers its frames from 0 on every run and never removes any: a
# shorter run overwrites the start of an earlier one and leaves the rest, and a
# video made from the folder then mixes the two runs.
earlier="$(old_frames)"
if [ -n "$earlier" ]; then
  echo "record: $frames_dir/ already holds $(describe_frames "$earlier") of an earlier run; they stay, and this run writes over those of its own numbers only (for a video of this run alone, remove them first: rm $frames_dir/frame*.png)"
fi

# ", ended by signal NAME" for the status of a program a signal ended.
signal_of() {
  local status=$1 name
  [ "$status" -gt 128 ] && name="$(kill -l $((status - 128)) 2>/dev/null)" && echo ", ended by signal $name"
}

# The log's lines without their colour codes.
uncoloured() { sed $'s/\033\\[[0-9;]*m//g'; }
# Error lines are the red ones. The start-up's progress lines are red too:
# "Prewarming fx.... N" before each section's frames of the prewarm (N is the
# timeline frame the section starts at) and "--------BUFFER: N MB" for each large
# buffer made. They tell how far the start-up got, not what went wrong, and are
# told by their shape: "[function : line]" then the quoted text ("\n" written out
# in the prewarm's; the buffer's line break ends its line).
progress_shape='^\[[^]]*\]"(Prewarming fx\.\.\.\. -?[0-9]+(\\n)?|--------BUFFER: -?[0-9]+ MB)"?$'
red_lines() { grep -a $'\033\\[31m' "$log_file" | uncoloured; }

# The step the start-up had reached, by the log: loading, the prewarm of a
# section, or the main loop's first frame.
start_up_step() {
  local prewarm
  prewarm="$(red_lines | grep -aE "$progress_shape" | grep -a 'Prewarming' | tail -n 1 |
    sed -E 's/.*Prewarming fx\.\.\.\. (-?[0-9]+).*/\1/')"
  if grep -aq 'Main loop started' "$log_file"; then
    echo "rendering its first frame"
  elif [ -n "$prewarm" ]; then
    echo "prewarming (rendering the start-up frames of the section at $(awk -v f="$prewarm" 'BEGIN { printf "%.2f", f / 100 }') s)"
  else
    echo "starting up (before the prewarm)"
  fi
}

# Says what stopped a run that wrote no frame, from its log: the start-up's time
# running out, the errors the program logged, and where the run stopped (the
# log's last line, or the start-up's step when that line is progress).
tell_why_no_frame() {
  local errors last
  errors="$(red_lines | grep -avE "$progress_shape" | tail -n 5)"
  if [ "$timed_out" -eq 1 ]; then
    echo "record: what stopped it: the start-up ran out of time: ${startup_seconds} s (KESTRUNE_STARTUP_SECONDS) passed while the program was $(start_up_step); a busy machine or empty shader caches take longer, so give it more" >&2
  fi
  [ -n "$errors" ] && printf 'record: the errors the program logged (the last five at most, %s):\n%s\n' "$log_file" "$errors" >&2
  # A message with a line break in it ends in a line of its closing quote alone.
  last="$(uncoloured <"$log_file" | grep -avE '^"?$' | tail -n 1)"
  if printf '%s\n' "$last" | grep -aqE "$progress_shape"; then
    echo "record: the log ends in the start-up's progress: the program was $(start_up_step)" >&2
  else
    printf 'record: the log'"'"'s last line: %s\n' "$last" >&2
  fi
}

# In a session of its own, so that a kill reaches xvfb-run, Xvfb and the program;
# with SIGINT at its default, which a script's background job would have ignored.
# Xvfb's options are the test run's (scripts/xvfb_options.sh): the program is its
# only client today, but one that reconnected would otherwise meet the reset
# that follows its disconnection.
# The program's process id is written to a file just before it starts (the
# small shell that writes it becomes the program), so the end request goes to
# the program and nothing else: while xvfb-run is still setting up, its children
# are its own helpers (xauth, a copy of itself, Xvfb), and a request sent to one
# of them would never reach the program.
program_id_file="$(mktemp)"
trap 'rm -f "$mark" "$program_id_file"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_options.sh"
setsid env --default-signal=INT xvfb-run -a -s "$xvfb_options" \
  bash -c 'echo $$ >"$0" && exec "$@"' "$program_id_file" "$@" &
program=$!
running() { kill -0 "$program" 2>/dev/null; }
# The end request (SIGINT, the program's Ctrl+C: it finishes the frame in hand and
# writes what is queued) goes to the program alone: Xvfb stays until the
# program has ended (xvfb-run stops it then), so the program's orderly end keeps
# its display. SIGTERM would end the program at once, dropping queued frames.
# Fails when the program has not started yet; KILL ends the whole session.
signal_program() {
  local sig=$1 pid
  if [ "$sig" = KILL ]; then
    kill -KILL -- "-$program" 2>/dev/null
    return 0
  fi
  pid="$(cat "$program_id_file" 2>/dev/null)"
  [ -n "$pid" ] || return 1
  kill "-$sig" "$pid" 2>/dev/null || true
  return 0
}
# An interrupt of this script ends the recording the normal way.
stop_requested=0
trap 'stop_requested=1' INT TERM

# The wall clock in milliseconds, into `now`. Not bash's $SECONDS: its whole
# seconds tick at the shell's own marks, so that a wait of N of them may end
# after N - 1 seconds (a start-up limit of 1 s after a few milliseconds).
clock() {
  local digits="${EPOCHREALTIME//[!0-9]/}"
  now=$((digits / 1000))
}

echo "record: starting; the ${record_seconds} s of recording begin with the first frame (start-up may take minutes on a busy machine)"
clock
started=$now
first_frame_at=""
interrupted=0
timed_out=0
reached=0
while running; do
  if [ "$stop_requested" -eq 1 ]; then
    echo "record: stopped by the user" >&2
    signal_program INT && reached=1
    interrupted=1
    break
  fi
  clock
  if [ -z "$first_frame_at" ]; then
    if [ -n "$(new_frames | head -n 1)" ]; then
      first_frame_at=$now
      echo "record: first frame after $(((first_frame_at - started) / 1000)) s of start-up; recording for ${record_seconds} s"
    elif [ $((now - started)) -ge $((startup_seconds * 1000)) ]; then
      echo "record: no frame within ${startup_seconds} s of start-up (KESTRUNE_STARTUP_SECONDS); stopping the program" >&2
      signal_program INT && reached=1
      interrupted=1
      timed_out=1
      break
    fi
  elif [ $((now - first_frame_at)) -ge $((record_seconds * 1000)) ]; then
    signal_program INT && reached=1
    interrupted=1
    break
  fi
  sleep 0.5
done

# After the end request the program finishes the frame in hand, writes what is
# queued and ends; a software driver on a busy machine can take a while.
killed=0
if [ "$interrupted" -eq 1 ]; then
  for _ in $(seq 1 240); do
    running || break
    # A request sent before xvfb-run started the program reached nothing: again.
    if [ "$reached" -eq 0 ] && signal_program INT; then
      reached=1
    fi
    sleep 0.5
  done
  if running; then
    echo "record: the program did not end within 120 s of the end request; ending it (SIGTERM)" >&2
    signal_program TERM
    for _ in $(seq 1 20); do
      running || break
      sleep 0.5
    done
    if running; then
      echo "record: the program did not end within 10 s of SIGTERM; killing it" >&2
      signal_program KILL
    fi
    killed=1
  fi
fi
wait "$program"
status=$?

# A frame being written when the program was ended at once (SIGTERM, a kill, a
# crash) stays under its temporary name, frameN.png.part: not a frame, and not
# counted; a video made from the folder should not take it in.
mapfile -t cut_short < <(find "$frames_dir" -maxdepth 1 -name 'frame*.png.part' -printf '%f\n' 2>/dev/null | sort)
if [ ${#cut_short[@]} -gt 0 ]; then
  echo "record: $frames_dir/ holds ${#cut_short[@]} frame file(s) cut short by an end at once, not frames: ${cut_short[*]}" >&2
fi

mapfile -t written < <(new_frames)
count=${#written[@]}
if [ "$count" -eq 0 ]; then
  echo "record: no frame was written (program status $status$(signal_of "$status"))" >&2
  # A log older than the run is an earlier run's and says nothing of this one.
  if [ -f "$log_file" ] && [ "$log_file" -nt "$mark" ]; then
    tell_why_no_frame
  else
    [ "$timed_out" -eq 1 ] && echo "record: the start-up ran out of time (KESTRUNE_STARTUP_SECONDS=${startup_seconds}) before the program wrote its log" >&2
    echo "record: the program wrote no log in this run ($log_file)" >&2
  fi
  exit 1
fi

number_of() { local n="${1#frame}"; n="${n%.png}"; echo $((10#$n)); }
first=$(number_of "${written[0]}")
last=$(number_of "${written[$((count - 1))]}")
seconds_at() { awk -v f="$1" 'BEGIN { printf "%.2f", f / 60 }'; }
echo "record: $count frames written to $frames_dir/ (${written[0]} .. ${written[$((count - 1))]}), production time $(seconds_at "$first") s to $(seconds_at "$((last + 1))") s at 60 frames per second"
left="$(old_frames)"
if [ -n "$left" ]; then
  echo "record: $frames_dir/ also still holds $(describe_frames "$left") of an earlier run, which a video made from the folder would take in too"
fi

if [ "$killed" -eq 1 ]; then
  exit 1
fi
# A program asked to end ends with status 0; anything else is a fault of the
# program, even when it wrote frames first.
if [ "$status" -ne 0 ]; then
  echo "record: the program ended with status $status; see $log_file" >&2
  exit "$status"
fi
exit 0
