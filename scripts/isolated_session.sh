# Sourced by scripts/run and the bench scripts: a throwaway HOME, XDG folders, runtime and temporary folder, a private
# Xvfb with a black root (so the first drawn frame shows as the first lit pixel) and a session
# bus of its own. Everything ends and is removed however the script ends: by itself, by an error,
# by Ctrl+C (SIGINT, which the terminal also sends to the program and Xvfb) or by SIGTERM; an
# interrupted script says so and exits with 128 + the signal's number. Sets DISPLAY and $session.
session=$(mktemp -d)
mkdir -p "$session"/{home,data,config,cache,state,etc-xdg,runtime,tmp}
chmod 700 "$session/runtime"
export HOME="$session/home" XDG_DATA_HOME="$session/data" XDG_CONFIG_HOME="$session/config"
export XDG_CACHE_HOME="$session/cache" XDG_STATE_HOME="$session/state" XDG_CONFIG_DIRS="$session/etc-xdg"
export XDG_RUNTIME_DIR="$session/runtime" TMPDIR="$session/tmp"
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

# Ends a child process: SIGTERM, then SIGKILL if it is still there after 5 s.
session_stop_child() {
  kill -TERM "$1" 2>/dev/null || { wait "$1" 2>/dev/null; return 0; }
  (timer=; trap 'kill "$timer" 2>/dev/null; exit 0' TERM; sleep 5 & timer=$!; wait "$timer"; kill -KILL "$1" 2>/dev/null) &
  local watchdog=$!
  wait "$1" 2>/dev/null
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  return 0
}

# Each step runs whatever the one before did (a process may be gone already), so no errexit here.
session_end() {
  set +e
  trap '' INT TERM
  [ -n "${session_sleeper:-}" ] && session_stop_child "$session_sleeper"
  [ -n "${app:-}" ] && session_stop_child "$app"
  [ -n "${xvfb:-}" ] && session_stop_child "$xvfb"
  # The bus forked away from this shell: not a child to wait for. Its pid file may be written
  # before a signal let this shell read it.
  [ -z "${bus:-}" ] && [ -s "$session/bus.pid" ] && bus=$(head -n1 "$session/bus.pid")
  if [ -n "${bus:-}" ] && kill -TERM "$bus" 2>/dev/null; then
    timeout 5 tail -s 0.05 --pid="$bus" -f /dev/null || kill -KILL "$bus" 2>/dev/null
  fi
  rm -rf "$session"
}
session_interrupted() {
  echo "${0##*/}: interrupted by SIG$1; the session is stopped and removed" >&2
  exit "$2"
}
trap session_end EXIT
trap 'session_interrupted INT 130' INT
trap 'session_interrupted TERM 143' TERM

# Waits that a signal cuts short: a foreground sleep would hold the traps until its end.
session_sleep() {
  sleep "$1" &
  session_sleeper=$!
  wait "$session_sleeper"
  session_sleeper=
}

exec 3>"$session/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -br -nolisten tcp -noreset >"$session/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$session/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$session/display")"
# Its socket in the session's folder: the default, /tmp, would keep it after a kill.
dbus-daemon --session --fork --address="unix:dir=$session" --print-address=4 --print-pid=5 4>"$session/bus" 5>"$session/bus.pid"
bus=$(head -n1 "$session/bus.pid")
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$session/bus")
