#!/usr/bin/env bash
# The default scenario's capture as tshark reads it: the peer's ARP request
# for the card's address and the card's answer, each echo request with its
# reply, and every IPv4, ICMP and UDP checksum good.
# Usage: capture_tshark.sh PCETHER. Exit 77 (skipped) without tshark.
set -euo pipefail
pcether=$1
if ! command -v tshark >/dev/null; then
    echo "SKIPPED: tshark is not installed (scripts/setup installs it); the capture was not checked"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$pcether" run --pcap "$dir/c.pcap" >"$dir/report.txt"

count() { tshark -2 -r "$dir/c.pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y "$1" 2>/dev/null | wc -l; }
failed=0
expect() {  # what, filter, comparison, number
    local n
    n=$(count "$2")
    if ! [ "$n" "$3" "$4" ]; then
        echo "FAILED: $1: $n frames match '$2', expected $3 $4"
        failed=1
    else
        echo "ok: $1 ($n)"
    fi
}

expect "ARP request for the card's address" \
    'arp.opcode == 1 && arp.src.proto_ipv4 == 10.0.0.2 && arp.dst.proto_ipv4 == 10.0.0.1' -ge 1
expect "the card's ARP reply" \
    'arp.opcode == 2 && arp.src.proto_ipv4 == 10.0.0.1 && arp.src.hw_mac == 02:00:00:00:00:01 && arp.dst.proto_ipv4 == 10.0.0.2' -ge 1
expect "echo requests" 'icmp.type == 8 && ip.dst == 10.0.0.1' -eq 6
expect "echo requests without a reply" 'icmp.type == 8 && !icmp.resp_in' -eq 0
expect "echo replies from the card's stack" 'icmp.type == 0 && ip.src == 10.0.0.1 && icmp.resp_to' -eq 6
# The scenario's four pings go 5 ms apart, as the peer's lwIP sent them.
gaps=$(tshark -2 -r "$dir/c.pcap" -Y 'icmp.type == 8' -T fields -e frame.time_delta_displayed 2>/dev/null | sed -n 2,4p | tr '\n' ' ')
if [ "$gaps" != "0.005000000 0.005000000 0.005000000 " ]; then
    echo "FAILED: the first four echo requests are not 5 ms apart: $gaps"
    failed=1
else
    echo "ok: echo requests 5 ms apart"
fi
ip=$(count 'ip')
udp=$(count 'udp')
icmp=$(count 'icmp')
expect "IPv4 datagrams in all" 'ip' -gt 70
expect "IPv4 header checksums good" 'ip.checksum.status == 1' -eq "$ip"
expect "UDP checksums good" 'udp.checksum.status == 1' -eq "$udp"
expect "ICMP checksums good" 'icmp.checksum.status == 1' -eq "$icmp"
expect "malformed frames" '_ws.malformed || _ws.expert.severity == error' -eq 0
if [ "$failed" -ne 0 ]; then
    cat "$dir/report.txt"
    exit 1
fi
echo "capture checked: $ip IPv4 datagrams, $udp UDP, $icmp ICMP"
