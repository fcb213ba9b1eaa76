#!/usr/bin/env bash
# The player's demo: a card of real WAV files (the ALSA sample voices, and the same voices
# turned by sox into the player's other formats), played with a scripted session: leave
# the splash, play all in order, then one next and one previous. Writes the sound as heard,
# a GIF of the screen, snapshots and the report into the folder given.
#
# usage: tools/demo_player.sh OUT_DIR
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:?usage: tools/demo_player.sh OUT_DIR}"
Q="${QUORRELA:-$ROOT/quorrela}"  # the command line (another one may be given, e.g. for a build tree)
ALSA=/usr/share/sounds/alsa

# sox runs repeatably (-R: no random dither), so the demo gives the same bytes every time.
# sox and the ALSA voices come with the project's packages (./quorrela installs them).
command -v sox >/dev/null && [ -f "$ALSA/Front_Center.wav" ] || "$Q" setup
command -v sox >/dev/null || { echo "demo: sox is missing" >&2; exit 1; }
[ -f "$ALSA/Front_Center.wav" ] || { echo "demo: $ALSA (alsa-utils) is missing" >&2; exit 1; }

mkdir -p "$OUT"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# 8.3 names; play all goes up the names: the voices as ALSA has them (16-bit mono 48 kHz),
# then the formats made by sox.
declare -A voices=(
  [FRONTCTR]=Front_Center [FRONTLFT]=Front_Left [FRONTRGT]=Front_Right [NOISE]=Noise
  [REARCTR]=Rear_Center [REARLFT]=Rear_Left [REARRGT]=Rear_Right [SIDELFT]=Side_Left [SIDERGT]=Side_Right
)
for name in "${!voices[@]}"; do cp "$ALSA/${voices[$name]}.wav" "$WORK/$name.WAV"; done
sox -q -R "$ALSA/Front_Center.wav" -r 8000 -b 8 -e unsigned -c 1 "$WORK/V8MONO.WAV"
sox -q -R -M "$ALSA/Front_Left.wav" "$ALSA/Front_Right.wav" -r 11025 -b 8 -e unsigned "$WORK/V8STEREO.WAV"
sox -q -R -M "$ALSA/Rear_Left.wav" "$ALSA/Rear_Right.wav" -r 44100 -b 16 "$WORK/V16ST44.WAV"
sox -q -R -M "$ALSA/Side_Left.wav" "$ALSA/Side_Right.wav" -r 96000 -b 16 "$WORK/V16ST96.WAV"

# 32 KB clusters, as on the larger cards FAT16 is used on.
CARD="$WORK/demo-card.img"
"$Q" card new "$CARD" --size 256 --sectors-per-cluster 64 >/dev/null
(cd "$WORK" && "$Q" card put "$CARD" FRONTCTR.WAV FRONTLFT.WAV FRONTRGT.WAV NOISE.WAV REARCTR.WAV REARLFT.WAV \
  REARRGT.WAV SIDELFT.WAV SIDERGT.WAV V8MONO.WAV V8STEREO.WAV V16ST44.WAV V16ST96.WAV >/dev/null)

# The session's times follow from the songs' lengths: S1 leaves the splash at 0.5 s, S3 at
# 1.5 s plays all 13 in order (from about 1.8 s, up the names); when the card has been
# listed again, S2 (next: the last name) and then S1 (previous: the first name).
songs=(FRONTCTR FRONTLFT FRONTRGT NOISE REARCTR REARLFT REARRGT SIDELFT SIDERGT V16ST44 V16ST96 V8MONO V8STEREO)
lengths=""
for n in "${songs[@]}"; do lengths+="$n $(soxi -D "$WORK/$n.WAV")"$'\n'; done
read -r t_96k t_next t_prev until < <(awk '
  { start[$1] = t + 1.8; len[$1] = $2; t += $2 + 0.05 }
  END {
    next_at = 1.8 + t + 0.8
    prev_at = next_at + 0.35 + len["V8STEREO"] + 0.8
    printf "%.2f %.2f %.2f %.2f\n", start["V16ST96"] + len["V16ST96"] / 2, next_at, prev_at, prev_at + 0.35 + len["FRONTCTR"] + 0.8
  }' <<<"$lengths")
at() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }

echo "demo: player, $(ls "$WORK"/*.WAV | wc -l) songs on the card; play all at 1.5 s, next at $t_next s, previous at $t_prev s" >&2
"$Q" run player --card "$CARD" --press S1@0.5 --press S3@1.5 --press S2@"$t_next" --press S1@"$t_prev" \
  --until "$until" --audio "$OUT/player-heard.wav" --gif "$OUT/player.gif" --gif-every 3 \
  --screenshot "$OUT/player-1-splash.png@0.45" --screenshot "$OUT/player-2-playlist.png@1.45" \
  --screenshot "$OUT/player-3-playing.png@2.5" --screenshot "$OUT/player-4-stereo-96k.png@$t_96k" \
  --screenshot "$OUT/player-5-next.png@$(at "$t_next" 0.9)" --text "$OUT/player-3-playing.txt@2.5" \
  --expect-text "Found: 13 songs@1.45" --expect-text "Found: 13 songs@$(at "$t_next" -0.1)" \
  --report >"$OUT/player-report.txt"
cat "$OUT/player-report.txt"
