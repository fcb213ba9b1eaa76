#!/usr/bin/env bash
# Every output of two runs against the bytes recorded before the simulator was made faster:
# the player's benchmark scenario (a 16-bit stereo 44.1 kHz song with the video running)
# and the graph demo, each with the report, the pin trace of every signal, the GIF,
# screenshots and, for the player, the sound, the raw ticks and the screen's text. Making
# the simulator faster must not change a single byte of any of them.
#
# usage: tests/speed/outputs.sh TOOLS_DIR FIXTURES_DIR            compare
#        tests/speed/outputs.sh TOOLS_DIR FIXTURES_DIR --record   write the fixtures anew
set -euo pipefail
TOOLS="${1:?usage: outputs.sh TOOLS_DIR FIXTURES_DIR [--record]}"
FIXTURES="${2:?usage: outputs.sh TOOLS_DIR FIXTURES_DIR [--record]}"
RECORD="${3:-}"
TOOLS="$(cd "$TOOLS" && pwd)"
mkdir -p "$FIXTURES" && FIXTURES="$(cd "$FIXTURES" && pwd)"

W="$(mktemp -d)"
trap 'rm -rf "$W"' EXIT
cd "$W"

# The song of the benchmark. sox without dither (-R) makes the same bytes every time; a
# different sox would make other bytes, and that is told apart from a simulator fault.
sox -R -n -r 44100 -b 16 -c 2 SONG.WAV synth 32 sine 440 sine 660
"$TOOLS/quorrela-card" new bench.img --size 256 --sectors-per-cluster 64 >/dev/null
"$TOOLS/quorrela-card" put bench.img SONG.WAV >/dev/null
sha256sum SONG.WAV bench.img >inputs.sha256

mkdir out
"$TOOLS/quorrela-player" --card bench.img --press S1@0.3 --press S2@1 --until 33 --report \
  --audio out/player.wav --audio-raw out/player.raw --vcd out/player.vcd --gif out/player.gif \
  --screenshot out/player-splash.png@0.25 --screenshot out/player-song.png@20 \
  --text out/player-splash.txt@0.25 --text out/player-song.txt@20 >out/player-report.txt
"$TOOLS/quorrela-graphs" --press S1@0.3+0.2 --until 6 --report --vcd out/graphs.vcd --gif out/graphs.gif \
  --screenshot out/graphs-early.png@0.2 --screenshot out/graphs-late.png@5.9 >out/graphs-report.txt
(cd out && sha256sum -- *) >outputs.sha256

if [ "$RECORD" = --record ]; then
  cp inputs.sha256 outputs.sha256 out/*.txt "$FIXTURES/"
  echo "recorded $(wc -l <outputs.sha256) outputs into $FIXTURES"
  exit 0
fi

if ! cmp -s inputs.sha256 "$FIXTURES/inputs.sha256"; then
  echo "the song or the card image differ from those the fixtures were made with (another sox?):"
  diff "$FIXTURES/inputs.sha256" inputs.sha256 || true
  exit 1
fi
status=0
while read -r sum file; do
  if [ ! -f "out/$file" ]; then
    echo "not written: $file"
    status=1
  elif [ "$(sha256sum <"out/$file" | cut -d' ' -f1)" != "$sum" ]; then
    echo "differs from the recorded bytes: $file"
    [ -f "$FIXTURES/$file" ] && diff "$FIXTURES/$file" "out/$file" | head -20
    status=1
  fi
done <"$FIXTURES/outputs.sha256"
[ "$(wc -l <outputs.sha256)" = "$(wc -l <"$FIXTURES/outputs.sha256")" ] || { echo "other outputs than recorded"; status=1; }
[ $status -eq 0 ] && echo "all $(wc -l <outputs.sha256) outputs are byte for byte the recorded ones"
exit $status
