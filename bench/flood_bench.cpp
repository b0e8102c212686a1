// The driver on a saturated segment, receiving, sending, and both ways at
// once, at 64 to 1518 bytes a frame (FCS included):
//  - from a traced stretch of the flood, the driver's bus time per frame
//    (every port access at its configured cost, and every stall) against
//    the frame's time on the wire, and the frames the card missed;
//    both ways, the stretch is long: two stations that always have a frame
//    ready take the wire in turns of some hundred milliseconds (the one
//    that wins a collision starts its next frame with a fresh backoff), so
//    a short stretch would carry traffic one way only;
//  - with tracing off (or on, with the third argument), how fast the whole
//    simulated PC runs: wall time per frame and virtual time per wall time
//    (the real-time factor).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "bench/flood.h"

namespace {

using namespace pcether;
using pcether::bench::Flood;
using pcether::bench::FloodOptions;

enum Direction { Receive = 0, Send = 1, Both = 2 };
constexpr const char* kDirectionName[] = {"receive", "send", "both"};

struct Window {
    sim::Nanoseconds virtualTime = 0;
    sim::Nanoseconds bus = 0;
    std::size_t received = 0;
    std::size_t sent = 0;
    std::size_t missed = 0;
};

// Runs `duration` of the flood; when traced, sums the bus time of each
// slice's trace and drops it, so the trace never grows large.
Window runWindow(Flood& f, sim::Nanoseconds duration, bool measureBus) {
    Window w;
    const std::size_t received0 = f.protocol.received;
    const std::size_t sent0 = f.protocol.sendCompletions;
    const sim::Nanoseconds start = f.machine.now();
    const sim::BusTiming& timing = f.machine.timing();
    f.machine.trace().clear();
    w.missed = bench::runInSlices(f.wrapper, f.card, *f.block, duration, [&] {
        if (measureBus) {
            for (const sim::TraceRecord& r : f.machine.trace().records()) {
                if (r.kind == sim::TraceKind::Stall) w.bus += sim::microseconds(r.micros);
                if (r.kind == sim::TraceKind::Read || r.kind == sim::TraceKind::Write)
                    w.bus += r.width == 2 ? timing.wordAccess : timing.byteAccess;
            }
        }
        f.machine.trace().clear();
    });
    w.virtualTime = f.machine.now() - start;
    w.received = f.protocol.received - received0;
    w.sent = f.protocol.sendCompletions - sent0;
    return w;
}

// Arguments: direction, frame bytes with FCS, trace on while timed.
void Flood_(benchmark::State& state) {
    const auto direction = static_cast<Direction>(state.range(0));
    const auto bytes = static_cast<std::size_t>(state.range(1));
    const bool traced = state.range(2) != 0;
    FloodOptions o;
    o.frameBytes = bytes;
    o.receive = direction != Send;
    o.send = direction != Receive;
    Flood f(o);
    if (!f.ok) {
        state.SkipWithError("the card did not come up");
        return;
    }
    f.start(std::size_t{1} << 40);
    runWindow(f, sim::milliseconds(5), false);  // settle into the flood

    f.machine.trace().enable(true);
    const sim::Nanoseconds window = sim::milliseconds(direction == Both ? 2000 : 50);
    const Window m = runWindow(f, window, true);
    f.machine.trace().enable(traced);
    // A row measures the directions it names, or nothing.
    if ((direction != Send && m.received == 0) || (direction != Receive && m.sent == 0)) {
        state.SkipWithError("a direction of the flood carried no frame in the measured window");
        return;
    }

    const std::size_t frames = m.received + m.sent;
    const double busUs = frames ? static_cast<double>(m.bus) / 1000.0 / static_cast<double>(frames) : 0.0;
    const double wireUs = static_cast<double>(bench::wireTime(bytes)) / 1000.0;
    // The segment's capacity in frames over the window: what 100 % of wire
    // rate would have carried.
    const double capacity = static_cast<double>(m.virtualTime) / static_cast<double>(bench::wireTime(bytes));

    std::size_t timedReceived = 0;
    std::size_t timedSent = 0;
    sim::Nanoseconds timedVirtual = 0;
    for (auto _ : state) {
        Window w = runWindow(f, sim::milliseconds(10), false);
        timedReceived += w.received;
        timedSent += w.sent;
        timedVirtual += w.virtualTime;
    }
    const std::size_t timedFrames = timedReceived + timedSent;
    state.SetLabel(kDirectionName[direction]);
    state.SetItemsProcessed(static_cast<std::int64_t>(timedFrames));
    state.counters["frame_bytes"] = static_cast<double>(bytes);
    state.counters["wire_us"] = wireUs;
    state.counters["bus_us_per_frame"] = busUs;
    state.counters["bus_share"] = static_cast<double>(m.bus) / static_cast<double>(m.virtualTime);
    state.counters["frames_rx"] = static_cast<double>(m.received);
    state.counters["frames_tx"] = static_cast<double>(m.sent);
    state.counters["window_ms"] = static_cast<double>(m.virtualTime) / 1e6;
    state.counters["timed_rx"] = static_cast<double>(timedReceived);
    state.counters["timed_tx"] = static_cast<double>(timedSent);
    state.counters["timed_ms"] = static_cast<double>(timedVirtual) / 1e6;
    state.counters["wire_rate_pct"] = 100.0 * static_cast<double>(frames) / capacity;
    state.counters["missed"] = static_cast<double>(m.missed);
    state.counters["wall_us_per_frame"] = benchmark::Counter(static_cast<double>(timedFrames) / 1e6,
                                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(timedVirtual) / 1e9, benchmark::Counter::kIsRate);
}

void FloodArgs(benchmark::internal::Benchmark* b) {
    for (int direction : {Receive, Send, Both}) {
        for (int bytes : {64, 128, 256, 512, 1024, 1518}) b->Args({direction, bytes, 0});
    }
    for (int bytes : {64, 1518}) b->Args({Receive, bytes, 1});
}
BENCHMARK(Flood_)->Name("Flood")->ArgNames({"dir", "bytes", "trace"})->Apply(FloodArgs)->Unit(benchmark::kMillisecond);

// The NT image on the emulated i386 (PCETHER_NT_IMAGE, else
// build/nt/pcether.sys): what the driver's own code costs per frame. Over a
// traced window: the guest instructions the driver ran per frame (its port
// instructions apart, whose time is bus time) and the bus time per frame;
// untimed otherwise, since the emulator's speed says nothing of a period PC's.
// With the third argument the instructions take an i486DX's time at 33 MHz,
// 2 clocks each, in virtual time: the frames missed show where that PC's
// processor no longer keeps up with the wire.
void ImageFlood_(benchmark::State& state) {
    const auto direction = static_cast<Direction>(state.range(0));
    const auto bytes = static_cast<std::size_t>(state.range(1));
    const bool charged = state.range(2) != 0;
    const char* image = std::getenv("PCETHER_NT_IMAGE");
    FloodOptions o;
    o.frameBytes = bytes;
    o.receive = direction != Send;
    o.send = direction != Receive;
    o.driverImage = image ? image : "build/nt/pcether.sys";
    if (charged) {
        o.chargeMegahertz = 33;
        o.chargeClocksPerInstruction = 2;
    }
    if (!std::ifstream(o.driverImage)) {
        state.SkipWithError(("no " + o.driverImage + ": build the nt preset").c_str());
        return;
    }
    Flood f(o);
    if (!f.ok) {
        state.SkipWithError("the card did not come up");
        return;
    }
    f.start(std::size_t{1} << 40);
    runWindow(f, sim::milliseconds(5), false);

    const std::uint64_t instructions0 = f.guest->cpu().instructions();
    const std::uint64_t ports0 = f.guest->cpu().portInstructions();
    f.machine.trace().enable(true);
    // Charged and behind the wire, one deferred call may serve for tens of
    // milliseconds: the window is long enough to hold many.
    const Window m = runWindow(f, sim::milliseconds(charged ? 200 : 20), true);
    f.machine.trace().enable(false);
    const double frames = static_cast<double>(m.received + m.sent);
    const double ports = static_cast<double>(f.guest->cpu().portInstructions() - ports0);
    const double all = static_cast<double>(f.guest->cpu().instructions() - instructions0);

    std::size_t timedFrames = 0;
    for (auto _ : state) {
        Window w = runWindow(f, sim::milliseconds(2), false);
        timedFrames += w.received + w.sent;
    }
    if (!f.guest->fault().empty()) {
        state.SkipWithError(f.guest->fault().c_str());
        return;
    }
    state.SetLabel(kDirectionName[direction]);
    state.counters["frame_bytes"] = static_cast<double>(bytes);
    state.counters["wire_us"] = static_cast<double>(bench::wireTime(bytes)) / 1000.0;
    state.counters["frames"] = frames;
    state.counters["instr_per_frame"] = frames ? (all - ports) / frames : 0.0;
    state.counters["port_instr_per_frame"] = frames ? ports / frames : 0.0;
    state.counters["bus_us_per_frame"] = frames ? static_cast<double>(m.bus) / 1000.0 / frames : 0.0;
    state.counters["missed"] = static_cast<double>(m.missed);
    state.counters["wire_rate_pct"] =
        100.0 * frames * static_cast<double>(bench::wireTime(bytes)) / static_cast<double>(m.virtualTime);
    state.counters["wall_us_per_frame"] = benchmark::Counter(static_cast<double>(timedFrames) / 1e6,
                                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void ImageFloodArgs(benchmark::internal::Benchmark* b) {
    for (int charged : {0, 1}) {
        for (int direction : {Receive, Send}) {
            for (int bytes : {64, 128, 256, 512, 1024, 1518}) b->Args({direction, bytes, charged});
        }
    }
}
BENCHMARK(ImageFlood_)
    ->Name("ImageFlood")
    ->ArgNames({"dir", "bytes", "charged"})
    ->Apply(ImageFloodArgs)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
