# The cross toolchain for the chip (sourced by the chip build scripts).
# Debian's mipsel-linux-gnu GCC and binutils, used freestanding for the PIC32's M4K core.

MIPS_PREFIX=mipsel-linux-gnu
MIPS_CC=$MIPS_PREFIX-gcc
MIPS_CXX=$MIPS_PREFIX-g++

# The M4K: MIPS32 release 2, little endian, no FPU. No small-data section, no PIC: plain
# absolute addressing, as a bare-metal image is linked.
MIPS_ARCH_FLAGS=(-march=m4k -EL -msoft-float -G0 -mno-abicalls -fno-pic)

die() {
    echo "error: $*" >&2
    exit 1
}

check_toolchain() {
    local tool
    for tool in "$MIPS_CC" "$MIPS_CXX" "$MIPS_PREFIX-ld" "$MIPS_PREFIX-objcopy" "$MIPS_PREFIX-objdump"; do
        command -v "$tool" >/dev/null ||
            die "$tool not found: install the Debian packages g++-mipsel-linux-gnu and binutils-mipsel-linux-gnu"
    done
}

if command -v "$MIPS_CC" >/dev/null; then
    GCC_INCLUDE=$("$MIPS_CC" -print-file-name=include)
    GCC_VERSION=$("$MIPS_CC" -dumpversion)
    # GCC's C++ headers; the target part of them is configured for glibc (see features.h).
    CXX_INCLUDE=/usr/$MIPS_PREFIX/include/c++/$GCC_VERSION
fi

# Lists the FPU instructions found in the disassembly of the given files; succeeds if there
# are any. Matches every coprocessor 1 mnemonic (loads, stores, moves, branches, the
# .s/.d/.ps/.w/.l arithmetic and conversions, movf/movt) and every $f register operand.
has_fpu_insns() {
    "$MIPS_PREFIX-objdump" -d "$@" | awk -F'\t' '
        NF >= 3 && $1 ~ /^ *[0-9a-f]+:$/ {
            m = $3; sub(/ +$/, "", m)
            if (m ~ /c1$/ || m ~ /^bc1/ || m ~ /^mov[ft]$/ || m ~ /\.(s|d|ps|w|l)$/ || $4 ~ /\$f[0-9]|\$fcc/) {
                print; found = 1
            }
        }
        END { exit found ? 0 : 1 }'
}
