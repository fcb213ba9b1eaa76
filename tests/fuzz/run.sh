#!/usr/bin/env bash
# Fuzzes the storage code (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# clang) with two targets on the same inputs (card_input.h: a card, sparse, with its faults):
#   card    the card in the simulated socket behind the simulated SPI port, through the
#           firmware's SD driver: the whole path, slow
#   sector  the file module and the player's WAV header code on a stand-in driver that moves
#           sectors in memory: the file module at full speed
# First every saved crash input in regressions/ is replayed, then new inputs are tried for a
# bounded time. An input that crashes is saved in regressions/ (commit it: the unit tests
# replay it from then on). The figures (executions per second, coverage) are printed.
#
# usage: tests/fuzz/run.sh [SECONDS]          each target for SECONDS on one core (default 20)
#        tests/fuzz/run.sh --all-cores [SECONDS]   both for SECONDS (default 300) on all cores
#        tests/fuzz/run.sh --seeds            rewrites corpus/ from make_seeds.cpp and mkfs.fat
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
OUT="$ROOT/build/fuzz"
CXX="${CXX_FUZZ:-clang++}"
mkdir -p "$OUT/obj"

# Coverage guides the fuzzer through the firmware's code and the targets; the simulated chip
# and card are built without it (and faster), under the sanitizers all the same. Everything
# is built with -Werror, as in the main build. The firmware's and the simulator's sources
# come from sources.list.
# shellcheck source=../../platform/sources.sh
source "$ROOT/platform/sources.sh"
from_list() { local kind=$1 n; shift; for n in "$@"; do list_sources "$kind" "$n"; done | sed "s|^|$ROOT/|"; }
mapfile -t CARD_GUIDED < <(from_list module SDMMC fileio)
mapfile -t CARD_SOURCES < <(printf '%s\n' "${CARD_GUIDED[@]}" "$HERE/card_image.cpp" "$HERE/card_input.cpp" \
  "$HERE/card_check.cpp"; from_list module Brevon plib; from_list host chip board)
mapfile -t SECTOR_GUIDED < <(from_list module fileio audio)
SECTOR_SOURCES=("${SECTOR_GUIDED[@]}" "$HERE/sector_card.cpp" "$HERE/card_check.cpp" "$HERE/player_stubs.cpp")
SANITIZE=(-fsanitize=address,undefined -fno-sanitize-recover=all)
FLAGS=(-std=c++20 -g -Wall -Wextra -Werror -fno-omit-frame-pointer "${SANITIZE[@]}" -DQUORRELA_FUZZ
       -I"$ROOT/include" -I"$ROOT/platform/include" -I"$ROOT/platform/host" -I"$ROOT/player" -I"$HERE")

command -v "$CXX" >/dev/null || { echo "fuzz: $CXX not found (Debian packages clang, libclang-rt-14-dev)" >&2; exit 1; }

# build NAME GUIDED_ARRAY SOURCES_ARRAY: rebuilt when a source or header is newer.
build() {
  local name="$1" bin="$OUT/$1_fuzz"
  local -n guided="$2" sources="$3"
  if [ -x "$bin" ] && [ -z "$(find "${sources[@]}" "$HERE" "$ROOT/include" "$ROOT/platform/include" \
       "$ROOT/platform/host" "$ROOT/player" -name '*.[ch]*' -newer "$bin" 2>/dev/null | head -n 1)" ]; then
    return 0
  fi
  echo "fuzz: building $bin" >&2
  local log="$OUT/$name.build.log" objects=() pids=() src obj extra f
  : >"$log"
  for src in "${sources[@]}"; do
    obj="$OUT/obj/$name-$(basename "${src%.cpp}").o"
    extra=(-O2)
    for f in "${guided[@]}"; do [ "$f" = "$src" ] && extra=(-O1 -fsanitize=fuzzer-no-link); done
    "$CXX" "${FLAGS[@]}" "${extra[@]}" -c "$src" -o "$obj" 2>>"$log" & pids+=($!)
    objects+=("$obj")
  done
  for p in "${pids[@]}"; do wait "$p" || { cat "$log" >&2; exit 1; }; done
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "${objects[@]}" -o "$bin.new" 2>>"$log" || { cat "$log" >&2; exit 1; }
  mv "$bin.new" "$bin"
}
build card CARD_GUIDED CARD_SOURCES
build sector SECTOR_GUIDED SECTOR_SOURCES

