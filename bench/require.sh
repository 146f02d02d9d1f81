# Sourced by the benchmarks: each check ends the benchmark with a message that says what to do.

# Ends unless build/fuseor under the root given has been built.
require_build() {
    if [ ! -x "$1/build/fuseor" ]; then
        echo "bench: $1/build/fuseor is missing; build it first: cmake -B build && cmake --build build -j\"\$(nproc)\"" >&2
        exit 1
    fi
}

# Ends unless the command is installed.
require_command() {
    if ! command -v "$1" >/dev/null; then
        echo "bench: $1 is not installed; on Debian: apt-get install $1 (as root)" >&2
        exit 1
    fi
}

# Prints the C library that build/fuseor under the root given is linked against, or "unknown".
build_libc() {
    libc=$(sed -n 's/^FUSEOR_LIBC:STRING=//p' "$1/build/CMakeCache.txt" 2>/dev/null)
    echo "${libc:-unknown}"
}
