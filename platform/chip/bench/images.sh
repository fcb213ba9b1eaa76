#!/usr/bin/env bash
# The chip images on the instruction-level core: each program's speed as a ratio to real time
# (one core of this machine, the best of three runs) and the interrupt handlers' cycles as the
# core measures them, against their budgets; then the bare core's instructions per second on
# the chip code test programs.
#
# usage: images.sh QUORRELA_GRAPHS QUORRELA_PLAYER QUORRELA_CARD M4K_BENCH
set -euo pipefail
GRAPHS="${1:?usage: images.sh QUORRELA_GRAPHS QUORRELA_PLAYER QUORRELA_CARD M4K_BENCH}"
PLAYER="${2:?}"
CARD="${3:?}"
M4K_BENCH="${4:?}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

W="$(mktemp -d)"
trap 'rm -rf "$W"' EXIT

# best PROGRAM ARGS...: the report of the fastest of three runs.
best() {
  local exe=$1 run out speed top=-1
  shift
  for run in 1 2 3; do
    out="$("$exe" "$@" --bench --report)"
    speed="$(sed -n 's/^[a-z]*: .* wall s: \([0-9]*\)x real time$/\1/p' <<<"$out")"
    if [ "${speed:-0}" -gt "$top" ]; then top="${speed:-0}"; report="$out"; fi
  done
  wall="$(sed -n 's/^[a-z]*: \([0-9.]*\) simulated s in \([0-9.]*\) wall s: .*$/\1 \2/p' <<<"$report" |
    awk '{ printf "%.2fx real time (%s simulated s in %s wall s)", $1 / $2, $1, $2 }')"
}

# The handler lines of a report, with the budget of each handler's period.
handlers() {
  awk -v video="$1" -v audio="$2" '
    /^handler [0-9]+ calls:/ { v = $2; calls[v] = $4; order[++n] = v }
    /^handler [0-9]+ cycles per call:/ { v = $2; sub(/^[^:]*: /, ""); cyc[v] = $0 }
    /^handler [0-9]+ CPU share:/ { v = $2; share[v] = $5 " " $6 }
    /^core worst interrupt latency:/ { lat = $5 }
    /^core busy-wait share:/ { busy = $4 " " $5 }
    END {
      for (i = 1; i <= n; i++) {
        v = order[i]
        name = v == 12 ? "video line (T3)" : v == 8 ? "audio tick (T2)" : "vector " v
        budget = v == 12 ? video : v == 8 ? audio : "-"
        printf "    %-16s %9s calls  %-44s CPU %-7s budget %s\n", name, calls[v], cyc[v], share[v], budget
      }
      printf "    worst interrupt latency %s cycles; main program in busy waits %s\n", lat, busy
    }' <<<"$report"
}

echo "== chip images on the instruction-level core (one core; best of 3)"
best "$GRAPHS" --chip --press S1@0.3+0.2 --until 10
echo "graphs image, the ripple with the video running: $wall"
handlers "4568 cycles a line" "-"

sox -R -n -r 44100 -b 16 -c 2 "$W/SONG.WAV" synth 24 sine 440 sine 660
"$CARD" new "$W/bench.img" --size 256 --sectors-per-cluster 64 >/dev/null
"$CARD" put "$W/bench.img" "$W/SONG.WAV" >/dev/null
best "$PLAYER" --chip --card "$W/bench.img" --press S1@0.3 --press S2@1 --until 20
echo "player image, 16-bit stereo 44.1 kHz with the video running: $wall"
handlers "4568 cycles a line" "1632 cycles a tick at 44.1 kHz, 1500 at 48 kHz"

echo "== the bare core on the chip code test programs (instructions per wall-clock second)"
if "$here/firmware.sh" --out "$W/fw" >"$W/build.log" 2>&1 && "$here/harness.sh" "$W/fw" >>"$W/build.log" 2>&1; then
  "$M4K_BENCH" "$W/fw/harness/graphs_frame.elf" "$W/fw/harness/player_dsp.elf" | sed "s|$W/fw/harness/|    |"
else
  cat "$W/build.log" >&2
  echo "building the test programs failed" >&2
  exit 1
fi
