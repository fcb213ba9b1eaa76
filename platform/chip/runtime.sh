#!/usr/bin/env bash
# Builds the chip's run-time libraries once and caches them outside the source tree:
#   libc.a, libm.a  newlib for the M4K, soft float
#   libgcc.a        soft-float routines and 64-bit integer helpers from GCC's libgcc sources
# The toolchain's own libgcc is built for hard float and would trap on this chip (no FPU).
# Prints the runtime directory (lib/, include/) on stdout; progress goes to stderr.
#
#   runtime.sh [--print-key]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=toolchain.sh
source "$here/toolchain.sh"

pkg_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }

# The cache key: the packages the runtime is made from, and this script (flags, file lists).
key_text="gcc=$(pkg_version gcc-12-mipsel-linux-gnu) binutils=$(pkg_version binutils-mipsel-linux-gnu)"
key_text+=" newlib=$(pkg_version newlib-source) gcc-src=$(pkg_version gcc-12-source)"
key_text+=" script=$(cat "$here/runtime.sh" "$here/toolchain.sh" | sha256sum | cut -c1-16)"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
if [[ "${1:-}" == --print-key ]]; then
    echo "$key_text"
    exit 0
fi

cache_root=${QUORRELA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorrela}/mips-runtime
dest=$cache_root/$key
if [[ -f $dest/.complete ]]; then
    echo "$dest"
    exit 0
fi

newlib_tar=$(ls /usr/src/newlib/newlib-*.tar.* 2>/dev/null | head -n1 || true)
gcc_tar=$(ls /usr/src/gcc-12/gcc-12*.tar.* 2>/dev/null | head -n1 || true)
[[ -n $newlib_tar ]] || die "newlib sources missing: install the Debian package newlib-source"
[[ -n $gcc_tar ]] || die "GCC sources missing: install the Debian package gcc-12-source"
check_toolchain
for tool in xz make cc; do
    command -v "$tool" >/dev/null || die "$tool not found: the runtime build needs the Debian packages xz-utils, make and gcc"
done

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [[ -f $dest/.complete ]]; then  # built by another run while we waited
    echo "$dest"
    exit 0
fi

work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)
log=$work/build.log
echo "runtime: building soft-float newlib and libgcc for the M4K (once; log in $log while it runs)" >&2

fail() {
    tail -n 30 "$log" >&2 || true
    die "runtime: $1 failed"
}

# ------------------------------------------------------------------------------ newlib
tar -xf "$newlib_tar" -C "$work"
newlib_src=$(find "$work" -mindepth 2 -maxdepth 2 -name newlib -type d | head -n1)
newlib_src=$(dirname "$newlib_src")
mkdir -p "$work/newlib-build" "$work/stage"
(
    cd "$work/newlib-build"
    "$newlib_src/configure" --target=mipsel-elf --prefix="$work/stage" \
        --disable-multilib --disable-libgloss --disable-newlib-supplied-syscalls \
        --enable-newlib-nano-formatted-io --disable-newlib-io-float \
        --disable-newlib-multithread --enable-lite-exit --enable-newlib-global-atexit \
        --disable-newlib-fvwrite-in-streamio --disable-newlib-wide-orient \
        --disable-newlib-unbuf-stream-opt \
        CC_FOR_TARGET="$MIPS_CC ${MIPS_ARCH_FLAGS[*]} -nostdinc -isystem $GCC_INCLUDE" \
        AR_FOR_TARGET="$MIPS_PREFIX-ar" AS_FOR_TARGET="$MIPS_PREFIX-as" \
        LD_FOR_TARGET="$MIPS_PREFIX-ld" NM_FOR_TARGET="$MIPS_PREFIX-nm" \
        RANLIB_FOR_TARGET="$MIPS_PREFIX-ranlib" OBJDUMP_FOR_TARGET="$MIPS_PREFIX-objdump" \
        READELF_FOR_TARGET="$MIPS_PREFIX-readelf" STRIP_FOR_TARGET="$MIPS_PREFIX-strip" \
        CFLAGS_FOR_TARGET="-O2 -g -ffunction-sections -fdata-sections"
) >"$log" 2>&1 || fail "newlib configure"
make -C "$work/newlib-build" -j"$jobs" all-target-newlib >>"$log" 2>&1 || fail "newlib build"
make -C "$work/newlib-build" install-target-newlib >>"$log" 2>&1 || fail "newlib install"

