#!/usr/bin/env bash
# Links the small test programs that run chip code under qemu-mipsel, from the objects of a
# firmware build (firmware.sh --out DIR), with the same compiler flags and run-time libraries:
#   DIR/harness/graphs_frame.elf   one frame of the graph demo        (graphs built)
#   DIR/harness/graphs_points.elf  the same, printing the mesh points (graphs built)
#   DIR/harness/player_dsp.elf     the spectrum and display functions (player built)
#
#   harness.sh DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=toolchain.sh
source "$here/toolchain.sh"
# shellcheck source=../sources.sh
source "$here/../sources.sh"

[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$(cd "$1" && pwd)
obj=$dir/obj
[[ -f $obj/flags.sh ]] || die "$dir holds no firmware build (run firmware.sh --out $dir first)"
# shellcheck disable=SC1091
source "$obj/flags.sh"   # runtime, cxxflags, libs: as the images were built

h=$dir/harness
mkdir -p "$h"
rm -f "$h"/*.elf

"$MIPS_PREFIX-cpp" -P -undef -nostdinc -I"$here/../include" \
    -D'SFR_ADDR(a)=(benchSfrSpace + ((a) - 0xBF800000))' "$here/sfr.ld.S" |
    sed -E 's/\b(0x[0-9A-Fa-f]+)[uU]\b/\1/g; s/; */;\n/g' >"$h/sfr_bench.ld"

cc() { "$MIPS_CXX" "${cxxflags[@]}" -I"$here/bench" "$@"; }
"$MIPS_CC" "${MIPS_ARCH_FLAGS[@]}" -c "$here/bench/start.S" -o "$h/start.o"
cc -c "$here/bench/harness.cpp" -o "$h/harness.o"

link() {  # output objects...
    local out=$1
    shift
    "$MIPS_CXX" "${MIPS_ARCH_FLAGS[@]}" -nostdlib -static -Wl,--build-id=none -Wl,--gc-sections \
        -T "$here/bench/bench.ld" -L "$h" "$h/start.o" "$h/harness.o" "$@" "${libs[@]}" -o "$out"
}

# The chip code of a program from its modules in sources.list: all but its main module and
# the board support, which the harness stands in for (and, for the player, the storage
# modules the spectrum does not need).
objects_of() {  # program main-module
    local m
    for m in $(list_words program "$1"); do
        [[ $m == "$2" || $m == Brevon ]] || echo "$obj/$m.o"
    done
}

[[ -f $dir/graphs.elf && -f $dir/player.elf ]] || die "$dir holds no complete firmware build"
cc -c "$here/bench/graphs_frame.cpp" -o "$h/graphs_frame.o"
cc -DRECORD_POINTS -c "$here/bench/graphs_frame.cpp" -o "$h/graphs_points.o"
mapfile -t graphs_objs < <(echo "$obj/graphs.o"; objects_of graphs graphs)
link "$h/graphs_frame.elf" "$h/graphs_frame.o" "${graphs_objs[@]}"
link "$h/graphs_points.elf" "$h/graphs_points.o" "${graphs_objs[@]}" -Wl,--wrap=_Z4plotjj
cc -c "$here/bench/player_dsp.cpp" -o "$h/player_dsp.o"
mapfile -t player_objs < <(objects_of player jukebox | grep -v -e '/SDMMC.o$' -e '/fileio.o$')
link "$h/player_dsp.elf" "$h/player_dsp.o" "${player_objs[@]}"
echo "harness: graphs_frame graphs_points player_dsp in $h" >&2
