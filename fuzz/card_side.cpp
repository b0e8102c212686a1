// The driver against a card whose reports come from the fuzzer's bytes:
// ISR, TSR, NCR, CURR and the tally counters as the driver reads them, and
// the ring headers the receiver stores, through the card's scripted source.
// Everything else is the card model's own: the frames it stores, the
// transmitter, the ring memory.
//
// An input is a list of steps, each three parts:
//   op      bits 0-1  what happens: 0 the card interrupts, 1 a frame
//                     arrives, 2 the protocol sends a packet, 3 time passes
//           bits 2-7  its size: frame or packet length, or time
//   n       the number of script bytes for the step
//   n bytes what the card reports during the step (a frame's first four are
//           its stored header), after which it is quiet (ISR 0)
// After each step the card reports its own state again and any cause it
// holds is served. Between steps and at the end the driver's state must be
// consistent and the wrapper's verifier silent; then the PC is restored.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/running_adapter.h"
#include "sim/ndis/packets.h"
#include "sim/net/ethernet.h"

namespace {

using namespace pcether;

// An ISR read count no interrupt loop over one input reaches unless it
// keeps reading a quiet card.
constexpr std::uint64_t kRunawayIsrReads = 1'000'000;

class QuietProtocol : public sim::Protocol {};

QuietProtocol protocol;
fuzz::RunningAdapter* pc = nullptr;

std::vector<std::uint8_t> arrivingFrame(unsigned size, const sim::MacAddress& station) {
    // Unicast to the card or broadcast, 60 to 1517 bytes before the FCS.
    std::size_t length = 60 + (size >> 1) * 47;
    std::vector<std::uint8_t> f(length);
    for (std::size_t i = 0; i < length; ++i) f[i] = static_cast<std::uint8_t>(i * 7 + size);
    for (std::size_t i = 0; i < 6; ++i) f[i] = (size & 1) ? 0xFF : station[i];
    f[6] = 0x02;  // a locally administered sender
    sim::ethernet::appendFcs(f);
    return f;
}

sim::NdisPacket outgoingPacket(unsigned size) {
    // 14 to 1526 bytes, in one to three buffers.
    std::size_t length = 14 + size * 24;
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i + size);
    bytes[0] = 0x02;
    std::vector<std::size_t> cuts;
    if (size & 1) cuts.push_back(length / 3);
    if (size & 2) cuts.push_back(length / 2);
    return sim::NdisPacket::split(bytes, cuts);
}

void serve() {
    pc->machine().deliverInterrupts();
    pc->wrapper().runDeferred();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pc = new fuzz::RunningAdapter(protocol);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Wrapper::Binding bound(pc->wrapper());
    sim::Card& card = pc->card();
    sim::ScriptedSource& script = card.faults().script;
    script.readLimit = kRunawayIsrReads;
    script.onReadLimit = [] { FUZZ_CHECK(false, "the interrupt loop keeps reading ISR from a quiet card"); };
    std::deque<sim::NdisPacket> packets;  // stay put until the PC is restored

    std::size_t i = 0;
    while (i + 2 <= size) {
        unsigned op = data[i] & 3;
        unsigned arg = data[i] >> 2;
        std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
        script.load(data + i + 2, n);
        i += 2 + n;
        card.controller().updateInterruptLine();
        switch (op) {
        case 0: serve(); break;
        case 1:
            card.receiveFromWire(arrivingFrame(arg, card.description().stationAddress));
            serve();
            break;
        case 2:
            packets.push_back(outgoingPacket(arg));
            pc->wrapper().send(pc->binding(), packets.back().ndis());
            serve();
            break;
        case 3: pc->wrapper().run(sim::microseconds(1 + 20 * arg)); break;
        }
        // The card's own state again; whatever it holds is served.
        script.on = false;
        card.controller().updateInterruptLine();
        serve();
        pc->checkState("after a step");
    }
    pc->wrapper().run(sim::milliseconds(2));
    pc->checkState("at the end");
    pc->restore();
    return 0;
}
