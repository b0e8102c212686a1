#!/usr/bin/env bash
# Peak memory of a wire-rate flood (14,880 minimum-size frames a second from a
# scripted peer to one card) over a short and a long run, without and with
# the trace-events file and the value change dump: the files stream, so they
# add nothing that grows with the run.
# Usage: bench/observe_memory.sh PCETHER [SHORT_MS [LONG_MS]]   (default 1000 and 60000)
set -euo pipefail
pcether=$1
short=${2:-1000}
long=${3:-60000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
scenario() {  # duration in ms
    cat <<TOML
description = "a scripted peer floods the card at wire rate with minimum-size frames"
duration_ms = $1
[[card]]
io_base = 0x300
irq = 10
connector_a = { state = "sound", segment = "lan" }
[registry.Pcether1]
IoBaseAddress = 0x300
InterruptNumber = 10
[[segment]]
name = "lan"
[[stack]]
adapter = "Pcether1"
ip = "10.0.0.1"
[[peer]]
name = "flooder"
kind = "scripted"
segment = "lan"
ip = "10.0.0.2"
[[peer.traffic]]
kind = "flood"
to = "10.0.0.1"
size = 18
rate = 14880
duration_ms = $1
TOML
}
printf '%-10s %-22s %14s %14s %14s\n' "virtual" "outputs" "peak RSS (KB)" "events (MB)" "dump (MB)"
for ms in "$short" "$long"; do
    scenario "$ms" >"$dir/flood.toml"
    for outputs in none "--trace-events --vcd"; do
        args=()
        [ "$outputs" = none ] || args=(--trace-events "$dir/e.json" --vcd "$dir/w.vcd")
        rss=$(/usr/bin/time -f %M "$pcether" run "$dir/flood.toml" --no-progress "${args[@]}" 2>&1 >/dev/null | tail -1)
        events=-; dump=-
        if [ "$outputs" != none ]; then
            events=$(( $(stat -c %s "$dir/e.json") / 1048576 ))
            dump=$(( $(stat -c %s "$dir/w.vcd") / 1048576 ))
            rm -f "$dir/e.json" "$dir/w.vcd"
        fi
        printf '%-10s %-22s %14s %14s %14s\n' "${ms} ms" "$outputs" "$rss" "$events" "$dump"
    done
done
