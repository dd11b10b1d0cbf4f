#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang under ASan and UBSan (no recovery) in
# build-fuzz, replays every seed corpus, then fuzzes each target for FUZZ_SECONDS (default 60).
# A crash, leak, UB report or broken invariant fails the run; the input that did it is kept in
# build-fuzz/artifacts and printed in hex. Inputs found while fuzzing go to a temporary copy of
# the corpus, never into the repository; to keep some, merge them by hand:
#   build-fuzz/fuzzNAME -merge=1 tests/fuzz/corpus/NAME DIR
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
targets=(request frames handshake roomdata proxy snapshot)
# How long an input may be: the request judge must see inputs past its 8 KiB bound plus the cut
# header, two frames of the largest payload fit 8 KiB, the motion input is 29 bytes, and a PROXY
# header of up to 1 KiB leaves room for the request behind it; a state file or a handoff of a few
# rooms, players and connections fits 4 KiB.
declare -A maxlen=([request]=8704 [frames]=8192 [handshake]=1024 [roomdata]=29 [proxy]=2048 [snapshot]=4096)

bash scripts/deps.sh
missing=()
for p in clang libclang-rt-14-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The top-level project as it is, with SANITIZE's flags and the fuzz targets.
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON -DFUZZ=ON >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target fuzzers

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
rm -rf "$build/artifacts" "$build/logs"
mkdir -p "$build/artifacts" "$build/logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
# Runs one target, its log kept whole in build-fuzz/logs; on failure shows the report's end and
# the offending input, which libFuzzer names crash-, leak-, timeout- or oom- after its hash.
run() {
    local t=$1 log=$2
    shift 2
    if "$build/fuzz$t" -max_len="${maxlen[$t]}" -timeout=25 -rss_limit_mb=1024 \
        -artifact_prefix="$build/artifacts/$t-" "$@" >"$log" 2>&1; then
        return 0
    fi
    echo "fuzz$t: FAILED, log in $log"
    grep -av '^0x' "$log" | tail -n 40
    for f in "$build/artifacts/$t"-*; do
        [ -e "$f" ] || continue
        echo "input $f:"
        od -An -tx1 -v "$f" | head -n 40
    done
    failed+=("fuzz$t")
    return 1
}

for t in "${targets[@]}"; do
    n=$(find "tests/fuzz/corpus/$t" -type f | wc -l)
    if run "$t" "$build/logs/$t-replay.log" -runs=0 "tests/fuzz/corpus/$t"; then
        echo "fuzz$t: replayed $n inputs"
    fi
done

for t in "${targets[@]}"; do
    cp -r "tests/fuzz/corpus/$t" "$work/$t"
    log="$build/logs/$t.log"
    if run "$t" "$log" -max_total_time="$seconds" -print_final_stats=1 "$work/$t"; then
        last=$(grep -a '^Done ' "$log" | tail -n 1)
        stats=$(grep -aoE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -n 1)
        echo "fuzz$t: ${last#Done } ($stats)"
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing failed: ${failed[*]}"
    exit 1
fi
echo "fuzzing passed"
