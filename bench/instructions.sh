#!/usr/bin/env bash
# Counts the user-space instructions of build/fuseor with valgrind's callgrind and sets them
# beside bench/plain.c, the same merge with raw calls and nothing else, linked the same way.
# Prints one Markdown row per case. Run it from anywhere after building: bench/instructions.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
fuseor=$root/build/fuseor
. "$root/bench/require.sh"
require_build "$root"
require_command valgrind

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuseor-instructions.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The plain program is linked against the C library that fuseor was built with.
cc=${CC:-cc}
if [ "$(build_libc "$root")" = musl ]; then
    cc=musl-gcc
fi
"$cc" -O2 -static -o "$tmp/plain" "$root/bench/plain.c"

# Prints the instructions that `program` executes for one run with `inputs` inputs.
instructions() {
    local program=$1 inputs=$2 existing=$3
    rm -f "$tmp/out.bin"
    [ "$existing" = no ] || cp "$tmp/in/0000.bin" "$tmp/out.bin"
    (cd "$tmp/in" && valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out" \
        "$program" ../out.bin $(seq -f '%04g.bin' 0 $((inputs - 1))) 2>/dev/null)
    sed -n 's/^summary: //p' "$tmp/callgrind.out"
}

mkdir "$tmp/in"
head -c $((1000 * 4096)) /dev/urandom | split -b 4096 -a 4 -d --additional-suffix=.bin - "$tmp/in/"

echo "| inputs | output | fuseor | plain C | fuseor / plain |"
echo "|---:|---|---:|---:|---:|"
for inputs in 2 10 1000; do
    for existing in no yes; do
        ours=$(instructions "$fuseor" "$inputs" "$existing")
        theirs=$(instructions "$tmp/plain" "$inputs" "$existing")
        kind=new
        [ "$existing" = no ] || kind=existing
        awk -v n="$inputs" -v k="$kind" -v a="$ours" -v b="$theirs" \
            'BEGIN { printf "| %d | %s | %d | %d | %.3f |\n", n, k, a, b, a / b }'
    done
done
