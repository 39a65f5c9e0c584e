#!/usr/bin/env bash
# First run: installs what is missing, builds, starts the demo planning service
# on loopback with a few demo jobs (HTTP files it serves itself; an XDCC pack
# through ngircd and iroffer when they are installed) and starts the desktop
# program against it with a configuration folder of its own.
#
# Usage: scripts/demo.sh [--auto-approve] [--no-build] [--build-only] [--no-xdcc]
#   --auto-approve  approve the pairing code without visiting the pairing page
#   --no-build      skip set-up and build (use what is in build/)
#   --build-only    set up and build, then stop
#   --no-xdcc       do not start ngircd and iroffer
# Ctrl-C ends everything the script started.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

AUTO_APPROVE=0
BUILD=1
BUILD_ONLY=0
XDCC=1
for arg in "$@"; do
  case "$arg" in
    --auto-approve) AUTO_APPROVE=1 ;;
    --no-build) BUILD=0 ;;
    --build-only) BUILD_ONLY=1 ;;
    --no-xdcc) XDCC=0 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $arg" >&2; exit 2 ;;
  esac
done

BUILD_DIR="${LOOMCREST_BUILD_DIR:-build}"
if [ "$BUILD" = 1 ]; then
  bash scripts/setup.sh demo
  # A new build folder gets the programs only (no tests, benchmarks or
  # GoogleTest, no debug information), made for a short first build: a unity
  # build (each library compiled in a few large files) at -O1. One configured
  # before keeps its settings.
  fresh=()
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || fresh=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DLOOMCREST_BENCH=OFF
    -DCMAKE_UNITY_BUILD=ON "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG")
  cmake -S . -B "$BUILD_DIR" -G Ninja -DLOOMCREST_DESKTOP=ON "${fresh[@]}" >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target loomcrest-gui loomcrest-demo-service
fi
[ "$BUILD_ONLY" = 0 ] || exit 0
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
GUI="$BUILD_DIR/cmd/loomcrest-gui/loomcrest-gui"
SERVICE="$BUILD_DIR/tools/loomcrest-demo-service"
for bin in "$GUI" "$SERVICE"; do
  [ -x "$bin" ] || { echo "demo: $bin is missing; run without --no-build" >&2; exit 1; }
done

# Everything of the demo lives here; the user's own configuration is never touched.
DEMO="$BUILD_DIR/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/home" "$DEMO/config" "$DEMO/downloads" "$DEMO/logs"

PIDS=()
cleanup() {
  trap - INT TERM EXIT
  local pid
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do
    pid="${PIDS[$i]}"
    # Children first: a pipeline in a subshell (the bot) outlives its parent otherwise.
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  if [ -n "${IRC_DIR:-}" ] && [ -s "$IRC_DIR/bot/bot.pid" ]; then
    kill "$(cat "$IRC_DIR/bot/bot.pid")" 2>/dev/null || true
  fi
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${IRC_DIR:-}" ] && rm -rf "$IRC_DIR"
  echo
  echo "demo: stopped. Downloads and logs stay in $DEMO"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local p
  for p in $(seq "$1" $(( $1 + 200 ))); do
    if ! ss -ltnH "sport = :$p" 2>/dev/null | grep -q .; then echo "$p"; return 0; fi
  done
  return 1
}

