#!/usr/bin/env bash
# The default scenario's value change dump as sigrok reads it: the card's INT
# line rises when a frame is stored (PRX) while IMR enables PRX, and falls
# when CardIsr writes IMR 0, at the times the register trace gives (a write
# takes effect at the end of its 1 us bus cycle); PRX rises as each frame is
# stored, the 8259's request falls as it is delivered.
# Usage: vcd_sigrok.sh PCETHER. Exit 77 (skipped) without sigrok-cli.
set -euo pipefail
pcether=$1
if ! command -v sigrok-cli >/dev/null; then
    echo "SKIPPED: sigrok-cli is not installed (scripts/setup installs it); the dump was not checked"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$pcether" run --trace "$dir/t.txt" --vcd "$dir/w.vcd" >"$dir/report.txt"

# The dump's first wires are the card's INT line, the 8259's request and
# mask for it, and ISR's PRX; sigrok samples them at the dump's 1 ns.
sigrok-cli -I vcd:numchannels=4 -i "$dir/w.vcd" -O vcd >"$dir/wires.vcd" 2>"$dir/sigrok.err"
for wire in '! int_0xC0' '" pic_request_0xC0' '$ isr_prx_0xC0'; do
    grep -qF "\$var wire 1 $wire \$end" "$dir/wires.vcd" || { echo "FAILED: sigrok did not read $wire"; cat "$dir/sigrok.err"; exit 1; }
done
grep -q '^\$timescale 1 ns \$end' "$dir/wires.vcd" || { echo "FAILED: sigrok's timescale is not 1 ns"; exit 1; }
# "#T V! V$ ..." lines: the edges, "time-in-ns wire value".
awk '/^#[0-9]+/ { t = substr($1, 2) + 0; for (i = 2; i <= NF; ++i) print t, substr($i, 2), substr($i, 1, 1) }' \
    "$dir/wires.vcd" >"$dir/edges"

# A request taken at once rises and falls within one instant, which no
# sampler shows: the dump itself has each fall.
requestFalls=$(awk '/^\$dumpvars/ { initial = 1 } initial && /^\$end/ { initial = 0; next } !initial && /^0"$/ { ++n } END { print n + 0 }' "$dir/w.vcd")
awk -v edges="$dir/edges" -v requestFalls="$requestFalls" '
function level_before(w, t,   i, v) { v = 0; for (i = 1; i <= n && et[i] < t; ++i) if (ew[i] == w) v = ev[i]; return v }
function edge_at(w, t, v,   i) { for (i = 1; i <= n; ++i) if (ew[i] == w && et[i] == t && ev[i] == v) return 1; return 0 }
function ns(field) { return sprintf("%.0f", field * 1000) + 0 }
function hex(s,   i, v) { v = 0; for (i = 3; i <= length(s); ++i) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
BEGIN {
    while ((getline line < edges) > 0) {
        split(line, f, " "); ++n; et[n] = f[1] + 0; ew[n] = f[2]; ev[n] = f[3] + 0
        if (f[2] == "!" && f[3] == 1 && et[n] > 0) ++rises
    }
    imr = 0; running = 0
}
/ IRQ 10 line high/ { ++high }
/> Pcether1 DisableInterrupt\(\)/ { running = 1; inIsr = 1; next }
/ W IMR / {
    t = ns($1)
    if (inIsr && $5 == "0x00" && level_before("!", t + 1000) == 1) {
        ++falls
        if (!edge_at("!", t + 1000, 0)) { print "FAILED: CardIsr wrote IMR 0 at " $1 " us; the line did not fall 1 us later"; bad = 1 }
    }
    imr = hex($5); inIsr = 0; next
}
/ IRQ 10 delivered/ { ++delivered }
/frame stored at page/ {
    t = ns($1)
    intact = index("13579BDF", substr($0, index($0, "RSR 0x") + 7, 1)) > 0
    if (intact && level_before("$", t) == 0) { ++prx; if (!edge_at("$", t, 1)) { print "FAILED: a frame was stored at " $1 " us; PRX did not rise"; bad = 1 } }
    if (running && imr % 2 == 1 && level_before("!", t) == 0) {
        ++stored
        if (!edge_at("!", t, 1)) { print "FAILED: a frame was stored at " $1 " us with PRX enabled; the line did not rise"; bad = 1 }
    }
}
{ inIsr = inIsr && !/^ *[0-9.]+ us  [RW] / }
END {
    if (rises != high) { print "FAILED: sigrok saw " rises " rising edges, the trace has " high; bad = 1 }
    if (requestFalls != delivered) { print "FAILED: the request fell " requestFalls " times in the dump, " delivered " deliveries in the trace"; bad = 1 }
    if (stored < 10 || falls < 10 || prx < 10 || delivered < 10) {
        print "FAILED: only " stored " INT rises on PRX, " falls " falls on IMR 0, " prx " PRX rises and " delivered " deliveries checked"; bad = 1
    }
    if (bad) exit 1
    print "ok: " rises " rises of INT, " stored " on PRX, " falls " falls on CardIsr writing IMR 0; " prx " rises of PRX, " delivered " requests taken, at the trace'\''s times"
}' "$dir/t.txt"
