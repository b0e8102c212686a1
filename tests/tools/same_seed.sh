#!/usr/bin/env bash
# Two runs of a scenario with the same seed, each in a process of its own,
# give the same report (text and JSON), trace, capture, trace events and
# value change dump, byte for byte.
# Usage: same_seed.sh PCETHER [SCENARIO]
set -euo pipefail
pcether=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for i in 1 2; do
    # The same file names in both runs: the report names them.
    mkdir "$dir/$i"
    (cd "$dir/$i" && "$pcether" run "$@" --seed 7 --trace trace.txt --pcap capture.pcap \
        --trace-events events.json --vcd signals.vcd >report.txt &&
        "$pcether" run "$@" --seed 7 --json >report.json)
done
failed=0
for f in report.txt report.json trace.txt capture.pcap events.json signals.vcd; do
    if cmp -s "$dir/1/$f" "$dir/2/$f"; then
        echo "ok: $f the same ($(wc -c <"$dir/1/$f") bytes)"
    else
        echo "FAILED: $f differs between two runs with seed 7"
        diff "$dir/1/$f" "$dir/2/$f" | head -20 || true
        failed=1
    fi
done
[ "$(wc -c <"$dir/1/capture.pcap")" -gt 4800 ] || { echo "FAILED: the capture holds less than the traffic"; failed=1; }
exit "$failed"
