#!/usr/bin/env bash
# The simulator's speed of two builds side by side, measured in the same run: the graph demo
# and the player (as in ./quorrela bench), each the best of three runs, the two builds' runs
# taking turns so that the machine's other work falls on both alike.
#
# usage: tests/bench/compare.sh OLD_TOOLS_DIR NEW_TOOLS_DIR   (build/release/tools of each tree)
set -euo pipefail
OLD="${1:?usage: compare.sh OLD_TOOLS_DIR NEW_TOOLS_DIR}"
NEW="${2:?usage: compare.sh OLD_TOOLS_DIR NEW_TOOLS_DIR}"
for t in "$OLD" "$NEW"; do
  [ -x "$t/quorrela-graphs" ] && [ -x "$t/quorrela-player" ] || { echo "compare: no built tools in $t" >&2; exit 1; }
done

W="$(mktemp -d)"
trap 'rm -rf "$W"' EXIT
sox -R -n -r 44100 -b 16 -c 2 "$W/SONG.WAV" synth 32 sine 440 sine 660
"$NEW/quorrela-card" new "$W/bench.img" --size 256 --sectors-per-cluster 64 >/dev/null
"$NEW/quorrela-card" put "$W/bench.img" "$W/SONG.WAV" >/dev/null

speed() { sed -n 's/.*: \([0-9]*\)x real time$/\1/p'; }
declare -A best=([old graphs]=0 [new graphs]=0 [old player]=0 [new player]=0)
for run in 1 2 3; do
  for which in old new; do
    dir=$OLD
    [ $which = new ] && dir=$NEW
    s="$("$dir/quorrela-graphs" --press S1@0.3+0.2 --until 30 --bench | speed)"
    [ "$s" -gt "${best[$which graphs]}" ] && best[$which graphs]=$s
    cp "$W/bench.img" "$W/run.img"
    s="$("$dir/quorrela-player" --card "$W/run.img" --press S1@0.3 --press S2@1 --until 33 --bench | grep '^player:' | speed)"
    [ "$s" -gt "${best[$which player]}" ] && best[$which player]=$s
  done
done
printf '%-58s %8s %8s\n' "simulated seconds per wall-clock second (best of 3)" old new
printf '%-58s %7sx %7sx\n' "graphs, the ripple with the video running" "${best[old graphs]}" "${best[new graphs]}"
printf '%-58s %7sx %7sx\n' "player, 16-bit stereo 44.1 kHz with the video running" "${best[old player]}" "${best[new player]}"
echo "old: $OLD"
echo "new: $NEW"
