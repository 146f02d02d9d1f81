#!/usr/bin/env bash
# Measures build/fuseor against the exec floor (bench/floor.c, a static program whose whole text is
# the exit system call: no process starts and ends cheaper), against a static program that only
# returns from main (bench/returns.c: the C library's own start) and against its peers: a static
# glibc build of the same source when build/fuseor is linked against musl, a plain-Python merge
# (bench/or_images.py) and, for one image, cp. Run it from anywhere after building:
#
#     bench/run.sh [MAX_N]
#
# It prints Markdown, in three parts:
#
# 1. Start-up: two-input runs into a new output (removed before each run, outside the time) and
#    into an existing one, 1000 paired rounds (bench/startup.py: every program once per round, in
#    a fresh random order). Each ratio is the median over the rounds of the program's time divided
#    by the floor's in the same round, with its first and third quartiles in parentheses; the page faults are the median of 9 runs (minor
#    faults from wait4, as GNU time's %R counts them); the system calls are those after execve.
# 2. Those system calls by name (strace -f -qq), beside the floor's and the returning program's.
# 3. N = 1, 10, 100, ... MAX_N (default 10000) random 4096-byte images merged into an existing
#    output, again in paired rounds: the floor, fuseor, cp and the glibc build in one set, fuseor
#    and Python in another with fewer rounds (the "rounds" column gives both counts); each peer's
#    ratio is its time divided by fuseor's in the same round. Then fuseor's system calls, those
#    per input beyond the first, its peak resident memory (GNU time's %M) and its page faults
#    (median of 9 runs) for each N.
#
# Paired rounds take out a load that comes and goes over seconds, but not one that slows the
# programs unequally. On a 15-core machine, between quiet runs and runs with 12 cores kept busy,
# the absolute times moved by up to a third, Python ÷ fuseor by a tenth (the interpreter computes
# for tens of milliseconds, fuseor's run is mostly the kernel's exec, and each meets a different
# share of the load), fuseor ÷ floor at 10000 inputs by a fifth (100 rounds, and the floor's run
# is then mostly the kernel copying the arguments), and the other ratios by a few hundredths. Compare two runs
# (bench/side_by_side.py FIRST SECOND) before trusting a ratio to its second digit.
#
# The README's Performance section quotes parts 1 and 3 of two default runs, as
#     bench/run.sh >first.md; bench/run.sh >second.md; python3 bench/side_by_side.py first.md second.md
# prints them, and draws its figures in prose from them and from part 2.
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
require_command python3
# The interpreter itself, not a wrapper script in front of it.
python=$(python3 -c 'import sys; print(sys.executable)')
cp=$(command -v cp)

