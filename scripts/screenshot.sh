#!/usr/bin/env bash
# Takes docs/loomcrest-window.png: the real window of a real run against the
# demo planning service on loopback, with a download in progress, under Xvfb;
# with "parallel", docs/loomcrest-window-parallel.png with three at once.
# Usage: scripts/screenshot.sh [build-dir] [parallel]   (needs loomcrest-gui and
# loomcrest-demo-service built there; Xvfb and ImageMagick from scripts/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="$(cd "${1:-build}" && pwd)"
GUI="$BUILD/cmd/loomcrest-gui/loomcrest-gui"
SERVICE="$BUILD/tools/loomcrest-demo-service"
MODE="${2:-single}"
OUT="$PWD/docs/loomcrest-window.png"
[ "$MODE" = parallel ] && OUT="$PWD/docs/loomcrest-window-parallel.png"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/config" "$WORK/home" "$WORK/downloads" "$(dirname "$OUT")"

# One slow download, so the window shows progress, speed and time left.
cat >"$WORK/jobs.json" <<'JOBS'
{
  "files": [{"name": "Sommerfest-2024.mkv", "size": 268435456, "rate_kib_per_sec": 1536}],
  "jobs": [{"job_id": "shot-1", "type": "download", "payload": {"download": {"instruction": {
    "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/Sommerfest-2024.mkv",
    "expected_size": 268435456, "dedupe_key": "demo:shot-1",
    "output": {"dir": "Filme", "filename_video": "Sommerfest-2024.mkv"}}}}}]
}
JOBS
PARALLEL=1
if [ "$MODE" = parallel ]; then
  # Three slow downloads at once, each from a source of its own speed, one
  # without an expected size; before them a job whose file is missing, so the
  # recent list shows a failure with its reason.
  PARALLEL=3
  cat >"$WORK/jobs.json" <<'JOBS'
{
  "files": [{"name": "Sommerfest-2024.mkv", "size": 268435456, "rate_kib_per_sec": 1536},
            {"name": "Hochzeit-Teil-1.mkv", "size": 134217728, "rate_kib_per_sec": 900},
            {"name": "Urlaub-Kroatien.mp4", "size": 67108864, "rate_kib_per_sec": 400}],
  "jobs": [{"job_id": "shot-0", "type": "download", "payload": {"download": {"instruction": {
    "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/Konzert-2023.mkv",
    "dedupe_key": "demo:shot-0", "output": {"dir": "Filme", "filename_video": "Konzert-2023.mkv"}}}}},
    {"job_id": "shot-1", "type": "download", "payload": {"download": {"instruction": {
    "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/Sommerfest-2024.mkv",
    "expected_size": 268435456, "dedupe_key": "demo:shot-1",
    "output": {"dir": "Filme", "filename_video": "Sommerfest-2024.mkv"}}}}},
    {"job_id": "shot-2", "type": "download", "payload": {"download": {"instruction": {
    "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/Hochzeit-Teil-1.mkv",
    "expected_size": 134217728, "dedupe_key": "demo:shot-2",
    "output": {"dir": "Filme", "filename_video": "Hochzeit-Teil-1.mkv"}}}}},
    {"job_id": "shot-3", "type": "download", "payload": {"download": {"instruction": {
    "mode": "single", "provider": "demo", "video_url": "{{base_url}}/files/Urlaub-Kroatien.mp4",
    "dedupe_key": "demo:shot-3",
    "output": {"dir": "Filme", "filename_video": "Urlaub-Kroatien.mp4"}}}}}]
}
JOBS
fi
"$SERVICE" --jobs "$WORK/jobs.json" --port-file "$WORK/port" --auto-approve --poll-after 1 \
  --poll-interval 2 --heartbeat-interval 2 --max-parallel-downloads "$PARALLEL" 2>"$WORK/service.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
[ -s "$WORK/port" ] || { cat "$WORK/service.log" >&2; exit 1; }

# A screen just larger than the window: without a window manager it sits at 0,0.
n=$((90 + RANDOM % 100))
Xvfb ":$n" -screen 0 800x480x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
export DISPLAY=":$n"
for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" QT_QPA_PLATFORM=xcb \
  "$GUI" -server "http://127.0.0.1:$(cat "$WORK/port")" -dir "$WORK/downloads" -name "Wohnzimmer-PC" \
  2>"$WORK/client.log" &
PIDS+=($!)
# Pairing, lease and a few seconds of download.
for _ in $(seq 300); do
  [ "$(grep -c "download start:" "$WORK/client.log" 2>/dev/null)" -ge "$((PARALLEL == 1 ? 1 : PARALLEL + 1))" ] && break
  sleep 0.1
done
sleep 4
import -display "$DISPLAY" -window root -crop 700x420+0+0 +repage "$OUT"
echo "screenshot: $OUT"
