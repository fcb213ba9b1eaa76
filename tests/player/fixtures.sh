#!/usr/bin/env bash
# Player test fixtures, made at test time with the standard tools: WAV files by sox, card
# images by sfdisk, mkfs.fat and mtools.
#
#   fixtures.sh wav OUT KIND SECONDS [FREQ]   a WAV file made by sox; KIND is one of
#       u8m8k (8-bit mono 8 kHz), u8s11k (8-bit stereo 11025 Hz), s16m22k (16-bit mono
#       22050 Hz), s16s44k (16-bit stereo 44.1 kHz), s16s48k, s16s96k (16-bit stereo 96 kHz), s16s192k,
#       s24m16k (24-bit mono 16 kHz), alaw8k (A-law: an 18-byte format chunk and a fact
#       chunk), u8m500 (8-bit mono at 500 Hz), s32c64 (32-bit, 64 channels: block align 256),
#       s16s3m (16-bit stereo at 3 MHz), f32m8k (32-bit float), ulaw8k (u-law), ima8k (4-bit
#       IMA ADPCM), s32m8k (32-bit integer), s16c3 and s16c6 (16-bit, 3 and 6 channels)
#   fixtures.sh raw IN OUT                    the sample data of IN as sox reads it, unconverted
#   fixtures.sh list IN OUT BYTES             IN with a LIST chunk of BYTES (even) data bytes
#                                             put in front of its data chunk
#   fixtures.sh card IMG [-s N] [FILE...]     a 16 MB image: an MBR with one FAT16 partition
#                                             (type 0x06) from sector 2048, the files copied
#                                             into its root directory in the order given;
#                                             with -s, N sectors per cluster on 256 MB (sparse)
set -euo pipefail

sox_kind() {
    local out="$1" kind="$2" secs="$3" freq="${4:-440}"
    local gen=(-n)
    case "$kind" in
        u8m8k)   sox -R "${gen[@]}" -r 8000 -b 8 -e unsigned -c 1 "$out" synth "$secs" sine "$freq" ;;
        u8s11k)  sox -R "${gen[@]}" -r 11025 -b 8 -e unsigned -c 2 "$out" synth "$secs" sine "$freq" sine $((freq * 3 / 2)) ;;
        s16m22k) sox -R "${gen[@]}" -r 22050 -b 16 -c 1 "$out" synth "$secs" sine "$freq" ;;
        s16s44k) sox -R "${gen[@]}" -r 44100 -b 16 -c 2 "$out" synth "$secs" sine "$freq" sine $((freq * 2)) ;;
        s16s48k) sox -R "${gen[@]}" -r 48000 -b 16 -c 2 "$out" synth "$secs" sine "$freq" sine $((freq * 2)) ;;
        s16s192k) sox -R "${gen[@]}" -r 192000 -b 16 -c 2 "$out" synth "$secs" sine "$freq" sine $((freq * 2)) ;;
        s16s96k) sox -R "${gen[@]}" -r 96000 -b 16 -c 2 "$out" synth "$secs" sine "$freq" sine $((freq * 2)) ;;
        s24m16k) sox -R "${gen[@]}" -r 16000 -b 24 -c 1 "$out" synth "$secs" sine "$freq" ;;
        alaw8k)  sox -R "${gen[@]}" -r 8000 -e a-law -c 1 "$out" synth "$secs" sine "$freq" ;;
        u8m500)  sox -R "${gen[@]}" -r 500 -b 8 -e unsigned -c 1 "$out" synth "$secs" sine 100 ;;
        s32c64)  sox -R "${gen[@]}" -r 8000 -b 32 -c 64 "$out" synth "$secs" sine "$freq" ;;
        s16s3m)  sox -R "${gen[@]}" -r 3000000 -b 16 -c 2 "$out" synth "$secs" sine "$freq" ;;
        f32m8k)  sox -R "${gen[@]}" -r 8000 -e floating-point -b 32 -c 1 "$out" synth "$secs" sine "$freq" ;;
        ulaw8k)  sox -R "${gen[@]}" -r 8000 -e mu-law -c 1 "$out" synth "$secs" sine "$freq" ;;
        ima8k)   sox -R "${gen[@]}" -r 8000 -e ima-adpcm -c 1 "$out" synth "$secs" sine "$freq" ;;
        s32m8k)  sox -R "${gen[@]}" -r 8000 -b 32 -c 1 "$out" synth "$secs" sine "$freq" ;;
        s16c3)   sox -R "${gen[@]}" -r 8000 -b 16 -c 3 "$out" synth "$secs" sine "$freq" ;;
        s16c6)   sox -R "${gen[@]}" -r 8000 -b 16 -c 6 "$out" synth "$secs" sine "$freq" ;;
        *) echo "fixtures.sh: no WAV kind '$kind'" >&2; exit 2 ;;
    esac
}

le32() {  # a 32-bit little-endian number as 4 raw bytes
    local v=$1
    printf "\\x$(printf %02x $((v & 255)))\\x$(printf %02x $(((v >> 8) & 255)))"
    printf "\\x$(printf %02x $(((v >> 16) & 255)))\\x$(printf %02x $(((v >> 24) & 255)))"
}

# Splits IN after its format chunk (at 20 + the chunk's length) and puts a LIST chunk there.
add_list() {
    local in="$1" out="$2" bytes="$3"
    local fmtlen; fmtlen=$(od -An -tu4 -j16 -N4 "$in" | tr -d ' ')
    local split=$((20 + fmtlen)) size; size=$(stat -c %s "$in")
    {
        head -c 4 "$in"
        le32 $((size - 8 + 8 + bytes))
        dd if="$in" bs=1 skip=8 count=$((split - 8)) status=none
        printf 'LIST'
        le32 "$bytes"
        printf 'INFO'
        head -c $((bytes - 4)) /dev/zero | tr '\0' 'q'
        tail -c +$((split + 1)) "$in"
    } >"$out"
}

make_card() {
    local img="$1"; shift
    local mb=16 cluster=()
    if [ "${1:-}" = "-s" ]; then mb=256; cluster=(-s "$2"); shift 2; fi
    rm -f "$img"
    truncate -s "${mb}M" "$img"
    echo 'start=2048, type=6' | sfdisk -q "$img" >/dev/null
    mkfs.fat -F 16 "${cluster[@]}" --offset=2048 -n QUORRELA --invariant "$img" $(((mb * 1024 * 1024 - 2048 * 512) / 1024)) >/dev/null
    local f
    for f in "$@"; do MTOOLS_SKIP_CHECK=1 mcopy -i "$img@@1M" "$f" "::/$(basename "$f")"; done
}

case "${1:-}" in
    wav) shift; sox_kind "$@" ;;
    raw) shift; sox -R "$1" -t raw "$2" ;;
    list) shift; add_list "$@" ;;
    card) shift; make_card "$@" ;;
    *) echo "usage: fixtures.sh wav|raw|list|card ..." >&2; exit 2 ;;
esac
