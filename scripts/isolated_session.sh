# Sourced by scripts/run and the bench scripts: a throwaway HOME, XDG folders, runtime and temporary folder, a private
# Xvfb with a black root (so the first drawn frame shows as the first lit pixel) and a session
# bus of its own. Everything ends and is removed on exit. Sets DISPLAY and $session.
session=$(mktemp -d)
mkdir -p "$session"/{home,data,config,cache,state,etc-xdg,runtime,tmp}
chmod 700 "$session/runtime"
export HOME="$session/home" XDG_DATA_HOME="$session/data" XDG_CONFIG_HOME="$session/config"
export XDG_CACHE_HOME="$session/cache" XDG_STATE_HOME="$session/state" XDG_CONFIG_DIRS="$session/etc-xdg"
export XDG_RUNTIME_DIR="$session/runtime" TMPDIR="$session/tmp"
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

session_end() {
  [ -n "${app:-}" ] && kill -TERM "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  [ -n "${bus:-}" ] && kill "$bus" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$session"
}
trap session_end EXIT

exec 3>"$session/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -br -nolisten tcp -noreset >"$session/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$session/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$session/display")"
# Its socket in the session's folder: the default, /tmp, would keep it after a kill.
dbus-daemon --session --fork --address="unix:dir=$session" --print-address=4 --print-pid=5 4>"$session/bus" 5>"$session/bus.pid"
bus=$(cat "$session/bus.pid")
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$session/bus")