wait_for_file() {  # path, seconds
  local i
  for ((i=0; i<$2*10; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# --- demo service ---
# The service fills in the sha256 of its own files in these jobs and checks the
# one each SUCCESS reports (the admin page shows it per job).
cat > "$DEMO/jobs.json" <<'EOF'
{
  "files": [
    {"name": "demo-video-1.mkv", "size": 16777216, "rate_kib_per_sec": 2048},
    {"name": "demo-video-2.mkv", "size": 8388608, "rate_kib_per_sec": 1024},
    {"name": "demo-video-3.mkv", "size": 4194304}
  ],
  "jobs": [
    {"job_id": "demo-http-1", "type": "download", "payload": {"download": {"instruction": {
      "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/demo-video-1.mkv",
      "expected_size": 16777216, "dedupe_key": "demo:video-1",
      "quality": {"requested": "1080p", "selected": "1080p"},
      "output": {"dir": "Demo", "filename_video": "demo-video-1.mkv"}}}}},
    {"job_id": "demo-http-2", "type": "download", "payload": {"download": {"instruction": {
      "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/demo-video-2.mkv",
      "dedupe_key": "demo:video-2",
      "output": {"dir": "Demo", "filename_video": "demo-video-2.mkv"}}}}},
    {"job_id": "demo-http-2-again", "type": "download", "payload": {"download": {"instruction": {
      "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/demo-video-2.mkv",
      "dedupe_key": "demo:video-2",
      "output": {"dir": "Demo", "filename_video": "demo-video-2-copy.mkv"}}}}},
    {"job_id": "demo-http-3", "type": "download", "payload": {"download": {"instruction": {
      "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/demo-video-3.mkv",
      "dedupe_key": "demo:video-3",
      "output": {"dir": "Demo", "filename_video": "demo-video-3.mkv"}}}}}
  ]
}
EOF
SERVICE_ARGS=(--jobs "$DEMO/jobs.json" --port-file "$DEMO/service.port" --log-requests
  --poll-after 2 --poll-interval 5 --heartbeat-interval 2 --heartbeat-extend 60 --idle-retry 3
  --max-parallel-downloads 3)
[ "$AUTO_APPROVE" = 1 ] && SERVICE_ARGS+=(--auto-approve)
"$SERVICE" "${SERVICE_ARGS[@]}" 2>"$DEMO/logs/service.log" &
PIDS+=($!)
wait_for_file "$DEMO/service.port" 10 || { echo "demo: the service did not start:" >&2; cat "$DEMO/logs/service.log" >&2; exit 1; }
BASE="http://127.0.0.1:$(cat "$DEMO/service.port")"
echo "demo: planning service on $BASE (admin page $BASE/admin)"

# --- XDCC: ngircd and iroffer, when installed ---
# ngircd lives in /usr/sbin, which is not on an ordinary user's PATH.
NGIRCD="$(command -v ngircd || echo /usr/sbin/ngircd)"
if [ "$XDCC" = 1 ] && [ -x "$NGIRCD" ] && command -v iroffer >/dev/null && command -v python3 >/dev/null; then
  IRC_DIR="$(mktemp -d /tmp/loomcrest-demo-irc.XXXXXX)"
  chmod 755 "$IRC_DIR"
  IRC_PORT="$(free_port 16667)"
  cat > "$IRC_DIR/ngircd.conf" <<EOF
[Global]
Name = irc.demo.local
Info = loomcrest demo network
Listen = 127.0.0.1
Ports = $IRC_PORT
PidFile = $IRC_DIR/ngircd.pid
MotdPhrase = loomcrest demo
[Options]
PAM = no
Ident = no
DNS = no
RequireAuthPing = no
EOF
  "$NGIRCD" -n -f "$IRC_DIR/ngircd.conf" >"$DEMO/logs/ngircd.log" 2>&1 &
  PIDS+=($!)
  # The pack: generated content, readable by the bot's user.
  head -c 3145728 /dev/urandom > "$IRC_DIR/demo-pack-1.bin"
  mkdir -m 777 "$IRC_DIR/bot"
  chmod 644 "$IRC_DIR/demo-pack-1.bin"
  # A fresh random admin password per run (iroffer insists on one).
  ADMIN_HASH="$(python3 -W ignore -c 'import crypt, secrets; print(crypt.crypt(secrets.token_hex(8), "ab"))')"
  cat > "$IRC_DIR/bot/iroffer.conf" <<EOF
pidfile $IRC_DIR/bot/bot.pid
logfile $IRC_DIR/bot/bot.log
statefile $IRC_DIR/bot/bot.state
connectionmethod direct
server 127.0.0.1 $IRC_PORT
user_nick DemoBot
user_realname loomcrest demo bot
slotsmax 4
queuesize 10
maxtransfersperperson 1
maxqueueditemsperperson 2
downloadhost *!*@*
adminpass $ADMIN_HASH
adminhost demo!demo@127.0.0.1
channel #demo
usenatip 127.0.0.1
server_connected_raw JOIN #demo
EOF
  chmod 644 "$IRC_DIR/bot/iroffer.conf"
  BOT_USER=()
  [ "$(id -u)" = 0 ] && BOT_USER=(-u nobody)  # iroffer refuses to run as root
  # The console reads admin commands from standard input: add the pack, then idle.
  ( cd "$IRC_DIR/bot" && { sleep 1; echo "ADD $IRC_DIR/demo-pack-1.bin"; exec sleep infinity; } \
      | exec iroffer -s -n "${BOT_USER[@]}" iroffer.conf >"$DEMO/logs/iroffer.log" 2>&1 ) &
  PIDS+=($!)
  # On its own iroffer joins its channels some 20 s after the server's welcome;
  # server_connected_raw above sends the JOIN with the welcome. The job is added
  # once the bot is in the channel and has the pack.
  add_xdcc_job() {
    for ((i=0; i<900; i++)); do
      if grep -qi "joined #demo" "$IRC_DIR/bot/bot.log" 2>/dev/null &&
          grep -q "ADD PACK" "$DEMO/logs/iroffer.log" 2>/dev/null; then
        local sha
        sha="$(sha256sum "$IRC_DIR/demo-pack-1.bin" | cut -d' ' -f1)"
        curl -sf -X POST "$BASE/admin/api/jobs" -H 'Content-Type: application/json' -d @- >/dev/null <<EOF
{"job_id": "demo-xdcc-1", "type": "download", "payload": {"download": {"instruction": {
  "mode": "xdcc", "provider": "demo-irc", "dedupe_key": "demo:pack-1", "sha256": "$sha",
  "irc": {"host": "127.0.0.1", "port": $IRC_PORT, "tls": false, "channel": "#demo", "bot": "DemoBot",
          "package": 1, "filename": "demo-pack-1.bin"},
  "output": {"dir": "Demo/XDCC", "filename_video": "demo-pack-1.bin"}}}}}
EOF
        echo "demo: XDCC bot DemoBot is in #demo on 127.0.0.1:$IRC_PORT; job demo-xdcc-1 added (sha256 $sha)"
        return 0
      fi
      sleep 0.1
    done
    echo "demo: the XDCC bot did not join in time; see $DEMO/logs/iroffer.log"
  }
  add_xdcc_job &
  PIDS+=($!)
else
  echo "demo: ngircd, iroffer or python3 not installed (or --no-xdcc): HTTP jobs only."
fi

# --- a display for the window ---
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  if command -v Xvfb >/dev/null; then
    for n in $(seq 99 140); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$DEMO/logs/xvfb.log" 2>&1 &
    PIDS+=($!)
    export DISPLAY=":$n"
    for ((i=0; i<50; i++)); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    echo "demo: no display found; the window runs in the virtual display $DISPLAY."
    echo "      Look at it with:  xwd -root -display $DISPLAY | convert xwd:- $DEMO/screen.png"
  else
    export QT_QPA_PLATFORM=offscreen
    echo "demo: no display and no Xvfb: the program runs without a visible window."
    echo "      Install Xvfb (apt-get install xvfb) and run again, or watch $BASE/admin."
  fi
fi

# --- the desktop program, with its own configuration folder ---
echo "demo: starting the desktop program (configuration in $DEMO/config, downloads in $DEMO/downloads)"
HOME="$DEMO/home" XDG_CONFIG_HOME="$DEMO/config" \
  "$GUI" -server "$BASE" -dir "$DEMO/downloads" -name "loomcrest-demo" 2>"$DEMO/logs/client.log" &
PIDS+=($!)
GUI_PID=$!

if [ "$AUTO_APPROVE" = 1 ]; then
  echo "demo: the pairing is approved automatically."
else
  echo "demo: the window shows a pairing code. Approve it on $BASE/clients/new"
  echo "      (button \"Pairing-Seite öffnen\" in the window, or the admin page $BASE/admin)."
fi
echo "demo: service log $DEMO/logs/service.log, client log $DEMO/logs/client.log. Ctrl-C ends the demo."
echo
# Follow the outcomes as the service records them.
tail -n +1 -f "$DEMO/logs/service.log" --pid="$GUI_PID" | grep --line-buffered -E "listening|register/poll -> |complete -> |outcome" &
PIDS+=($!)
wait "$GUI_PID" || true
