// Receiving on a saturated segment: a peer sends back to back to the card,
// the driver indicates every frame and the protocol takes the rest of it
// through TransferData. Reports frames received per second of wall time,
// and, from the port-access trace, the driver's bus time per frame against
// the frame's time on the wire (the card keeps up while bus time < wire time).
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "sim/card/card.h"
#include "sim/net/peer_station.h"
#include "sim/net/segment.h"
#include "sim/ndis/wrapper.h"
#include "sim/protocols/recording_protocol.h"

namespace {

using namespace pcether::sim;

constexpr MacAddress kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

struct SaturatedSegment {
    explicit SaturatedSegment(std::size_t length) : card(machine, d), wrapper(machine), bind(wrapper) {
        wrapper.loadDriver(DriverEntry);
        AdapterConfig config;
        config.name = "Pcether1";
        config.setDword("IoBaseAddress", d.ioBase).setDword("InterruptNumber", static_cast<std::uint32_t>(d.irq));
        block = &wrapper.addAdapter(config);
        ok = wrapper.initializeAdapter(*block) == NDIS_STATUS_SUCCESS;
        card.plug(card.chip().activeConnector(), &segment);
        ProtocolBinding& b = wrapper.bindProtocol(*block, protocol, "receiver");
        b.packetFilter = NDIS_PACKET_TYPE_DIRECTED;
        block->filterAddress = d.stationAddress;
        const FrameBytes frame = peer.frameTo(d.stationAddress, length);
        peer.flood(machine.now(), 1u << 30, PeerStation::kBackToBack, [frame](std::size_t) { return frame; });
    }
    ~SaturatedSegment() {
        if (ok) wrapper.haltAdapter(*block);
    }
    // Runs `d` of virtual time; frames indicated meanwhile.
    std::size_t run(Nanoseconds duration) {
        protocol.frames.clear();
        card.controller().clearFrameRecord();
        wrapper.run(duration);
        return protocol.frames.size();
    }
    const Adapter& adapter() const { return *static_cast<const Adapter*>(block->context); }

    Machine machine{1};
    CardDescription d;
    Card card;
    Wrapper wrapper;
    Wrapper::Binding bind;
    Segment segment{machine};
    PeerStation peer{segment, kPeer};
    RecordingProtocol protocol{RecordingProtocol::Transfer::Rest};
    MiniportBlock* block = nullptr;
    bool ok = false;
};

void ReceiveOnASaturatedSegment(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    SaturatedSegment s(length);
    if (!s.ok) {
        state.SkipWithError("the card did not come up");
        return;
    }
    s.run(milliseconds(5));  // settle into the flood

    // Bus time per frame, from the trace of one stretch of the flood.
    s.machine.trace().clear();
    s.machine.trace().enable(true);
    const ULONG missedBefore = s.adapter().MissedPackets;
    const std::size_t traced = s.run(milliseconds(20));
    s.machine.trace().enable(false);
    Nanoseconds bus = 0;
    const std::uint16_t base = s.d.ioBase;
    for (const TraceRecord& r : s.machine.trace().records()) {
        bool access = r.kind == TraceKind::Read || r.kind == TraceKind::Write;
        if (!access || r.port < base || r.port >= base + Card::kPortCount) continue;
        bus += r.width == 2 ? s.machine.timing().wordAccess : s.machine.timing().byteAccess;
    }
    s.machine.trace().clear();
    const double wireMicros = (8.0 + static_cast<double>(length) + 4.0) * 0.8 + 9.6;
    const double busMicros = traced ? static_cast<double>(bus) / 1000.0 / static_cast<double>(traced) : 0.0;

    std::size_t frames = 0;
    for (auto _ : state) frames += s.run(milliseconds(10));
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["frames_per_wall_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["bus_us_per_frame"] = busMicros;
    state.counters["wire_us_per_frame"] = wireMicros;
    state.counters["keeps_up"] = busMicros < wireMicros ? 1 : 0;
    state.counters["missed_while_traced"] = static_cast<double>(s.adapter().MissedPackets - missedBefore);
}
BENCHMARK(ReceiveOnASaturatedSegment)->Arg(60)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace
