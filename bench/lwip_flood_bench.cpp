// The flood with lwIP at both ends: an lwIP station bound above the driver
// and an lwIP peer on the segment. Receiving, the peer's lwIP sends UDP
// broadcasts to a port nobody opened, back to back; sending, the station's
// lwIP does, with a few datagrams kept in the driver. Each frame goes through
// lwIP's output on one side and its input (demultiplexed, dropped) on the
// other. No CPU time is charged to the virtual clock for the stacks; what the
// wall clock shows against the plain flood is lwIP's share.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/flood.h"
#include "driver/handlers.h"
#include "sim/protocols/lwip_peer.h"
#include "sim/protocols/wrapper_link.h"

namespace {

using namespace pcether;

constexpr sim::Ipv4Address kStationIp{10, 3, 0, 1};
constexpr sim::Ipv4Address kPeerIp{10, 3, 0, 2};
constexpr sim::Ipv4Address kBroadcast{255, 255, 255, 255};
constexpr std::uint16_t kPort = 9;        // nobody listens
constexpr std::size_t kUdpOverhead = 14 + 20 + 8 + 4;  // MAC, IP, UDP headers and the FCS
constexpr std::size_t kSendDepth = 4;     // datagrams the station keeps in the driver

struct LwipFlood {
    LwipFlood(std::size_t frameBytes, bool receive)
        : bytes(frameBytes), receiving(receive), payload(frameBytes - kUdpOverhead, 0x5A), card(machine, d),
          wrapper(machine), bind(wrapper) {
        block = bench::bringUp(wrapper, card, segment);
        ok = block != nullptr;
        if (!ok) return;
        block->keepRecords = false;
        sim::StationConfig sc;
        sc.name = "tcpip";
        sc.ip.address = kStationIp;
        station = std::make_unique<sim::AdapterStation>(wrapper, *block, sc);
        sim::PeerConfig pc;
        pc.name = "peer";
        pc.ip.address = kPeerIp;
        peer = std::make_unique<sim::LwipPeer>(segment, pc);
        peer->adapter().keepOutcomes = false;
        wrapper.run(sim::milliseconds(5));
    }
    ~LwipFlood() {
        pumping = false;
        if (ok) wrapper.haltAdapter(*block);
        station.reset();
        peer.reset();
    }

    // Keeps the sending side's queue full: ticks at the frame's wire time.
    void start() {
        const sim::LinkResults& r = station->station().linkResults();
        handedDown = r.sendsCompleted + r.sendsFailed;  // the station's own ARP announcement
        pumping = true;
        tick();
    }
    void tick() {
        if (!pumping) return;
        if (receiving) {
            while (peer->adapter().pending() < 2) peer->sendUdp(kBroadcast, kPort, payload, kPort);
        } else {
            const sim::LinkResults& r = station->station().linkResults();
            while (handedDown - (r.sendsCompleted + r.sendsFailed) < kSendDepth) {
                ++handedDown;
                station->station().sendUdp(kBroadcast, kPort, payload, kPort);
            }
        }
        machine.events().schedule(machine.now() + bench::wireTime(bytes), [this] { tick(); });
    }
    std::uint64_t framesThrough() const {
        return receiving ? station->station().linkResults().indications : station->station().linkResults().sendsCompleted;
    }

    std::size_t bytes;
    bool receiving;
    std::vector<std::uint8_t> payload;
    sim::Machine machine{1};
    sim::CardDescription d;
    sim::Card card;
    sim::Wrapper wrapper;
    sim::Wrapper::Binding bind;
    sim::Segment segment{machine};
    sim::MiniportBlock* block = nullptr;
    std::unique_ptr<sim::AdapterStation> station;
    std::unique_ptr<sim::LwipPeer> peer;
    std::uint64_t handedDown = 0;
    bool pumping = false;
    bool ok = false;
};

// Arguments: direction (0 receive, 1 send), frame bytes with FCS.
void LwipFlood_(benchmark::State& state) {
    const bool receive = state.range(0) == 0;
    const auto bytes = static_cast<std::size_t>(state.range(1));
    LwipFlood f(bytes, receive);
    if (!f.ok) {
        state.SkipWithError("the card did not come up");
        return;
    }
    f.start();
    bench::runInSlices(f.wrapper, f.card, *f.block, sim::milliseconds(5), [] {});  // settle into the flood

    std::uint64_t frames = 0;
    std::size_t missed = 0;
    sim::Nanoseconds virtualTime = 0;
    for (auto _ : state) {
        const std::uint64_t before = f.framesThrough();
        const sim::Nanoseconds start = f.machine.now();
        missed += bench::runInSlices(f.wrapper, f.card, *f.block, sim::milliseconds(10), [] {});
        frames += f.framesThrough() - before;
        virtualTime += f.machine.now() - start;
    }
    if (f.wrapper.verifierFaults().size()) state.SkipWithError("the wrapper found faults");
    if (frames == 0) state.SkipWithError("no frame went through");
    const double capacity = static_cast<double>(virtualTime) / static_cast<double>(bench::wireTime(bytes));
    state.SetLabel(receive ? "lwip receive" : "lwip send");
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["frame_bytes"] = static_cast<double>(bytes);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["timed_ms"] = static_cast<double>(virtualTime) / 1e6;
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["wire_rate_pct"] = capacity > 0 ? 100.0 * static_cast<double>(frames) / capacity : 0.0;
    state.counters["wall_us_per_frame"] = benchmark::Counter(static_cast<double>(frames) / 1e6,
                                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(virtualTime) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(LwipFlood_)
    ->Name("LwipFlood")
    ->ArgNames({"dir", "bytes"})
    ->ArgsProduct({{0, 1}, {64, 1518}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