# Inputs are named 000.bin, 001.bin, ..., and startup.py expands the glob itself; but all of the
# names together must fit the kernel's argument limit. Each input costs its name, its terminating
# NUL and an 8-byte pointer.
width=${#max_n}
[ "$width" -ge 3 ] || width=3
per_input=$((width + 4 + 1 + 8))
reserve=$((64 * 1024 + $(env | wc -c)))   # environment and program paths
most=$((($(getconf ARG_MAX) - reserve) / per_input))
if [ "$max_n" -gt "$most" ]; then
    echo "bench: MAX_N $max_n is too many: the kernel's argument limit ($(getconf ARG_MAX) bytes) allows about $most inputs here" >&2
    exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuseor-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

floor=$tmp/floor
"${CC:-cc}" -O2 -static -nostdlib -o "$floor" "$root/bench/floor.c"
returns=$tmp/returns
returns_libc=glibc
if command -v musl-gcc >/dev/null; then
    returns_libc=musl
    musl-gcc -O2 -static -o "$returns" "$root/bench/returns.c"
else
    "${CC:-cc}" -O2 -static -o "$returns" "$root/bench/returns.c"
fi
# With musl in build/, a glibc build of the same source shows what musl gains.
libc=$(build_libc "$root")
glibc=""
if [ "$libc" = musl ]; then
    cmake -S "$root" -B "$tmp/glibc-build" -DFUSEOR_LIBC=glibc -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$tmp/glibc-build" --target fuseor >/dev/null
    glibc=$tmp/glibc-build/fuseor
fi

have_strace=false
command -v strace >/dev/null && have_strace=true
have_time=false
/usr/bin/time --version 2>&1 | grep -q GNU && have_time=true

# Writes the strace log of one run of the command given, from the directory given, to $tmp/$1.
trace() {
    local log=$1 dir=$2
    shift 2
    (cd "$dir" && strace -f -qq -o "$tmp/$log" "$@")
}

# Prints a ratio from startup.py's JSON as "median (first quartile–third quartile)".
ratio='def ratio(result, pair):
    q1, median, q3 = result["ratios"][pair]
    return f"{median:.2f} ({q1:.2f}–{q3:.2f})"'

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "fuseor $(git -C "$root" describe --always --dirty 2>/dev/null || echo build) on $(uname -sm), $(nproc) cores, ${cpu:-unknown CPU}; load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo

# 1. Start-up.
dir=$tmp/startup
mkdir "$dir"
head -c 8192 /dev/urandom | split -b 4096 -d --additional-suffix=.bin - "$dir/"
cp "$dir/00.bin" "$dir/existing.bin"
cp "$dir/00.bin" "$dir/glibc-existing.bin"
programs=("floor=$floor" "returns=$returns"
    "new=$fuseor new.bin 00.bin 01.bin" "existing=$fuseor existing.bin 00.bin 01.bin")
[ -z "$glibc" ] || programs+=("glibc-new=$glibc glibc-new.bin 00.bin 01.bin"
    "glibc-existing=$glibc glibc-existing.bin 00.bin 01.bin")
python3 "$root/bench/startup.py" --fresh new --fresh glibc-new 1000 "$dir" "${programs[@]}" >"$tmp/startup.json"
for program in "${programs[@]}"; do
    name=${program%%=*}
    if $have_strace; then
        rm -f "$dir/new.bin" "$dir/glibc-new.bin"
        # shellcheck disable=SC2086 # the command's words
        trace "$name.trace" "$dir" ${program#*=}
        python3 "$root/bench/syscalls.py" total "$tmp/$name.trace" >"$tmp/$name.calls"
    else
        echo n/a >"$tmp/$name.calls"
    fi
done
echo "Start-up: two-input runs, 1000 paired rounds; wall ÷ floor is the median (quartiles) of each round's ratio"
echo
python3 - "$tmp" "$libc" "$returns_libc" <<PY
import json, sys
$ratio
tmp, libc, returns_libc = sys.argv[1:]
result = json.load(open(f"{tmp}/startup.json"))
rows = [("exec floor", "–", "floor"), (f"returns ({returns_libc})", "–", "returns"),
        (f"fuseor ({libc})", "new", "new"), (f"fuseor ({libc})", "existing", "existing"),
        ("fuseor (glibc)", "new", "glibc-new"), ("fuseor (glibc)", "existing", "glibc-existing")]
print("| program | output | wall ÷ floor | wall | page faults | system calls | size |")
print("|---|---|---:|---:|---:|---:|---:|")
for label, output, name in rows:
    if name not in result["commands"]:
        continue
    command = result["commands"][name]
    wall = "1.00" if name == "floor" else ratio(result, f"{name}/floor")
    calls = open(f"{tmp}/{name}.calls").read().strip()
    print(f"| {label} | {output} | {wall} | {command['wall_us']:.0f} µs | {command['faults']:.0f} "
          f"| {calls} | {command['size_kib']} KiB |")
PY
echo

# 2. The system calls by name.
if $have_strace; then
    echo "System calls after execve, two inputs"
    echo
    python3 "$root/bench/syscalls.py" table "floor=$tmp/floor.trace" \
        "returns ($returns_libc)=$tmp/returns.trace" "fuseor ($libc), new=$tmp/new.trace" \
        "fuseor ($libc), existing=$tmp/existing.trace"
    echo
fi

# 3. N inputs.
sizes=()
for ((n = 1; n <= max_n; n *= 10)); do
    sizes+=("$n")
done
[ "${sizes[-1]}" -eq "$max_n" ] || sizes+=("$max_n")

glibc_heading=""
glibc_rule=""
if [ -n "$glibc" ]; then
    glibc_heading=" glibc ÷ fuseor |"
    glibc_rule="---:|"
fi
echo "N inputs into an existing output, paired rounds: the median (quartiles) of each round's ratio"
echo
echo "| N | rounds | fuseor | per input | fuseor ÷ floor | Python ÷ fuseor | cp ÷ fuseor |$glibc_heading"
echo "|---:|---:|---:|---:|---:|---:|---:|$glibc_rule"
: >"$tmp/resources.md"
calls_one=""
for n in "${sizes[@]}"; do
    dir=$tmp/n$n
    mkdir "$dir"
    head -c $((n * 4096)) /dev/urandom | split -b 4096 -a "$width" -d --additional-suffix=.bin - "$dir/"
    for output in fuseor glibc python cp; do
        cp "$dir/$(printf "%0${width}d" 0).bin" "$tmp/$output.out"
    done

    # Two sets of paired rounds: the quick programs in many, and Python with fuseor in fewer.
    # Python's start alone is tens of milliseconds, and a run right after it finds the caches
    # and the processor's clock as Python left them, which would spread the quick ratios wide.
    # The counts steady the medians and still end bench/run.sh 100 within a minute and the
    # default run within two.
    rounds=1000
    python_rounds=200
    [ "$n" -le 100 ] || { rounds=200; python_rounds=60; }
    [ "$n" -le 1000 ] || { rounds=100; python_rounds=40; }
    programs=("floor=$floor" "fuseor=$fuseor ../fuseor.out *.bin")
    [ "$n" -ne 1 ] || programs+=("cp=$cp *.bin ../cp.out")
    [ -z "$glibc" ] || programs+=("glibc=$glibc ../glibc.out *.bin")
    python3 "$root/bench/startup.py" "$rounds" "$dir" "${programs[@]}" >"$tmp/n$n.json"
    python3 "$root/bench/startup.py" "$python_rounds" "$dir" "fuseor=$fuseor ../fuseor.out *.bin" \
        "python=$python $peer ../python.out *.bin" >"$tmp/n$n-python.json"
    cmp -s "$tmp/fuseor.out" "$tmp/python.out" || { echo "bench: fuseor and the Python peer disagree at N=$n" >&2; exit 1; }
    [ -z "$glibc" ] || cmp -s "$tmp/fuseor.out" "$tmp/glibc.out" || { echo "bench: the musl and glibc builds disagree at N=$n" >&2; exit 1; }

    calls="n/a"
    per_extra="n/a"
    if $have_strace; then
        trace fuseor.trace "$dir" "$fuseor" ../fuseor.out $(cd "$dir" && echo *.bin)
        calls=$(python3 "$root/bench/syscalls.py" total "$tmp/fuseor.trace")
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

    python3 - "$tmp/n$n" "$n" "$rounds/$python_rounds" "$calls" "$per_extra" "$rss" "$tmp/resources.md" <<PY
import json, sys
$ratio
result, n, rounds = json.load(open(f"{sys.argv[1]}.json")), int(sys.argv[2]), sys.argv[3]
python = json.load(open(f"{sys.argv[1]}-python.json"))
fuseor = result["commands"]["fuseor"]
cp = ratio(result, "cp/fuseor") if n == 1 else "–"
glibc = f" {ratio(result, 'glibc/fuseor')} |" if "glibc" in result["commands"] else ""
print(f"| {n} | {rounds} | {fuseor['wall_us'] / 1e3:.3f} ms | {fuseor['wall_us'] / n:.2f} µs "
      f"| {ratio(result, 'fuseor/floor')} | {ratio(python, 'python/fuseor')} | {cp} |{glibc}")
with open(sys.argv[7], "a") as resources:
    print(f"| {n} | {sys.argv[4]} | {sys.argv[5]} | {sys.argv[6]} | {fuseor['faults']:.0f} |",
          file=resources)
PY
    rm -rf "$dir"
done
echo
echo "fuseor's resources for N inputs into an existing output"
echo
echo "| N | system calls | per extra input | peak RSS | page faults |"
echo "|---:|---:|---:|---:|---:|"
cat "$tmp/resources.md"
echo; echo "load average at the end $(cut -d " " -f 1-3 /proc/loadavg)"
