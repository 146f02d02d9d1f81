#!/usr/bin/env bash
# Measures build/fuseor's start-up against the exec floor (bench/floor.c, a static program that
# only exits), in paired rounds of two-input runs, beside a static glibc build when build/fuseor is
# linked against musl. Then times it on N = 1, 10, 100, ... MAX_N random 4096-byte images (default
# MAX_N 10000) against the floor, a plain-Python merge and, for one image, cp, and prints one
# Markdown row per N. Run it from anywhere after building: bench/run.sh [MAX_N]
set -euo pipefail

max_n=${1:-10000}
if ! [[ $max_n =~ ^[1-9][0-9]{0,8}$ ]]; then
    echo "usage: bench/run.sh [MAX_N]   (MAX_N: a whole number of inputs, 1 or more; default 10000)" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
fuseor=$root/build/fuseor
peer=$root/bench/or_images.py
. "$root/bench/require.sh"
require_build "$root"
require_command hyperfine
require_command python3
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

floor=$tmp/floor
"${CC:-cc}" -O2 -static -nostdlib -o "$floor" "$root/bench/floor.c"
# With musl in build/, a glibc build of the same source shows what musl gains.
libc=$(build_libc "$root")
glibc=""
if [ "$libc" = musl ]; then
    cmake -S "$root" -B "$tmp/glibc-build" -DFUSEOR_LIBC=glibc -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$tmp/glibc-build" --target fuseor >/dev/null
    glibc=$tmp/glibc-build/fuseor
fi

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
echo "Start-up: two-input runs, 1000 paired rounds (median of each round's time ÷ the floor's)"
echo
echo "| program | wall ÷ floor | wall | page faults | size |"
echo "|---|---:|---:|---:|---:|"
mkdir "$tmp/startup"
head -c 8192 /dev/urandom | split -b 4096 -d --additional-suffix=.bin - "$tmp/startup/"
startup=("exec floor=$floor" "fuseor ($libc)=$fuseor out.bin 00.bin 01.bin")
[ -z "$glibc" ] || startup+=("fuseor (glibc)=$glibc out.bin 00.bin 01.bin")
python3 "$root/bench/startup.py" 1000 "$tmp/startup" "${startup[@]}" |
    awk -F '\t' '{ printf "| %s | %s | %s µs | %s | %s KiB |\n", $1, $2, $3, $4, $5 }'
echo

glibc_heading=""
glibc_rule=""
if [ -n "$glibc" ]; then
    glibc_heading=" glibc / fuseor |"
    glibc_rule="---:|"
fi
echo "| N | fuseor median | per input | fuseor / floor | Python / fuseor | cp / fuseor |$glibc_heading system calls | per extra input | peak RSS | page faults | floor page faults |"
echo "|---:|---:|---:|---:|---:|---:|$glibc_rule---:|---:|---:|---:|---:|"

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

    # Beside the floor, and the glibc build, in paired rounds; page faults counted the same way.
    paired=("floor=$floor" "fuseor=$fuseor ../fuseor.out *.bin")
    [ -z "$glibc" ] || paired+=("glibc=$glibc ../glibc.out *.bin")
    python3 "$root/bench/startup.py" "$((runs * 10))" "$dir" "${paired[@]}" >"$tmp/paired.tsv"
    [ -z "$glibc" ] || cmp -s "$tmp/fuseor.out" "$tmp/glibc.out" || { echo "bench: the musl and glibc builds disagree at N=$n" >&2; exit 1; }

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

    python3 - "$tmp/n$n.json" "$tmp/paired.tsv" "$n" "$calls" "$per_extra" "$rss" <<'PY'
import json, sys
results, n = json.load(open(sys.argv[1]))["results"], int(sys.argv[3])
paired = {line.split("\t")[0]: line.rstrip("\n").split("\t")[1:] for line in open(sys.argv[2])}
fuseor = results[0]["median"]
python = results[1]["median"] / fuseor
cp = f"{results[2]['median'] / fuseor:.2f}" if n == 1 else "–"
# glibc ÷ fuseor from the two builds' ratios to the same floor in the same rounds.
glibc = f" {float(paired['glibc'][0]) / float(paired['fuseor'][0]):.2f} |" if "glibc" in paired else ""
print(f"| {n} | {fuseor * 1e3:.3f} ms | {fuseor / n * 1e6:.2f} µs | {paired['fuseor'][0]} "
      f"| {python:.1f} | {cp} |{glibc} {sys.argv[4]} | {sys.argv[5]} | {sys.argv[6]} "
      f"| {paired['fuseor'][2]} | {paired['floor'][2]} |")
PY
    rm -rf "$dir"
done
