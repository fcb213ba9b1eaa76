#!/usr/bin/env bash
# Fuzzes the storage code with whole card images (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, clang): first every saved crash input in regressions/, then
# new inputs for a bounded time. An input that crashes is saved in regressions/ (commit it:
# the unit tests replay it from then on).
#
# usage: tests/fuzz/run.sh [SECONDS]     (default 60)
#        tests/fuzz/run.sh --seeds       rewrites corpus/ from make_seeds.cpp
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
OUT="$ROOT/build/fuzz"
BIN="$OUT/card_image_fuzz"
CXX="${CXX_FUZZ:-clang++}"
mkdir -p "$OUT/corpus"

# Coverage guides the fuzzer through the firmware's storage code and the target; the
# simulated chip and card are built without it (and faster), under the sanitizers all the
# same. Everything is built with -Werror, as in the main build.
GUIDED=("$HERE/card_image.cpp" "$ROOT/lib/SDMMC.cpp" "$ROOT/lib/fileio.cpp")
SOURCES=("${GUIDED[@]}" "$ROOT/platform/host/sdcard.cpp" "$ROOT/platform/host/board.cpp"
         "$ROOT/lib/Brevon.cpp" "$ROOT/platform/plib.cpp" "$ROOT/platform/host/sim.cpp"
         "$ROOT"/platform/host/chip/*.cpp)
WERROR=("${SOURCES[@]}")
SANITIZE=(-fsanitize=address,undefined -fno-sanitize-recover=all)
FLAGS=(-std=c++20 -g -Wall -Wextra -fno-omit-frame-pointer "${SANITIZE[@]}"
       -DQUORRELA_FUZZ -I"$ROOT/include" -I"$ROOT/platform/include" -I"$ROOT/platform/host")

command -v "$CXX" >/dev/null || { echo "fuzz: $CXX not found (Debian packages clang, libclang-rt-14-dev)" >&2; exit 1; }

# Rebuilt when a source or header is newer than the binary.
stale() {
  [ -x "$BIN" ] || return 0
  [ -n "$(find "${SOURCES[@]}" "$HERE/card_image.h" "$ROOT/include" "$ROOT/platform/include" \
            "$ROOT/platform/host" -name '*.[ch]*' -newer "$BIN" 2>/dev/null | head -n 1)" ]
}
if stale; then
  echo "fuzz: building $BIN" >&2
  : >"$OUT/build.log"
  objects=() pids=()
  for src in "${SOURCES[@]}"; do
    obj="$OUT/obj/$(basename "${src%.cpp}").o"
    mkdir -p "$OUT/obj"
    extra=(-O2)
    for f in "${GUIDED[@]}"; do [ "$f" = "$src" ] && extra=(-O1 -fsanitize=fuzzer-no-link); done
    for f in "${WERROR[@]}"; do [ "$f" = "$src" ] && extra+=(-Werror); done
    "$CXX" "${FLAGS[@]}" "${extra[@]}" -c "$src" -o "$obj" 2>>"$OUT/build.log" & pids+=($!)
    objects+=("$obj")
  done
  for p in "${pids[@]}"; do wait "$p" || { cat "$OUT/build.log" >&2; exit 1; }; done
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "${objects[@]}" -o "$BIN.new" 2>>"$OUT/build.log" || { cat "$OUT/build.log" >&2; exit 1; }
  mv "$BIN.new" "$BIN"
fi

if [ "${1:-}" = "--seeds" ]; then
  "$CXX" -std=c++20 -O1 -Wall -Wextra -Werror "$HERE/make_seeds.cpp" -o "$OUT/make_seeds"
  rm -f "$HERE"/corpus/*.img
  "$OUT/make_seeds" "$HERE/corpus"
  echo "fuzz: wrote $(ls "$HERE/corpus" | wc -l) seeds into $HERE/corpus"
  exit 0
fi
SECONDS_TO_RUN="${1:-60}"

# Saved crash inputs first: each must now pass.
mapfile -t saved < <(find "$HERE/regressions" -type f ! -name '.*' ! -name '*.md' | sort)
if [ ${#saved[@]} -gt 0 ]; then
  if ! "$BIN" "${saved[@]}" >"$OUT/regressions.log" 2>&1; then
    tail -n 40 "$OUT/regressions.log" >&2
    echo "fuzz: a saved crash input fails again (log: $OUT/regressions.log)" >&2
    exit 1
  fi
fi

# The working corpus grows in build/fuzz/corpus; the seeds stay as they are.
status=0
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=16384 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$HERE/regressions/" "$OUT/corpus" "$HERE/corpus" >"$OUT/fuzz.log" 2>&1 || status=$?
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/fuzz.log" | tail -n 1)"
if [ $status -ne 0 ]; then
  tail -n 60 "$OUT/fuzz.log" >&2
  echo "fuzz: FAILED after ${runs:-?} executions; the input is saved in tests/fuzz/regressions/ (log: $OUT/fuzz.log)" >&2
  exit 1
fi
echo "fuzz: card images: ${runs:-?} executions in ${SECONDS_TO_RUN} s, ${#saved[@]} saved crash inputs replayed, no failure"
