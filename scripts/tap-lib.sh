# Shared by scripts/tap-demo and the TAP test (sourced, not run): a network
# namespace of its own with a TAP interface, pcether bridged to it, and the
# clean-up that removes them whatever happens.
#
# After tap_up NS IFACE: the namespace NS holds IFACE at $TAP_HOST/24, up,
# IPv6 off (so the kernel keeps the wire quiet). tap_run PCETHER ARGS... starts
# `pcether run --tap IFACE ARGS...` inside it in the background (its report in
# $TAP_DIR/report.txt, its pid in $TAP_PID); tap_wait_station waits until the
# station answers a ping. tap_down stops pcether and removes the namespace.

TAP_HOST=192.0.2.1      # the kernel's side
TAP_STATION=192.0.2.2   # the stack above the card (scenarios/tap/*.toml)
TAP_PID=
TAP_NS=
TAP_DIR=

tap_in() { ip netns exec "$TAP_NS" "$@"; }

tap_up() {  # NS IFACE
    TAP_NS=$1
    TAP_IF=$2
    TAP_DIR=$(mktemp -d)
    ip netns add "$TAP_NS" || return 1
    tap_in ip link set lo up
    tap_in ip tuntap add dev "$TAP_IF" mode tap || return 1
    tap_in sysctl -qw "net.ipv6.conf.$TAP_IF.disable_ipv6=1" || true
    tap_in ip addr add "$TAP_HOST/24" dev "$TAP_IF"
    tap_in ip link set "$TAP_IF" up
}

tap_run() {  # PCETHER ARGS...
    local pcether=$1
    shift
    # Not through tap_in: $! must be pcether itself, for the signal.
    ip netns exec "$TAP_NS" "$pcether" run --no-progress --tap "$TAP_IF" "$@" >"$TAP_DIR/report.txt" 2>"$TAP_DIR/stderr.txt" &
    TAP_PID=$!
}

tap_wait_station() {  # seconds
    local deadline=$((SECONDS + ${1:-10}))
    while [ $SECONDS -lt $deadline ]; do
        if tap_in ping -c 1 -W 0.3 "$TAP_STATION" >/dev/null 2>&1; then return 0; fi
        kill -0 "$TAP_PID" 2>/dev/null || return 1
    done
    return 1
}

# Ends pcether with SIGTERM (a clean halt and its report); its exit status.
tap_stop() {
    local status=0
    if [ -n "$TAP_PID" ]; then
        kill -TERM "$TAP_PID" 2>/dev/null || true
        wait "$TAP_PID" || status=$?
        TAP_PID=
    fi
    return $status
}

tap_down() {
    if [ -n "$TAP_PID" ]; then
        kill -TERM "$TAP_PID" 2>/dev/null || true
        wait "$TAP_PID" 2>/dev/null || true
        TAP_PID=
    fi
    [ -n "$TAP_NS" ] && ip netns del "$TAP_NS" 2>/dev/null
    [ -n "$TAP_DIR" ] && rm -rf "$TAP_DIR"
    TAP_NS=
    TAP_DIR=
}

# CRC-32 of a file, as the station's /sink answers it (gzip keeps it in its trailer).
tap_crc32() { gzip -c "$1" | tail -c 8 | od -An -tx4 -N4 | tr -d ' \n'; }

# The N bytes /bytes/N answers: byte i is i mod 251.
tap_pattern() { perl -e 'my $n = shift; my $s = pack("C*", map { $_ % 251 } 0 .. 250); my $b = $s x int($n / 251 + 1); print substr($b, 0, $n);' "$1"; }
