#!/usr/bin/env bash
# The card's stack reached by the Linux kernel's own stack through a TAP
# interface, inside a network namespace of the test's own (addresses of that
# namespace only): ping, arping, curl to the station's HTTP server, both ways,
# and the station's own pings to the kernel.
#
# Usage: tap_test.sh PCETHER SOURCE_DIR [noisy]
# noisy: the scenario with a forced ring overflow and the cable down for a
# second; TCP must complete across them, pings may be lost only around them.
# Exit 77 (skipped, with the reason) without root, /dev/net/tun or the tools;
# under CI=true, where the test runs as root, a missing capability fails.
set -uo pipefail
pcether=$1
source_dir=$2
mode=${3:-plain}
scenario=$source_dir/scenarios/tap/station.toml
[ "$mode" = noisy ] && scenario=$source_dir/scenarios/tap/noisy.toml
. "$source_dir/scripts/tap-lib.sh"

skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: $1 (under CI the TAP test must run)"
        exit 1
    fi
    echo "SKIPPED: $1"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root: the TAP test needs root for its network namespace and TAP interface"
[ -c /dev/net/tun ] || skip "there is no /dev/net/tun (the kernel's TUN/TAP device)"
for tool in ip ping arping curl gzip perl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done

failed=0
ok() { echo "ok: $1"; }
bad() {
    echo "FAILED: $1"
    failed=1
    # With pcether gone nothing further can pass: stop now, within ctest's time.
    if [ -n "$TAP_PID" ] && ! kill -0 "$TAP_PID" 2>/dev/null; then
        echo "FAILED: pcether is no longer running"
        exit 1
    fi
}
finish() {
    local status=$?
    if [ "$failed" -ne 0 ] && [ -n "$TAP_DIR" ] && [ -f "$TAP_DIR/report.txt" ]; then
        echo "--- pcether's report"
        cat "$TAP_DIR/report.txt" "$TAP_DIR/stderr.txt"
    fi
    tap_down
    exit $status
}
trap finish EXIT
trap 'exit 1' INT TERM

ns=pcether-tap-$$
tap_up "$ns" pctap0 || skip "no network namespace with a TAP interface can be made here"
started=$(date +%s.%N)
tap_run "$pcether" "$scenario"
if ! tap_wait_station 10; then
    bad "the station at $TAP_STATION never answered"
    exit 1
fi
ok "the station answers on $TAP_STATION"
here="$TAP_DIR"

# Seconds since pcether started; virtual time keeps to it.
since() { echo "$(date +%s.%N) $started" | awk '{ printf "%.3f", $1 - $2 }'; }

