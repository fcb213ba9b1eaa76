#!/usr/bin/env bash
# Cross build of the firmware for the PIC32MX360F512L.
#
#   firmware.sh --out DIR [PROGRAM...]
#
# PROGRAM is player or graphs (sources.list names the programs and their modules); without
# one, every program is built. Writes into DIR:
#   player.elf player.hex graphs.elf graphs.hex   the images (HEX at physical addresses)
#   audio.o jukebox.o geometry.o                  the object modules, as far as they exist
#   obj/                                          intermediate objects, link maps, sfr.ld
# and prints each image's flash and RAM use.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=toolchain.sh
source "$here/toolchain.sh"
# shellcheck source=../sources.sh
source "$here/../sources.sh"

usage() {
    echo "usage: $0 --out DIR [player|graphs ...]" >&2
    exit 2
}

out=
requested=()
while (($#)); do
    case $1 in
        --out) [[ $# -ge 2 ]] || usage; out=$2; shift 2 ;;
        --out=*) out=${1#--out=}; shift ;;
        -h | --help) usage ;;
        -*) echo "unknown argument: $1" >&2; usage ;;
        *) requested+=("$1"); shift ;;
    esac
done
[[ -n $out ]] || usage

# ------------------------------------------------------------------- what is built from what
# From sources.list: each module and start-up unit becomes one object (obj/NAME.o, the
# objects of several sources linked into one).
mapfile -t all_programs < <(list_names program)
mapfile -t chip_units < <(list_names startup)
mapfile -t object_modules < <(list_names object)
declare -A program_units=()
for p in "${all_programs[@]}"; do program_units[$p]=$(list_words program "$p" | tr '\n' ' '); done
kind_of() { [[ " ${chip_units[*]} " == *" $1 "* ]] && echo startup || echo module; }

programs=()
for p in "${requested[@]}"; do
    [[ -n ${program_units[$p]:-} ]] || die "no program $p in sources.list"
    programs+=("$p")