mkdir -p "$work/out/lib"
cp "$work/stage/mipsel-elf/lib/libc.a" "$work/stage/mipsel-elf/lib/libm.a" "$work/out/lib/"
cp -r "$work/stage/mipsel-elf/include" "$work/out/include"

# ------------------------------------------------------------------------------ libgcc
tar -xf "$gcc_tar" -C "$work" --wildcards '*/libgcc/*' '*/include/longlong.h' >>"$log" 2>&1 \
    || fail "unpacking the libgcc sources"
libgcc=$(find "$work" -mindepth 2 -maxdepth 2 -name libgcc -type d | head -n1)
[[ -n $libgcc ]] || fail "finding libgcc in $gcc_tar"
gccinc=$(dirname "$libgcc")/include

# libgcc2.c expects headers that a GCC build generates; these few lines stand in for them.
gen=$work/libgcc-gen
mkdir -p "$gen" "$work/libgcc-obj"
: >"$gen/tconfig.h"
: >"$gen/coretypes.h"
: >"$gen/libgcc_tm.h"
printf '#define UNITS_PER_WORD 4\n#define MIN_UNITS_PER_WORD 4\n' >"$gen/tm.h"
printf '#include <stddef.h>\n#include <float.h>\n#define inhibit_libc 1\n' >"$gen/tsystem.h"

cflags=("${MIPS_ARCH_FLAGS[@]}" -ffreestanding -nostdinc -isystem "$GCC_INCLUDE" -O2 -g
        -fbuilding-libgcc -DIN_LIBGCC2 -DIN_GCC -DLIBGCC2_UNITS_PER_WORD=4
        -I"$gen" -I"$libgcc" -I"$libgcc/config/mips" -I"$libgcc/soft-fp" -I"$gccinc")

softfp=()
for m in sf df; do
    for f in add sub mul div; do softfp+=("$f${m}3"); done
    for f in neg eq ge le unord; do softfp+=("$f${m}2"); done
    for i in si di; do softfp+=("fix$m$i" "fixuns$m$i" "float$i$m" "floatun$i$m"); done
done
softfp+=(extendsfdf2 truncdfsf2)

int_helpers=(muldi3 negdi2 lshrdi3 ashldi3 ashrdi3 cmpdi2 ucmpdi2 divdi3 moddi3 divmoddi4
             udivdi3 umoddi3 udivmoddi4 absvsi2 absvdi2 addvsi3 addvdi3 subvsi3 subvdi3
             mulvsi3 mulvdi3 negvsi2 negvdi2 ffssi2 ffsdi2 clz clzsi2 clzdi2 ctzsi2 ctzdi2
             popcount_tab popcountsi2 popcountdi2 paritysi2 paritydi2 bswapsi2 bswapdi2
             clrsbsi2 clrsbdi2 powisf2 powidf2 mulsc3 muldc3 divsc3 divdc3)

compile_one() {  # kind name
    if [[ $1 == softfp ]]; then
        "$MIPS_CC" "${cflags[@]}" -c "$libgcc/soft-fp/$2.c" -o "$work/libgcc-obj/$2.o"
    else
        "$MIPS_CC" "${cflags[@]}" -DL_"$2" -c "$libgcc/libgcc2.c" -o "$work/libgcc-obj/_$2.o"
    fi
}
pids=()
for f in "${softfp[@]}"; do compile_one softfp "$f" >>"$log" 2>&1 & pids+=($!); done
for f in "${int_helpers[@]}"; do compile_one int "$f" >>"$log" 2>&1 & pids+=($!); done
for p in "${pids[@]}"; do wait "$p" || fail "compiling libgcc"; done
"$MIPS_PREFIX-ar" rcs "$work/out/lib/libgcc.a" "$work/libgcc-obj"/*.o || fail "archiving libgcc"

# Nothing in the runtime may touch the FPU.
if has_fpu_insns "$work/out/lib/"*.a >>"$log"; then
    fail "FPU instruction check of the runtime"
fi

echo "$key_text" >"$work/out/KEY"
rm -rf "$dest"
mv "$work/out" "$dest"
touch "$dest/.complete"
# Runtimes built for other package versions or an older version of this script.
for old in "$cache_root"/*/; do
    old=${old%/}
    [[ $old != "$dest" && -f $old/.complete ]] && rm -rf "$old"
done
echo "runtime: ready in $dest" >&2
echo "$dest"
