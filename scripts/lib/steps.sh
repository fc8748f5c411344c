# Shell functions shared by the README's scripts (sourced, not run): steps that Ctrl-C or SIGTERM
# end at once together with everything they started, a bounded stop of child processes, the
# build's job count, and a configure that runs only when the build folder needs one.
#
# A step runs as a child in the background while the script waits for it, so that a signal
# reaches the script at once rather than when the step happens to end (a shell runs its traps only
# between foreground commands). A script that uses run_step calls end_steps_on_signals first.

step_pid="" step_starting=0

# run_step COMMAND...: runs COMMAND (a program, not a shell function) and returns its status. It
# keeps the script's standard input. Like every background command of a script it ignores SIGINT:
# Ctrl-C in a terminal reaches every process of the foreground group at once, and a step whose
# middle processes ended by it would leave their children to the system, out of the script's
# reach; so the step stays whole until the script's trap ends it and everything below it.
run_step() {
  local input rc=0
  exec {input}<&0 2>/dev/null || exec {input}</dev/null
  step_starting=1
  "$@" <&"$input" {input}<&- &
  step_pid=$!
  step_starting=0
  exec {input}<&-
  wait "$step_pid" || rc=$?
  step_pid="" step_starting=0
  return "$rc"
}

# end_steps_on_signals [CLEANUP]: from now on SIGINT and SIGTERM end the running step with all it
# started, run CLEANUP (a command, when given), and end the script by the same signal.
end_steps_on_signals() {
  steps_cleanup=${1:-}
  trap 'end_by_signal INT' INT
  trap 'end_by_signal TERM' TERM
}

end_by_signal() {
  trap '' INT TERM
  # A signal between the start of a step and the note of its id: $! is the step.
  [ "$step_starting" = 0 ] || step_pid=${step_pid:-${!:-}}
  [ -z "$step_pid" ] || stop_tree "$step_pid"
  step_pid="" step_starting=0
  if [ -n "${steps_cleanup:-}" ]; then $steps_cleanup || true; fi
  trap - INT TERM EXIT
  kill -s "$1" "$$"
  exit 1
}

# process_tree PID: sets tree_pids to PID and every process below it, parents before children.
# Bash alone, without a program per process: the tree is read while it is being stopped.
process_tree() {
  local stat line rest pid i=0
  local -A children=()
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # "pid (name) state ppid ...", where the name may hold blanks and brackets
    rest=${line##*) }
    rest=${rest#* }
    children[${rest%% *}]+=" ${line%% *}"
  done
  tree_pids=("$1")
  while [ "$i" -lt ${#tree_pids[@]} ]; do
    pid=${tree_pids[$i]}
    i=$((i + 1))
    # shellcheck disable=SC2206 # the ids are words
    tree_pids+=(${children[$pid]:-})
  done
}

# stop_tree PID: stop_children for PID and everything below it. The tree is halted (SIGSTOP)
# while it is gathered, so that nothing in it can start a process that the gathering misses (a
# build starts compilers all the time); the SIGTERM waits until the SIGCONT that follows it.
stop_tree() {
  local pids=() seen=" " pid grew=1
  while [ "$grew" = 1 ]; do
    grew=0
    process_tree "$1"
    for pid in "${tree_pids[@]}"; do
      case "$seen" in *" $pid "*) continue ;; esac
      kill -STOP "$pid" 2>/dev/null || continue
      seen+="$pid "
      pids+=("$pid")
      grew=1
    done
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  kill -CONT "${pids[@]}" 2>/dev/null || true
  stop_children 10 "${pids[@]}"
}

# stop_child PID SECONDS: SIGTERM, up to SECONDS for the process to end, then SIGKILL; reaps it.
# Does nothing for an empty PID or one that has ended.
stop_child() {
  stop_children "$2" "$1"
}

# stop_children SECONDS PID...: stop_child for several processes at once: all get SIGTERM
# together, so that they wind down side by side within the one limit. Empty PIDs are skipped.
stop_children() {
  local seconds=$1 pid _ signalled_pids=() left
  shift
  for pid in "$@"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && signalled_pids+=("$pid")
  done
  for _ in $(seq 1 $((seconds * 20))); do
    left=0
    for pid in "${signalled_pids[@]}"; do
      child_running "$pid" && left=1
    done
    [ "$left" = 1 ] || break
    sleep 0.05
  done
  for pid in "${signalled_pids[@]}"; do
    child_running "$pid" && { kill -KILL "$pid" 2>/dev/null || true; }
  done
  for pid in "$@"; do
    [ -n "$pid" ] && { wait "$pid" 2>/dev/null || true; }
  done
  return 0
}

# True while PID runs (an ended child that is not reaped yet does not count).
child_running() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  line=${line##*) }
  [ -n "$line" ] && [ "${line%% *}" != Z ]
}

# The build's job count: QUILLO_BUILD_JOBS, else one job per core.
build_jobs() {
  local jobs=${QUILLO_BUILD_JOBS:-}
  if [ -z "$jobs" ]; then
    nproc
  elif [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$jobs"
  else
    echo "QUILLO_BUILD_JOBS must be a whole number of jobs, not '$jobs'." >&2
    return 2
  fi
}

# configure_build FOLDER -DNAME=VALUE...: configures the build in FOLDER unless it is configured
# already with these values. Once configured, the build runs CMake again by itself whenever the
# project's CMake files change, so a start with a build in place goes straight to the build.
configure_build() {
  local dir=$1
  shift
  if build_configured "$dir" "$@"; then return 0; fi
  echo "Configuring the build in $dir"
  run_step cmake -S . -B "$dir" "$@" >/dev/null
}

# True when FOLDER holds a generated build whose cache has every -DNAME=VALUE given.
build_configured() {
  local dir=$1 arg name value
  shift
  [ -f "$dir/CMakeCache.txt" ] || return 1
  [ -f "$dir/Makefile" ] || [ -f "$dir/build.ninja" ] || return 1
  for arg in "$@"; do
    [[ "$arg" =~ ^-D([A-Za-z0-9_]+)(:[A-Z]+)?=(.*)$ ]] || return 1
    name=${BASH_REMATCH[1]}
    value=${BASH_REMATCH[3]}
    grep -Fxq -- "$value" <(sed -n "s/^$name:[A-Z]*=//p" "$dir/CMakeCache.txt") || return 1
  done
}
