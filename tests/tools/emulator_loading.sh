#!/usr/bin/env bash
# pcether loads the i386 emulator only for a run that uses the guest image:
# a run of the host build does not pay for loading and relocating it.
# Usage: emulator_loading.sh PCETHER IMAGE SCENARIO (the image's half is skipped until it is built)
set -euo pipefail
pcether=$1
image=$2
scenario=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
LD_DEBUG=files "$pcether" run --no-progress -d 10 "$scenario" >/dev/null 2>"$dir/host" || { echo "FAILED: the host run failed"; failed=1; }
if grep -q 'file=libunicorn' "$dir/host"; then
    echo "FAILED: a run without the image loaded the emulator:"
    grep 'file=libunicorn' "$dir/host" | head -3
    failed=1
else
    echo "ok: a run without the image does not load the emulator"
fi
if [ -f "$image" ]; then
    LD_DEBUG=files "$pcether" run --no-progress -d 10 "$scenario" --driver "$image" >/dev/null 2>"$dir/guest" ||
        { echo "FAILED: the run with the image failed"; failed=1; }
    if grep -q 'file=libunicorn.*dynamically loaded by' "$dir/guest"; then
        echo "ok: a run with the image loads the emulator when it starts the image"
    else
        echo "FAILED: a run with the image did not load the emulator at run time"
        failed=1
    fi
else
    echo "skipped: no image at $image (the nt preset builds it)"
fi
exit "$failed"