# One download and one upload of a megabyte, checked byte for byte.
transfers() {  # tag
    local tag=$1 got size answer
    size=$(tap_in curl -sS -m 60 -o "$here/down.$tag" -w '%{size_download} %{speed_download}' "http://$TAP_STATION/bytes/1000000") ||
        { bad "$tag: GET /bytes/1000000 did not complete"; return; }
    if [ "${size%% *}" = 1000000 ] && [ "$(tap_crc32 "$here/down.$tag")" = "$(tap_crc32 "$here/pattern")" ]; then
        ok "$tag: GET /bytes/1000000: 1000000 bytes, the pattern intact (${size#* } bytes/s)"
    else
        bad "$tag: GET /bytes/1000000 gave ${size%% *} bytes, CRC $(tap_crc32 "$here/down.$tag")"
    fi
    answer=$(tap_in curl -sS -m 60 --data-binary "@$here/upload" -H 'Content-Type: application/octet-stream' \
        -w ' %{speed_upload}' "http://$TAP_STATION/sink") || { bad "$tag: POST /sink did not complete"; return; }
    answer=${answer//$'\n'/}
    got="length 1000000 crc32 $(tap_crc32 "$here/upload")"
    if [ "${answer% *}" = "$got" ]; then ok "$tag: POST /sink of 1000000 bytes: \"${answer% *}\" (${answer##* } bytes/s)"
    else bad "$tag: POST /sink answered \"${answer% *}\", not \"$got\""; fi
}
tap_pattern 1000000 >"$here/pattern"
head -c 1000000 /dev/urandom >"$here/upload"

if [ "$mode" = noisy ]; then
    # Pings every 100 ms and transfers back to back until 9 s in, across the
    # overflow (4 s) and the cable's second down (6 s to 7 s).
    ping_from=$(since)
    tap_in ping -c 80 -i 0.1 -W 1 "$TAP_STATION" >"$here/noisy-ping.txt" 2>&1 &
    pinger=$!
    round=0
    while awk -v t="$(since)" 'BEGIN { exit !(t < 8.5) }'; do
        round=$((round + 1))
        transfers "round $round"
    done
    wait "$pinger"
    # Lost echo requests, by the time each was sent: only those within the
    # windows around the overflow and the cable's second down are allowed.
    lost=$(awk -v from="$ping_from" '
        /icmp_seq=/ { match($0, /icmp_seq=[0-9]+/); seen[substr($0, RSTART + 9, RLENGTH - 9)] = 1 }
        END {
            for (s = 1; s <= 80; s++) {
                if (s in seen) continue
                t = from + (s - 1) * 0.1
                if (!((t > 3.6 && t < 5.0) || (t > 5.6 && t < 8.0))) printf "%d@%.1fs ", s, t
                n++
            }
            printf "|%d", n
        }' "$here/noisy-ping.txt")
    stray=${lost%|*}
    if [ -z "$stray" ]; then ok "pings across the trouble: ${lost#*|} of 80 lost, all around the overflow or the cable's failure"
    else bad "pings lost away from the trouble: $stray"; fi
    [ "$round" -ge 2 ] || bad "only $round rounds of transfers ran across the trouble"
fi

if [ "$mode" = plain ]; then
    # Bad requests get an error answer, never a crash.
    long=$(head -c 5000 /dev/zero | tr '\0' a)
    while read -r want args; do
        # shellcheck disable=SC2086
        got=$(eval tap_in curl -sS -m 10 -o /dev/null -w '%{http_code}' $args)
        if [ "$got" = "$want" ]; then ok "curl ${args:0:70}: $got"; else bad "curl ${args:0:70}: $got, not $want"; fi
    done <<CASES
404 http://$TAP_STATION/nothing
405 -X POST http://$TAP_STATION/
405 http://$TAP_STATION/sink
400 http://$TAP_STATION/bytes/12x
413 http://$TAP_STATION/bytes/2000000000
411 -H Transfer-Encoding:chunked --data-binary @$here/pattern http://$TAP_STATION/sink
431 -H X-Long:$long http://$TAP_STATION/
414 http://$TAP_STATION/$long
CASES
    # A client that waits for "100 Continue" before its body gets it.
    answer=$(tap_in curl -sS -m 10 --expect100-timeout 30 -H 'Expect: 100-continue' --data-binary "@$here/pattern" \
        "http://$TAP_STATION/sink")
    if [ "$answer" = "length 1000000 crc32 $(tap_crc32 "$here/pattern")" ]; then ok "POST with Expect: 100-continue: $answer"
    else bad "POST with Expect: 100-continue: \"$answer\""; fi
    # Four connections held open: a fifth is refused; once they close, the
    # server answers again.
    out=$(tap_in bash -c "exec 3<>/dev/tcp/$TAP_STATION/80 4<>/dev/tcp/$TAP_STATION/80 5<>/dev/tcp/$TAP_STATION/80 \
        6<>/dev/tcp/$TAP_STATION/80 && curl -sS -m 5 -o /dev/null http://$TAP_STATION/ 2>&1; echo \"curl \$?\"")
    if [ "${out##*curl }" != 0 ]; then ok "a fifth connection at once is refused: ${out//$'\n'/ }"; else bad "a fifth connection was served"; fi
    sleep 0.2
    got=$(tap_in curl -sS -m 10 -o /dev/null -w '%{http_code}' "http://$TAP_STATION/")
    if [ "$got" = 200 ]; then ok "served again once they closed"; else bad "after the held connections closed: $got"; fi
    # The interface is taken while this run has it.
    tap_in "$pcether" run --tap pctap0 "$scenario" >"$here/second.txt" 2>&1
    status=$?
    if [ "$status" = 2 ] && grep -q "^pcether: pctap0: the interface is taken" "$here/second.txt" && [ "$(wc -l <"$here/second.txt")" = 1 ]; then
        ok "a second pcether on the interface: exit 2, $(cat "$here/second.txt")"
    else
        bad "a second pcether on the interface: exit $status, $(cat "$here/second.txt")"
    fi
fi

# The kernel pings the station: every reply.
out=$(tap_in ping -c 20 -i 0.05 -W 1 "$TAP_STATION" 2>&1)
if grep -q '20 packets transmitted, 20 received' <<<"$out"; then ok "ping -c 20: 20 replies"; else bad "ping -c 20: $(grep transmitted <<<"$out")"; fi

# arping resolves the station's address to the card's station address.
out=$(tap_in arping -I pctap0 -c 3 -w 5 "$TAP_STATION" 2>&1)
if grep -qi 'from 02:00:00:00:00:01 (192.0.2.2)' <<<"$out"; then ok "arping: $TAP_STATION is at 02:00:00:00:00:01"; else bad "arping: $out"; fi

# The page twice: the adapter's counters have grown between the two.
received() { tap_in curl -sS -m 10 "http://$TAP_STATION/" | sed -n 's/.*id="frames-received">\([0-9]*\)<.*/\1/p'; }
first=$(received)
second=$(received)
if [ -n "$first" ] && [ -n "$second" ] && [ "$second" -gt "$first" ]; then ok "GET / twice: frames received $first, then $second"
else bad "GET / twice: frames received \"$first\", then \"$second\""; fi

transfers "after"

# The station's own pings went out two seconds in; let them finish.
while awk -v t="$(since)" 'BEGIN { exit !(t < 3.5) }'; do sleep 0.2; done
status=0
tap_stop || status=$?
report=$here/report.txt
if [ "$status" -eq 0 ]; then ok "pcether halted cleanly on SIGTERM and passed"; else bad "pcether exited $status"; fi
for want in "(stopped by SIGTERM)" "expect: held: Pcether1 gets at least 5 ping replies" \
    "packets: all" "memory: nothing left allocated" "0 with the queue full, 0 longer than 1514 bytes" "result: passed"; do
    grep -qF "$want" "$report" || bad "the report lacks \"$want\""
done
# The upload's body came up through receive indications, the rest of each
# segment beyond the lookahead through TransferData.
transfers=$(sed -n 's/^  driver: .* receive indications, \([0-9]*\) TransferData calls.*/\1/p' "$report")
if [ -n "$transfers" ] && [ "$transfers" -ge 680 ]; then ok "$transfers TransferData calls"; else bad "TransferData calls: \"$transfers\", not 680 or more"; fi
if [ "$mode" = noisy ]; then
    grep -qF "expect: held: at least 1 receive overflows recovered" "$report" || bad "no overflow recovered in the report"
fi
grep -E '^(paced|bridge|  dropped|  http)' "$report"
[ "$failed" -eq 0 ] && echo "TAP test ($mode) passed"
exit $failed
