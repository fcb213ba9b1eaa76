#!/usr/bin/env bash
# The simulator's speed for player: simulated seconds per wall-clock second while it plays
# a 16-bit stereo 44.1 kHz file from the card, with the video running (one core).
#
# usage: tests/bench/player.sh QUORRELA_PLAYER QUORRELA_CARD
set -euo pipefail
PLAYER="${1:?usage: player.sh QUORRELA_PLAYER QUORRELA_CARD}"
CARD="${2:?usage: player.sh QUORRELA_PLAYER QUORRELA_CARD}"

W="$(mktemp -d)"
trap 'rm -rf "$W"' EXIT
sox -R -n -r 44100 -b 16 -c 2 "$W/SONG.WAV" synth 32 sine 440 sine 660
"$CARD" new "$W/bench.img" --size 256 --sectors-per-cluster 64 >/dev/null
"$CARD" put "$W/bench.img" "$W/SONG.WAV" >/dev/null

# S1 leaves the splash, S2 plays the song from about 1.5 s to 33.5 s; the best of three runs.
best=""
for run in 1 2 3; do
  out="$("$PLAYER" --card "$W/bench.img" --press S1@0.3 --press S2@1 --until 33 --bench --report)"
  speed="$(sed -n 's/^player: .*: \([0-9]*\)x real time$/\1/p' <<<"$out")"
  if [ -z "$best" ] || [ "$speed" -gt "$best" ]; then best="$speed"; report="$out"; fi
done
rate="$(grep -m1 '^song 1 tick rate' <<<"$report")"
echo "player, 16-bit stereo 44.1 kHz with the video running: ${best}x real time (best of 3; ${rate#song 1 tick rate: })"
