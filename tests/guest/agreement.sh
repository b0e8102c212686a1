#!/usr/bin/env bash
# The NT image and the host build give the same run: for the built-in default
# scenario, every example scenario and the example machine with its registry,
# the same exit status and report (apart from the line naming the image), and
# for the default scenario and the noisy segment the same trace and capture,
# byte for byte. Skipped (77) when the image has not been built.
#
#   agreement.sh PCETHER IMAGE SOURCE_DIR
set -euo pipefail
pcether=$1 image=$2 src=$3
[ -f "$image" ] || { echo "no $image: build the nt preset"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

compare() {  # name, then the run's arguments
    local name=$1; shift
    local host=0 guest=0
    "$pcether" run --no-progress "$@" > "$work/host" 2>&1 || host=$?
    "$pcether" run --no-progress --driver "$image" "$@" > "$work/guest" 2>&1 || guest=$?
    if ! grep -q "^  image: $image, run on an emulated i386$" "$work/guest"; then
        echo "FAIL $name: the image's report does not say the image ran"; failed=1; return
    fi
    grep -v "^  image: $image, run on an emulated i386$" "$work/guest" > "$work/guest.report" || true
    if [ "$host" != "$guest" ] || ! cmp -s "$work/host" "$work/guest.report"; then
        echo "FAIL $name: exit $host with the host build, $guest with the image"
        diff "$work/host" "$work/guest.report" | head -n 20 || true
        failed=1
        return
    fi
    echo "ok   $name (exit $host)"
}

compare "default scenario"
for s in "$src"/scenarios/*.toml; do compare "$(basename "$s")" "$s"; done
compare "examples/machine.toml with nt-install.reg" -m "$src/examples/machine.toml" -r "$src/examples/nt-install.reg"

for s in "" "$src/scenarios/noisy-segment.toml"; do
    name=${s:+$(basename "$s")}
    name=${name:-default scenario}
    "$pcether" run --no-progress $s --trace "$work/host.trace" --pcap "$work/host.pcap" > /dev/null || true
    "$pcether" run --no-progress $s --driver "$image" --trace "$work/guest.trace" --pcap "$work/guest.pcap" > /dev/null || true
    # With the image each adapter's Initialize runs inside DriverEntry, as on
    # NT, so DriverEntry's return is recorded after it; every other record
    # must be the same, in the same place.
    for b in host guest; do
        grep -c ' < driver DriverEntry = NDIS_STATUS_SUCCESS$' "$work/$b.trace" > /dev/null ||
            { echo "FAIL $name: the $b trace has no return from DriverEntry"; failed=1; }
        grep -v ' < driver DriverEntry = ' "$work/$b.trace" > "$work/$b.rest" || true
    done
    if cmp -s "$work/host.rest" "$work/guest.rest" && cmp -s "$work/host.pcap" "$work/guest.pcap"; then
        echo "ok   $name: trace ($(wc -l < "$work/host.trace") records) and capture identical"
    else
        echo "FAIL $name: the trace or the capture differs"
        diff "$work/host.rest" "$work/guest.rest" | head -n 10 || true
        failed=1
    fi
done
exit $failed
