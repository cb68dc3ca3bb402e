#!/bin/sh
# Runs every fuzz target of build/fuzz for SECONDS each, starting from the committed seeds
# (new inputs go to build/fuzz/corpus, findings to build/fuzz/findings), and prints what
# each one did. Exits non-zero at the first finding.
set -eu
seconds=${1:-600}
cd "$(dirname "$0")/../.."
mkdir -p build/fuzz/findings
for name in number_conversion line_reader run_sdps run_dem; do
    mkdir -p "build/fuzz/corpus/$name"
    log="build/fuzz/$name.log"
    # A whole run takes a tenth of a second: let its inputs be long from the start.
    case $name in run_*) lengths="-len_control=0 -max_len=4096" ;; *) lengths="" ;; esac
    # shellcheck disable=SC2086
    if ! "build/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 $lengths \
            -artifact_prefix=build/fuzz/findings/ "build/fuzz/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        tail -40 "$log"
        echo "fuzz_$name: FINDING, see $log and build/fuzz/findings/" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz_$name: $runs runs in ${seconds} s, $cov, no finding"
done
