#!/bin/sh
# Runs every fuzz target of build/fuzz for SECONDS each, side by side, starting from the committed
# seeds (new inputs go to build/fuzz/corpus, findings to build/fuzz/findings), and prints what
# each one did. Exits non-zero when any of them found something.
set -eu
seconds=${1:-600}
cd "$(dirname "$0")/../.."
mkdir -p build/fuzz/findings
names="number_conversion line_reader run_sdps run_dem"

fuzz() {
    name=$1
    mkdir -p "build/fuzz/corpus/$name"
    log="build/fuzz/$name.log"
    # A whole run takes a tenth of a second: let its inputs be long from the start.
    case $name in run_*) lengths="-len_control=0 -max_len=4096" ;; *) lengths="" ;; esac
    # shellcheck disable=SC2086
    if "build/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 $lengths \
            -artifact_prefix=build/fuzz/findings/ "build/fuzz/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        echo ok >"build/fuzz/$name.status"
    else
        echo finding >"build/fuzz/$name.status"
    fi
}

for name in $names; do
    [ -x "build/fuzz/fuzz_$name" ] || { echo "fuzz_$name: not built (make fuzz-short builds it)" >&2; exit 1; }
done

pids=""
for name in $names; do
    rm -f "build/fuzz/$name.status"
    fuzz "$name" &
    pids="$pids $!"
done
# shellcheck disable=SC2086
wait $pids

found=0
for name in $names; do
    log="build/fuzz/$name.log"
    if [ "$(cat "build/fuzz/$name.status" 2>/dev/null)" != ok ]; then
        tail -40 "$log"
        echo "fuzz_$name: FINDING, see $log and build/fuzz/findings/" >&2
        found=1
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz_$name: $runs runs in ${seconds} s, $cov, no finding"
done
exit $found
