// Instructions the simulated PC spends per port access and per frame, for
// callgrind, which counts them the same on every run:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*collected*'
//            --callgrind-out-file=DIR/cg pcether_icount [NAME...]
// Each stretch below is collected alone and dumped under its name; the
// program prints what each stretch did, one line each:
//   NAME COUNT UNIT [accesses per frame: BYTE_READS BYTE_WRITES WORDS STALLS]
// so that a dump's instructions divide into instructions per access or per
// frame. Without callgrind it only prints the counts.
//
// The accesses are made as the driver makes them, through the HAL, on a card
// the driver has brought up and left idle (the wrapper's port check on), in
// loops of their own: a byte read of ISR, byte writes of IMR and of CR (the
// register that starts and ends remote DMA), and word reads of the data port
// inside a remote read. The frames are the floods of the benchmarks, tracing
// off; the accesses per frame come from the same stretch run again traced.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include "bench/flood.h"
#include "driver/platform/ndis.h"

namespace {

using namespace pcether;
using pcether::bench::Flood;
using pcether::bench::FloodOptions;

// The stretches named on the command line, or all of them.
std::vector<std::string> wanted;
bool runs(const std::string& name) { return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end(); }

// What callgrind collects: run with --toggle-collect='*collected*', so that
// its counts are attributed to the functions that made them.
[[gnu::noinline]] void collected(void (*run)(void*), void* context) { run(context); }

template <typename F>
void collect(const std::string& name, F&& f) {
    CALLGRIND_ZERO_STATS;
    collected([](void* c) { (*static_cast<F*>(c))(); }, &f);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
}

constexpr unsigned kAccesses = 20000;

void accesses() {
    FloodOptions o;
    o.receive = false;
    Flood f(o);
    if (!f.ok) {
        std::fprintf(stderr, "pcether_icount: the card did not come up\n");
        std::exit(1);
    }
    const std::uint16_t base = f.d.ioBase;
    auto port8 = [](unsigned p) { return PortAddress(p); };
    PUCHAR isr = port8(base + 0x07u);
    PUCHAR imr = port8(base + 0x0Fu);
    PUCHAR cr = port8(base + 0x00u);
    const UCHAR imrValue = f.card.controller().registers().imr;
    const UCHAR crValue = f.card.controller().registers().cr;

    // Each loop runs on its own copy of the access, whose port and value
    // then stay in registers as the driver's would: the loop adds its
    // counter and branch, not loads of what it captured.
    auto loop = [](const char* name, auto access) {
        if (!runs(name)) return;
        collect(name, [access] {
            auto own = access;
            for (unsigned i = 0; i < kAccesses; ++i) own();
        });
        std::printf("%s %u accesses\n", name, kAccesses);
    };
    loop("read-isr", [isr] { (void)READ_PORT_UCHAR(isr); });
    loop("write-imr", [imr, imrValue] { WRITE_PORT_UCHAR(imr, imrValue); });
    loop("write-cr", [cr, crValue] { WRITE_PORT_UCHAR(cr, crValue); });

    // A remote read of more bytes than the loop takes, so that it never
    // ends (its end would raise RDC); aborted afterwards.
    WRITE_PORT_UCHAR(port8(base + 0x0Au), 0xFE);
    WRITE_PORT_UCHAR(port8(base + 0x0Bu), 0xFF);
    WRITE_PORT_UCHAR(port8(base + 0x08u), 0x00);
    WRITE_PORT_UCHAR(port8(base + 0x09u), 0x40);
    WRITE_PORT_UCHAR(cr, 0x0A);
    auto* data = reinterpret_cast<PUSHORT>(PortAddress(base + 0x10u));
    loop("read-word", [data] { (void)READ_PORT_USHORT(data); });
    WRITE_PORT_UCHAR(cr, crValue);
}

struct Counts {
    std::size_t frames = 0;
    std::size_t byteReads = 0, byteWrites = 0, words = 0, stalls = 0;
};

// The flood of `bytes`-byte frames, one way or both, over `window` after a
// settling 5 ms; traced, the accesses are counted instead of collected.
Counts flood(const std::string& name, std::size_t bytes, bool receive, bool send, sim::Nanoseconds window,
             bool traced) {
    FloodOptions o;
    o.frameBytes = bytes;
    o.receive = receive;
    o.send = send;
    Flood f(o);
    if (!f.ok) {
        std::fprintf(stderr, "pcether_icount: the card did not come up\n");
        std::exit(1);
    }
    f.start(std::size_t{1} << 40);
    bench::runInSlices(f.wrapper, f.card, *f.block, sim::milliseconds(5), [] {});
    Counts c;
    const std::size_t frames0 = f.protocol.received + f.protocol.sendCompletions;
    if (traced) {
        f.machine.trace().enable(true);
        f.machine.trace().clear();
        bench::runInSlices(f.wrapper, f.card, *f.block, window, [&] {
            for (const sim::TraceRecord& r : f.machine.trace().records()) {
                const bool access = r.kind == sim::TraceKind::Read || r.kind == sim::TraceKind::Write;
                if (access && r.width == 2) ++c.words;
                else if (r.kind == sim::TraceKind::Read) ++c.byteReads;
                else if (r.kind == sim::TraceKind::Write) ++c.byteWrites;
                else if (r.kind == sim::TraceKind::Stall) ++c.stalls;
            }
            f.machine.trace().clear();
        });
    } else {
        collect(name, [&] { bench::runInSlices(f.wrapper, f.card, *f.block, window, [] {}); });
    }
    c.frames = f.protocol.received + f.protocol.sendCompletions - frames0;
    return c;
}

void frames(const std::string& name, std::size_t bytes, bool receive, bool send, sim::Nanoseconds window) {
    if (!runs(name)) return;
    const Counts run = flood(name, bytes, receive, send, window, false);
    const Counts traced = flood(name, bytes, receive, send, window, true);
    if (traced.frames != run.frames) {
        std::fprintf(stderr, "pcether_icount: %s: %zu frames traced against %zu untraced\n", name.c_str(),
                     traced.frames, run.frames);
        std::exit(1);
    }
    const double n = run.frames ? static_cast<double>(run.frames) : 1.0;
    std::printf("%s %zu frames accesses per frame: %.2f %.2f %.2f %.2f\n", name.c_str(), run.frames,
                static_cast<double>(traced.byteReads) / n, static_cast<double>(traced.byteWrites) / n,
                static_cast<double>(traced.words) / n, static_cast<double>(traced.stalls) / n);
}

}  // namespace

int main(int argc, char** argv) {
    wanted.assign(argv + 1, argv + argc);
    accesses();
    for (std::size_t bytes : {64, 1518}) {
        const sim::Nanoseconds window = sim::milliseconds(bytes == 64 ? 40 : 200);
        frames("rx-" + std::to_string(bytes), bytes, true, false, window);
        frames("tx-" + std::to_string(bytes), bytes, false, true, window);
        // Both ways, the stations take the wire in turns of some hundred
        // milliseconds: a window of seconds holds turns of each.
        frames("both-" + std::to_string(bytes), bytes, true, true, sim::milliseconds(2000));
    }
}
