#!/usr/bin/env bash
# Times build/fuseor on N = 1, 10, 100, ... MAX_N random 4096-byte images (default MAX_N 10000),
# against a plain-Python merge and, for one image, cp, and prints one Markdown row per N.
# Run it from anywhere after building: bench/run.sh [MAX_N]
set -euo pipefail

max_n=${1:-10000}
if ! [[ $max_n =~ ^[1-9][0-9]{0,8}$ ]]; then
    echo "usage: bench/run.sh [MAX_N]   (MAX_N: a whole number of inputs, 1 or more; default 10000)" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
fuseor=$root/build/fuseor
peer=$root/bench/or_images.py
if [ ! -x "$fuseor" ]; then
    echo "bench: $fuseor is missing; build it first: cmake -B build && cmake --build build" >&2
    exit 1
fi
if ! command -v hyperfine >/dev/null; then
    echo "bench: hyperfine is not installed; on Debian: sudo apt-get install hyperfine" >&2
    exit 1
fi
if ! command -v python3 >/dev/null; then
    echo "bench: python3 is not installed; on Debian: sudo apt-get install python3" >&2
    exit 1
fi
# The interpreter itself, not a wrapper script in front of it.
python=$(python3 -c 'import sys; print(sys.executable)')

# Inputs are named 000.bin, 001.bin, ... and reach the commands through a shell glob, so no
# single argument grows with N; but all of them together must fit the kernel's argument limit.
# Each input costs its name, its terminating NUL and an 8-byte pointer.
width=${#max_n}
[ "$width" -ge 3 ] || width=3
per_input=$((width + 4 + 1 + 8))
reserve=$((64 * 1024 + $(env | wc -c)))   # environment, program paths, hyperfine's own variables
most=$((($(getconf ARG_MAX) - reserve) / per_input))
if [ "$max_n" -gt "$most" ]; then
    echo "bench: MAX_N $max_n is too many: the kernel's argument limit ($(getconf ARG_MAX) bytes) allows about $most inputs here" >&2
    exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuseor-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

sizes=()
for ((n = 1; n <= max_n; n *= 10)); do
    sizes+=("$n")
done
[ "${sizes[-1]}" -eq "$max_n" ] || sizes+=("$max_n")

have_strace=false
command -v strace >/dev/null && have_strace=true
have_time=false
/usr/bin/time --version 2>&1 | grep -q GNU && have_time=true

quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "fuseor $(git -C "$root" describe --always --dirty 2>/dev/null || echo build) on $(uname -sm), $(nproc) cores, ${cpu:-unknown CPU}"
echo
echo "| N | fuseor median | per input | Python / fuseor | cp / fuseor | system calls | per extra input | peak RSS |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|"

calls_one=""
for n in "${sizes[@]}"; do
    dir=$tmp/n$n
    mkdir "$dir"
    head -c $((n * 4096)) /dev/urandom | split -b 4096 -a "$width" -d --additional-suffix=.bin - "$dir/"

    runs=30
    [ "$n" -le 100 ] || runs=15
    [ "$n" -le 1000 ] || runs=10
    commands=("$(quote "$fuseor") ../fuseor.out *.bin" "$(quote "$python") $(quote "$peer") ../python.out *.bin")
    [ "$n" -ne 1 ] || commands+=("cp *.bin ../cp.out")
    if ! (cd "$dir" && hyperfine --style none --warmup 3 --runs "$runs" \
        --export-json "$tmp/n$n.json" "${commands[@]}") >"$tmp/hyperfine.log" 2>&1; then
        cat "$tmp/hyperfine.log" >&2
        exit 1
    fi
    cmp -s "$tmp/fuseor.out" "$tmp/python.out" || { echo "bench: fuseor and the Python peer disagree at N=$n" >&2; exit 1; }

    calls="n/a"
    per_extra="n/a"
    if $have_strace; then
        (cd "$dir" && strace -c -o "$tmp/strace.txt" "$fuseor" ../fuseor.out *.bin)
        calls=$(awk '$NF == "total" { print $4 }' "$tmp/strace.txt")
        if [ "$n" -eq 1 ]; then
            calls_one=$calls
            per_extra="–"
        elif [ -n "$calls_one" ]; then
            per_extra=$(awk -v a="$calls" -v b="$calls_one" -v n="$n" 'BEGIN { printf "%.2f", (a - b) / (n - 1) }')
        fi
    fi
    rss="n/a"
    if $have_time; then
        (cd "$dir" && /usr/bin/time -f %M -o "$tmp/time.txt" "$fuseor" ../fuseor.out *.bin)
        rss="$(tail -n 1 "$tmp/time.txt") KiB"
    fi

    python3 - "$tmp/n$n.json" "$n" "$calls" "$per_extra" "$rss" <<'PY'
import json, sys
results, n = json.load(open(sys.argv[1]))["results"], int(sys.argv[2])
fuseor = results[0]["median"]
python = results[1]["median"] / fuseor
cp = f"{results[2]['median'] / fuseor:.2f}" if len(results) > 2 else "–"
print(f"| {n} | {fuseor * 1e3:.3f} ms | {fuseor / n * 1e6:.2f} µs | {python:.1f} | {cp} "
      f"| {sys.argv[3]} | {sys.argv[4]} | {sys.argv[5]} |")
PY
    rm -rf "$dir"
done
