#!/usr/bin/env bash
# Runs every ```sh block of the README in order, in one scratch folder, through the project's
# ./quorrela over the tools given: an example that stops working fails here. Each block runs
# with `set -e`; `./quorrela test` is this run itself and is skipped; windows (`live`) open
# on SDL's dummy driver and are stopped by Ctrl-C after two seconds, as a user would.
#
# usage: readme_blocks.sh ROOT TOOLS_DIR
set -euo pipefail
ROOT="$(cd "${1:?usage: readme_blocks.sh ROOT TOOLS_DIR}" && pwd)"
export QUORRELA_TOOLS="${2:?usage: readme_blocks.sh ROOT TOOLS_DIR}"
W="$(mktemp -d)"
trap 'rm -rf "$W"' EXIT
ln -s "$ROOT/examples" "$W/examples"
cat >"$W/quorrela" <<WRAP
#!/usr/bin/env bash
case "\${1:-}" in
  test) echo "(./quorrela test: this is its run)"; exit 0 ;;
  live) export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
        rc=0; timeout --preserve-status -s INT 2 "$ROOT/quorrela" "\$@" || rc=\$?
        [ \$rc -eq 130 ] && exit 0; exit \$rc ;;
esac
exec "$ROOT/quorrela" "\$@"
WRAP
chmod +x "$W/quorrela"

awk -v dir="$W" '
  /^```sh$/ { n++; file = sprintf("%s/block%02d.sh", dir, n); inblock = 1; next }
  /^```/ && inblock { inblock = 0; close(file); next }
  inblock { print > file }
' "$ROOT/README.md"
blocks=("$W"/block*.sh)
[ ${#blocks[@]} -ge 5 ] || { echo "only ${#blocks[@]} sh blocks found in README.md" >&2; exit 1; }
passed=0 failed=0
for b in "${blocks[@]}"; do
  if (cd "$W" && bash -e "$b") >"$b.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "README block $(basename "$b" .sh) failed:" >&2
    sed 's/^/    /' "$b" >&2
    echo "  its output:" >&2
    tail -n 30 "$b.log" | sed 's/^/    /' >&2
  fi
done
echo "README blocks: $passed passed, $failed failed"
[ $failed -eq 0 ]
