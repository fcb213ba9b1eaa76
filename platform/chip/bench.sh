#!/usr/bin/env bash
# Instruction counts of the heavy pure functions on the chip's instruction set: the code is
# compiled exactly as in the images, linked into small test programs (harness.sh) and run
# under qemu-mipsel -cpu 4KEc, which traces every executed instruction.
#
#   bench.sh [--out DIR]     DIR keeps the build (default: a temporary directory)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=toolchain.sh
source "$here/toolchain.sh"

dir=
while (($#)); do
    case $1 in
        --out) [[ $# -ge 2 ]] || { echo "usage: $0 [--out DIR]" >&2; exit 2; }; dir=$2; shift 2 ;;
        *) echo "usage: $0 [--out DIR]" >&2; exit 2 ;;
    esac
done
if [[ -z $dir ]]; then
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
fi
command -v qemu-mipsel >/dev/null || die "qemu-mipsel not found: install the Debian package qemu-user"

if ! { "$here/firmware.sh" --out "$dir" && "$here/harness.sh" "$dir"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log" >&2
    die "building the test programs failed"
fi
h=$dir/harness

# Counts of one test program: "total REGION N" and "fn REGION N NAME" lines.
trace() {  # name
    local elf=$h/$1.elf marker
    "$MIPS_PREFIX-nm" -S -n -C --defined-only "$elf" | awk 'NF >= 4 && $3 ~ /^[TtWw]$/' |
        while read -r addr size _ name; do
            printf '%s %08x %s\n' "$addr" $((16#$addr + 16#$size)) "$name"
        done >"$h/$1.syms"
    marker=$(awk '$3 == "benchMark" { print $1 }' "$h/$1.syms")
    qemu-mipsel -cpu 4KEc -singlestep -d exec,nochain -D /dev/stdout "$elf" |
        awk -v syms="$h/$1.syms" -v marker="$marker" -f "$here/bench/count.awk" >"$h/$1.counts"
}
total() { awk -v r="$2" '$1 == "total" && $2 == r { print $3 }' "$h/$1.counts"; }
# Instructions of region $2 spent in the functions whose names start with one of the prefixes.
inside() {
    local name=$1 region=$2
    shift 2
    awk -v r="$region" -v list="$*" '
        BEGIN { n = split(list, p, " ") }
        $1 == "fn" && $2 == r { for (i = 1; i <= n; i++) if (index($4, p[i]) == 1) { s += $3; break } }
        END { print s + 0 }' "$h/$name.counts"
}
row() { printf '  %-52s %10s %12s\n' "$1" "$2" "${3:-}"; }
# The functions that take the most instructions in region $2.
largest() {
    awk -v r="$2" '$1 == "fn" && $2 == r { n = $4; sub(/\(.*/, "", n); c[n] += $3 }
        END { for (n in c) print c[n], n }' "$h/$1.counts" | sort -rn | head -n "$3" |
        awk '{ printf "%s%s %d", (NR > 1 ? ", " : "    largest: "), $2, $1 } END { print "" }'
}

echo "Instructions executed, M4K instruction set (qemu-mipsel -cpu 4KEc), code as in the images."
echo "A cycle count is at least this: flash wait states, multiply/divide and interrupts add to it."

if [[ -f $h/graphs_frame.elf ]]; then
    trace graphs_frame
    frame=$(total graphs_frame 1)
    drawing=$(inside graphs_frame 1 "line(" "plot(" "clearHScreen(" "swapV(" "memset")
    echo
    printf '  %-52s %10s %12s\n' "graphs, one frame (amplitude 75)" instructions "budget"
    row "mesh arithmetic, 400 points (sqrt, cos, float)" $((frame - drawing)) "1200000"
    row "drawing (clear, axes, lines, points)" "$drawing"
    row "whole frame" "$frame" "1200000"
    largest graphs_frame 1 6
    echo "  budget: one video frame, 72 MHz / 60 frames per second = 1.2 M cycles"
fi

if [[ -f $h/player_dsp.elf ]]; then
    trace player_dsp
    fft=$(total player_dsp 1) power=$(total player_dsp 2) equ=$(total player_dsp 3) wave=$(total player_dsp 4)
    echo
    printf '  %-52s %10s %12s\n' "player, one spectrum (two tones and noise)" instructions "budget"
    row "windowFFT + FFT (first background call)" "$fft" "209000"
    largest player_dsp 1 4
    row "powerScale" "$power"
    row "equDisplay" "$equ"
    row "waveDisplay" "$wave"
    row "powerScale + equDisplay + waveDisplay (second call)" $((power + equ + wave)) "209000"
    echo "  budget: one half buffer at 44.1 kHz 16-bit stereo, 128 ticks = 2.9 ms = 209 000 cycles"
else
    echo
    echo "  player: not built yet (its sources are not all there)"
fi