done
((${#programs[@]})) || programs=("${all_programs[@]}")

check_toolchain
runtime=$("$here/runtime.sh")

mkdir -p "$out/obj"
out=$(cd "$out" && pwd)
obj=$out/obj

# ------------------------------------------------------------------------- compiler flags
# No shrink-wrapping: GCC 12 gives a shadow-register-set interrupt handler paths that skip
# the prologue and end in "jr ra" instead of eret.
cxxflags=("${MIPS_ARCH_FLAGS[@]}" -std=c++20 -O2 -g
          -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-shrink-wrap
          -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections
          -Wall -Wextra -Werror -DQUORRELA_CHIP
          -nostdinc -I"$root/include" -I"$root/platform/include" -I"$root/player" -I"$root/geometry"
          -isystem "$here/include" -isystem "$CXX_INCLUDE" -isystem "$CXX_INCLUDE/$MIPS_PREFIX"
          -isystem "$GCC_INCLUDE" -isystem "$runtime/include")
asflags=("${MIPS_ARCH_FLAGS[@]}" -g -I"$here")
ldflags=("${MIPS_ARCH_FLAGS[@]}" -nostdlib -static -Wl,--build-id=none -T "$here/chip.ld" -L "$obj"
         -Wl,--gc-sections -Wl,--fatal-warnings -Wl,--orphan-handling=error)
libs=(-L"$runtime/lib" -Wl,--start-group -lc -lm -lgcc -Wl,--end-group)

# The flags are kept for the instruction-count harness, which compiles and links the same way.
{
    printf 'runtime=%q\n' "$runtime"
    printf 'cxxflags=(%s)\n' "$(printf '%q ' "${cxxflags[@]}")"
    printf 'libs=(%s)\n' "$(printf '%q ' "${libs[@]}")"
} >"$obj/flags.sh.$$"
mv -f "$obj/flags.sh.$$" "$obj/flags.sh"

# Register symbols from the register map (the C suffix u is no linker-script syntax).
"$MIPS_PREFIX-cpp" -P -undef -nostdinc -I"$root/platform/include" "$here/sfr.ld.S" |
    sed -E 's/\b(0x[0-9A-Fa-f]+)[uU]\b/\1/g; s/; */;\n/g' >"$obj/sfr.ld.$$"
mv -f "$obj/sfr.ld.$$" "$obj/sfr.ld"

# --------------------------------------------------------------------------------- compile
needed=("${chip_units[@]}" "${object_modules[@]}")
for p in "${programs[@]}"; do needed+=(${program_units[$p]}); done
mapfile -t needed < <(printf '%s\n' "${needed[@]}" | sort -u)

# Each object is made under a name of this run's own and renamed into place, so that two
# builds into the same folder (two programs at once) never see each other's halves.
compile() {  # unit
    local kind src parts=() flags=() tmp="$obj/$1.o.$$"
    kind=$(kind_of "$1")
    mapfile -t flags < <(list_flags "$kind" "$1")
    for src in $(list_sources "$kind" "$1"); do
        local o="$obj/$1.$(basename "${src%.*}").$$.part.o"
        if [[ $src == *.S ]]; then
            "$MIPS_CC" "${asflags[@]}" -c "$root/$src" -o "$o" || return 1
        else
            "$MIPS_CXX" "${cxxflags[@]}" "${flags[@]}" -c "$root/$src" -o "$o" || return 1
        fi
        parts+=("$o")
    done
    ((${#parts[@]})) || { echo "no sources for $1 in sources.list"; return 1; }
    if ((${#parts[@]} == 1)); then
        mv "${parts[0]}" "$tmp"
    else
        "$MIPS_PREFIX-ld" -r "${parts[@]}" -o "$tmp" && rm -f "${parts[@]}" || return 1
    fi
    mv -f "$tmp" "$obj/$1.o"
}

declare -A pid_of=()
for u in "${needed[@]}"; do
    compile "$u" >"$obj/$u.log.$$" 2>&1 &
    pid_of[$u]=$!
done
failed=0
for u in "${needed[@]}"; do
    if ! wait "${pid_of[$u]}"; then
        echo "firmware: compiling $u ($(list_sources "$(kind_of "$u")" "$u" | tr '\n' ' '| sed 's/ $//')) failed:" >&2
        cat "$obj/$u.log.$$" >&2
        failed=1
    fi
done
for u in "${needed[@]}"; do mv -f "$obj/$u.log.$$" "$obj/$u.log"; done
((failed == 0)) || exit 1

# ------------------------------------------------------------------------ link and report
# Physical address of a virtual one in KSEG0 or KSEG1, as a programmer expects it. objcopy
# holds 32-bit addresses sign-extended, so the KSEG1 offset 0xA0000000 is removed by adding
# 0x60000000 and KSEG0's 0x80000000 by adding 0x80000000; both wrap to the physical address.
lma_shift() {
    case $1 in
        [89][0-9a-fA-F]*) echo 0x80000000 ;;
        [aAbB][0-9a-fA-F]*) echo 0x60000000 ;;
        *) die "unexpected load address 0x$1" ;;
    esac
}

# Prints "name size vma lma" for every section that occupies memory.
alloc_sections() {
    "$MIPS_PREFIX-objdump" -h "$1" | awk '
        /^ *[0-9]+ / { name = $2; size = $3; vma = $4; lma = $5; getline
                       if ($0 ~ /ALLOC/) print name, size, vma, (($0 ~ /LOAD/) ? lma : "-") }'
}

report() {  # program elf
    local boot=0 cfg=0 prog=0 ram=0 name size vma lma s v l
    while read -r name size vma lma; do
        s=$((16#$size)); v=$((16#$vma))
        ((s)) || continue
        if [[ $lma == - ]]; then
            ram=$((ram + s))
            continue
        fi
        l=$((16#$lma))
        if ((v >= 0x80000000 && v < 0x80008000)); then ram=$((ram + s)); fi
        if ((l >= 0xBFC02FF0 && l < 0xBFC03000)); then cfg=$((cfg + s))
        elif ((l >= 0xBFC00000 && l < 0xBFC03000)); then boot=$((boot + s))
        elif ((l >= 0x9FC00000 && l < 0x9FC03000)); then boot=$((boot + s))  # the vectors
        elif ((l >= 0x9D000000 && l < 0x9D080000)); then prog=$((prog + s))
        fi
    done < <(alloc_sections "$2")
    printf '%-7s flash %6d bytes (program flash %6d of 524288, boot flash %4d of 12272, %d configuration bytes)\n' \
        "$1" $((prog + boot + cfg)) "$prog" "$boot" "$cfg"
    printf '%-7s RAM   %6d bytes of 32768 (%d left for the stack)\n' "$1" "$ram" $((32768 - ram))
}

for p in "${programs[@]}"; do
    objs=()
    for u in "${chip_units[@]}" ${program_units[$p]}; do objs+=("$obj/$u.o"); done
    "$MIPS_CXX" "${ldflags[@]}" -Wl,-Map="$obj/$p.map" "${objs[@]}" "${libs[@]}" -o "$out/$p.elf.tmp" \
        || die "linking $p failed"
    mv "$out/$p.elf.tmp" "$out/$p.elf"

    shifts=()
    while read -r name size vma lma; do
        [[ $lma == - ]] || shifts+=(--change-section-lma "$name+$(lma_shift "$lma")")
    done < <(alloc_sections "$out/$p.elf")
    # No start-address record: a programmer takes the image as flash contents only.
    "$MIPS_PREFIX-objcopy" -O ihex "${shifts[@]}" --set-start 0 \
        "$out/$p.elf" "$out/$p.hex.tmp" || die "making $p.hex failed"
    mv "$out/$p.hex.tmp" "$out/$p.hex"
    report "$p" "$out/$p.elf"
done

for m in "${object_modules[@]}"; do cp "$obj/$m.o" "$out/$m.o"; done
echo "firmware: written to $out" >&2
