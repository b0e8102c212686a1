// Sending through the driver on the simulated PC: minimum-size frames (60
// bytes handed down, 64 on the wire with the FCS) and full-size ones (1514,
// 1518 on the wire). Each iteration is one more frame on the cable, with
// the send path kept busy. Reported per frame: wall time (the benchmark's
// own figure), bus time from the port trace, and frames per second of
// virtual time against the 10 Mbit/s segment's limit.
#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include "driver/handlers.h"
#include "sim/card/card.h"
#include "sim/ndis/packets.h"
#include "sim/ndis/wrapper.h"
#include "sim/net/segment.h"

namespace {

using namespace pcether::sim;

class Sender : public Protocol {
public:
    void sendComplete(ProtocolBinding&, PNDIS_PACKET packet, NDIS_STATUS) override { free.push_back(packet); }
    std::deque<PNDIS_PACKET> free;  // packets back from the driver, ready to be sent again
};

struct Rig {
    Machine machine{1};
    CardDescription description;
    Card card{machine, description};
    Segment segment{machine};
    Wrapper wrapper{machine};
    Wrapper::Binding bind{wrapper};
    Sender sender;
    MiniportBlock* block = nullptr;
    ProtocolBinding* binding = nullptr;
    std::size_t framesOnWire = 0;

    bool start() {
        card.plug(Connector::A, &segment);
        card.plug(Connector::B, &segment);
        if (wrapper.loadDriver(DriverEntry) != NDIS_STATUS_SUCCESS) return false;
        AdapterConfig config;
        config.name = "Pcether1";
        config.setDword("IoBaseAddress", description.ioBase)
            .setDword("InterruptNumber", static_cast<std::uint32_t>(description.irq));
        block = &wrapper.addAdapter(config);
        if (wrapper.initializeAdapter(*block) != NDIS_STATUS_SUCCESS) return false;
        binding = &wrapper.bindProtocol(*block, sender, "Sender");
        card.onTransmit = [this](const std::vector<std::uint8_t>&) { ++framesOnWire; };
        return true;
    }
    ~Rig() {
        card.onTransmit = nullptr;
        if (block && block->state == MiniportBlock::State::Running) wrapper.haltAdapter(*block);
    }
};

Nanoseconds BusTime(const Machine& machine, const std::vector<TraceRecord>& records) {
    Nanoseconds total = 0;
    for (const TraceRecord& r : records) {
        if (r.kind == TraceKind::Read || r.kind == TraceKind::Write)
            total += r.width == 2 ? machine.timing().wordAccess : machine.timing().byteAccess;
    }
    return total;
}

void SendFrames(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    Rig rig;
    if (!rig.start()) {
        state.SkipWithError("the card did not come up");
        return;
    }
    std::vector<std::uint8_t> frame(length, 0x5A);
    frame[0] = 0x02;  // to a station that is not there
    std::vector<NdisPacket> pool;
    for (int i = 0; i < 8; ++i) pool.push_back(NdisPacket::split(frame, {14}));
    for (const NdisPacket& p : pool) rig.sender.free.push_back(p.ndis());

    rig.machine.trace().enable(true);
    rig.machine.trace().clear();
    Nanoseconds startTime = rig.machine.now();
    std::size_t startFrames = rig.framesOnWire;
    Nanoseconds bus = 0;
    for (auto _ : state) {
        std::size_t target = rig.framesOnWire + 1;
        while (rig.framesOnWire < target) {
            while (!rig.sender.free.empty()) {
                PNDIS_PACKET p = rig.sender.free.front();
                rig.sender.free.pop_front();
                rig.wrapper.send(*rig.binding, p);
            }
            rig.wrapper.run(microseconds(10));
        }
        state.PauseTiming();
        bus += BusTime(rig.machine, rig.machine.trace().records());
        rig.machine.trace().clear();
        state.ResumeTiming();
    }
    rig.machine.trace().enable(false);

    double frames = static_cast<double>(rig.framesOnWire - startFrames);
    double virtualSeconds = static_cast<double>(rig.machine.now() - startTime) / 1e9;
    std::size_t onWire = (length < 60 ? 60 : length) + 4;
    double limit = 1e9 / static_cast<double>((8 + onWire) * 800 + 9600);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["bus_us_per_frame"] = frames > 0 ? static_cast<double>(bus) / 1e3 / frames : 0;
    state.counters["frames_per_s"] = virtualSeconds > 0 ? frames / virtualSeconds : 0;
    state.counters["segment_limit_per_s"] = limit;
    state.counters["of_limit"] = virtualSeconds > 0 ? frames / virtualSeconds / limit : 0;
}
BENCHMARK(SendFrames)->Arg(60)->Arg(1514)->Unit(benchmark::kMicrosecond);

}  // namespace
