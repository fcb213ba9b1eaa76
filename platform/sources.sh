# The list of which sources make which program (sources.list at the top), for the build
# scripts: source this file, then
#   list_names KIND              the names of the entries of a kind (module, program, ...)
#   list_words KIND NAME         the words after NAME on its lines (sources and flags, modules)
#   list_sources KIND NAME       the same without the flags
#   list_flags KIND NAME         only the flags
# shellcheck shell=bash
sources_list=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/sources.list

list_names() { awk -v k="$1" '$1 == k && !seen[$2]++ { print $2 }' "$sources_list"; }
list_words() { awk -v k="$1" -v n="$2" '$1 == k && $2 == n { for (i = 3; i <= NF; i++) print $i }' "$sources_list"; }
list_sources() { list_words "$1" "$2" | grep -v '^-' || true; }
list_flags() { list_words "$1" "$2" | grep '^-' || true; }