if [ "${1:-}" = "--seeds" ]; then
  "$CXX" -std=c++20 -O1 -Wall -Wextra -Werror -I"$HERE" "$HERE/make_seeds.cpp" "$HERE/card_input.cpp" \
    -I"$ROOT/include" -o "$OUT/make_seeds"
  raw="$OUT/raw"; rm -rf "$raw"; mkdir -p "$raw"
  # A card as mkfs.fat and mtools make it: a long name, a label, a fragmented file.
  img="$raw/mtools.img"
  truncate -s 8M "$img"
  printf 'label: dos\nstart=2048, type=6\n' | sfdisk --quiet "$img"
  PATH="$PATH:/usr/sbin:/sbin" mkfs.fat -F 16 -s 1 -i 5eed0016 -h 2048 --offset=2048 "$img" 7168 >/dev/null
  m=(-i "$img@@1048576")
  head -c 3000 /dev/zero | tr '\0' 'a' >"$raw/a"; head -c 700 /dev/zero | tr '\0' 'b' >"$raw/b"
  MTOOLS_SKIP_CHECK=1 mlabel "${m[@]}" ::SEEDCARD
  MTOOLS_SKIP_CHECK=1 mcopy "${m[@]}" "$raw/a" "::A long song.wav"
  MTOOLS_SKIP_CHECK=1 mcopy "${m[@]}" "$raw/b" ::GAP.WAV
  MTOOLS_SKIP_CHECK=1 mcopy "${m[@]}" "$raw/a" ::SONG2.WAV
  MTOOLS_SKIP_CHECK=1 mdel "${m[@]}" ::GAP.WAV
  MTOOLS_SKIP_CHECK=1 mcopy "${m[@]}" "$raw/a" ::FRAG.WAV
  # A FAT32 card: a root directory of two clusters (33 entries), a fragmented file.
  img32="$raw/fat32.img"
  truncate -s 64M "$img32"
  printf 'label: dos\nstart=2048, type=c\n' | sfdisk --quiet "$img32"
  PATH="$PATH:/usr/sbin:/sbin" mkfs.fat -F 32 -s 1 -i 5eed0032 -h 2048 --offset=2048 "$img32" 64512 >/dev/null
  m=(-i "$img32@@1048576")
  for i in $(seq 10 40); do MTOOLS_SKIP_CHECK=1 mcopy "${m[@]}" "$raw/b" "::S$i.WAV"; done
  MTOOLS_SKIP_CHECK=1 mcopy "${m[@]}" "$raw/a" "::A long song.wav"
  rm -f "$HERE"/corpus/*
  "$OUT/make_seeds" "$HERE/corpus" "$img" "$img32"
  echo "fuzz: wrote $(ls "$HERE/corpus" | wc -l) seeds into $HERE/corpus"
  exit 0
fi

ALL_CORES=0
if [ "${1:-}" = "--all-cores" ]; then ALL_CORES=1; shift; fi
SECONDS_TO_RUN="${1:-$([ $ALL_CORES = 1 ] && echo 300 || echo 20)}"

# Saved crash inputs first: each must now pass both targets.
mapfile -t saved < <(find "$HERE/regressions" -type f ! -name '.*' ! -name '*.md' | sort)
if [ ${#saved[@]} -gt 0 ]; then
  for t in card sector; do
    if ! "$OUT/${t}_fuzz" "${saved[@]}" >"$OUT/$t.regressions.log" 2>&1; then
      tail -n 40 "$OUT/$t.regressions.log" >&2
      echo "fuzz: a saved crash input fails again in the $t target (log: $OUT/$t.regressions.log)" >&2
      exit 1
    fi
  done
fi

# fuzz TARGET JOBS: the working corpus grows in build/fuzz/corpus-TARGET; the seeds stay.
fuzz() {
  local t="$1" jobs="$2" mode=()
  mkdir -p "$OUT/corpus-$t"
  [ "$jobs" -gt 1 ] && mode=(-fork="$jobs" -ignore_crashes=1)
  "$OUT/${t}_fuzz" "${mode[@]}" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$HERE/regressions/" "$OUT/corpus-$t" "$HERE/corpus" >"$OUT/$t.log" 2>&1
}
# The figures of a run, from libFuzzer's log: executions, executions per second, coverage.
figures() {
  local t="$1" log="$OUT/$1.log" runs speed cov ft
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"
  if [ -z "$runs" ]; then  # fork mode: the last status line
    runs="$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')"
    speed="$(grep -o 'exec/s: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"
  fi
  printf 'fuzz: %-6s %10s executions in %s s, %7s per second, coverage %s edges, %s features\n' \
    "$t" "${runs:-?}" "$SECONDS_TO_RUN" "${speed:-?}" "${cov:-?}" "${ft:-?}"
}

before="$(find "$HERE/regressions" -type f ! -name '*.md' | wc -l)"
status=0
if [ $ALL_CORES = 1 ]; then
  cores="$(nproc 2>/dev/null || echo 2)"
  half=$(( cores / 2 > 0 ? cores / 2 : 1 ))
  fuzz card "$half" & p1=$!
  fuzz sector "$(( cores - half > 0 ? cores - half : 1 ))" & p2=$!
  wait $p1 || status=1
  wait $p2 || status=1
else
  fuzz card 1 & p1=$!
  fuzz sector 1 & p2=$!
  wait $p1 || status=1
  wait $p2 || status=1
fi
figures card
figures sector
after="$(find "$HERE/regressions" -type f ! -name '*.md' | wc -l)"
if [ $status -ne 0 ] || [ "$after" -gt "$before" ]; then
  tail -n 30 "$OUT/card.log" "$OUT/sector.log" >&2
  echo "fuzz: FAILED; $(( after - before )) new crash inputs kept in tests/fuzz/regressions/ (logs: $OUT/*.log)" >&2
  exit 1
fi
echo "fuzz: ${#saved[@]} saved crash inputs replayed, no failure"
