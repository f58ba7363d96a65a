#!/usr/bin/env bash
# Runs a test program so that nothing it starts outlives it: not when it passes, fails or
# crashes, and not when this script is killed (CTest kills only its direct child on a time-out,
# which leaves the test program and everything it started running).
#   guarded_run.sh PROGRAM [ARG...]
#
# The program runs with TARNWICK_TEST_OWNER_<id>=1 in its environment, which every process it
# starts inherits (through bash, Python, tarnwicksvc and OpenVPN alike). A watcher in a session
# of its own reads a pipe that only this script holds open; once the pipe closes, however this
# script ended, the watcher ends every process still carrying the mark (SIGTERM, so that server
# scripts remove their network namespaces, then SIGKILL). After a normal end this script does
# the same itself, names what was left and fails the run if the program had passed.
#   guarded_run.sh --sweep MARK WHO   the clean-up (used by the watcher)
set -u

# Pids of the processes whose environment holds the line $1. The search runs without any mark
# of its own, and zombies (empty environment) never match.
marked() {
  env -u "${1%%=*}" grep -lzxF -- "$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}

# Waits up to $1 tenths of a second for the processes marked $2 to end on their own; prints
# those still there.
wait_marked() {
  local tenths=$1 mark=$2 pids
  pids=$(marked "$mark")
  while [[ -n "$pids" && $tenths -gt 0 ]]; do
    sleep 0.1
    tenths=$((tenths - 1))
    pids=$(marked "$mark")
  done
  echo $pids
}

# Ends what carries mark $1; $2 names the run in the report. Status 1 when something was left.
sweep() {
  local mark=$1 who=$2 pids pid
  pids=$(wait_marked 10 "$mark")
  [[ -z "$pids" ]] && return 0
  echo "guarded_run.sh: $who left running:" >&2
  for pid in $pids; do
    echo "  $pid $(tr '\0\n' '  ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-200)" >&2
  done
  kill -TERM $pids 2>/dev/null
  pids=$(wait_marked 100 "$mark")
  [[ -n "$pids" ]] && kill -KILL $pids 2>/dev/null
  pids=$(wait_marked 50 "$mark")
  [[ -n "$pids" ]] && echo "guarded_run.sh: could not end $pids" >&2
  return 1
}

if [[ "${1:-}" == --sweep ]]; then
  # The watcher: no interrupt or hang-up ends it before its clean-up is done.
  trap '' INT HUP TERM QUIT
  cat >/dev/null  # returns once the pipe closes
  sweep "$2" "$3"
  exit 0
fi

[[ $# -ge 1 ]] || { echo "usage: guarded_run.sh PROGRAM [ARG...]" >&2; exit 2; }
id="$$_$(date +%s%N)_$RANDOM"
mark="TARNWICK_TEST_OWNER_$id=1"
who=$(basename "$1")

# setsid: a session of its own, so a signal to this run's process group never reaches it.
exec {guard}> >(exec setsid "$0" --sweep "$mark" "$who (ended abnormally)")
env "$mark" "$@" {guard}>&-
status=$?
sweep "$mark" "$who" || { [[ $status -eq 0 ]] && status=1; }
exec {guard}>&-
exit "$status"
