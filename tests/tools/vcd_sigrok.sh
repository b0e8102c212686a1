#!/usr/bin/env bash
# The default scenario's value change dump as sigrok reads it: the card's INT
# line rises when a frame is stored (PRX) while IMR enables PRX, and falls
# when CardIsr writes IMR 0, at the times the register trace gives (a write
# takes effect at the end of its 1 us bus cycle).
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

# The INT line is the dump's first wire; sigrok samples it at 10 MHz.
sigrok-cli -I vcd:numchannels=1:downsample=100 -i "$dir/w.vcd" -O vcd >"$dir/int.vcd" 2>"$dir/sigrok.err"
grep -q '^\$var wire 1 ! int_0xC0 \$end' "$dir/int.vcd" || { echo "FAILED: sigrok did not read int_0xC0"; cat "$dir/sigrok.err"; exit 1; }
grep -q '^\$timescale 100 ns \$end' "$dir/int.vcd" || { echo "FAILED: sigrok's timescale is not 100 ns"; exit 1; }
# "#T V!" lines: the edges, in nanoseconds.
awk '/^#[0-9]+ [01]!$/ { sub("#", "", $1); print $1 * 100, substr($2, 1, 1) }' "$dir/int.vcd" >"$dir/edges"

awk -v edges="$dir/edges" '
function level_before(t,   i, v) { v = 0; for (i = 1; i <= n && et[i] < t; ++i) v = ev[i]; return v }
function edge_at(t, v,   i) { for (i = 1; i <= n; ++i) if (et[i] == t && ev[i] == v) return 1; return 0 }
function ns(field) { return sprintf("%.0f", field * 1000) + 0 }
function hex(s,   i, v) { v = 0; for (i = 3; i <= length(s); ++i) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
BEGIN {
    while ((getline line < edges) > 0) { split(line, f, " "); ++n; et[n] = f[1] + 0; ev[n] = f[2] + 0; if (f[2] == 1) ++rises }
    imr = 0; running = 0
}
/ IRQ 10 line high/ { ++high }
/> Pcether1 DisableInterrupt\(\)/ { running = 1; inIsr = 1; next }
/ W IMR / {
    t = ns($1)
    if (inIsr && $5 == "0x00" && level_before(t + 1000) == 1) {
        ++falls
        if (!edge_at(t + 1000, 0)) { print "FAILED: CardIsr wrote IMR 0 at " $1 " us; the line did not fall 1 us later"; bad = 1 }
    }
    imr = hex($5); inIsr = 0; next
}
/frame stored at page/ {
    t = ns($1)
    if (running && imr % 2 == 1 && level_before(t) == 0) {
        ++stored
        if (!edge_at(t, 1)) { print "FAILED: a frame was stored at " $1 " us with PRX enabled; the line did not rise"; bad = 1 }
    }
}
{ inIsr = inIsr && !/^ *[0-9.]+ us  [RW] / }
END {
    if (rises != high) { print "FAILED: sigrok saw " rises " rising edges, the trace has " high; bad = 1 }
    if (stored < 10 || falls < 10) { print "FAILED: only " stored " rises on PRX and " falls " falls on IMR 0 checked"; bad = 1 }
    if (bad) exit 1
    print "ok: " rises " rises of INT, " stored " on PRX, " falls " falls on CardIsr writing IMR 0, at the trace'\''s times"
}' "$dir/t.txt"
