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
// consistent and the wrapper's verifier silent. Then, whatever the script
// made the card report, the card is a sound one again and must work: a few
// frames arriving are received and indicated, a few packets sent go out
// (unless the driver was shown two ISR reads of 0xFF in a row, which is what
// a removed card shows and the driver may take as one). Then the PC is
// restored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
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

// Sits on the card's ports in its place, passes every access through and
// watches the ISR reads: two reads of 0xFF in a row are what a removed card
// shows.
class IsrWatch : public sim::PortDevice {
public:
    IsrWatch(sim::Machine& machine, sim::Card& card)
        : card_(card), isr_(static_cast<std::uint16_t>(card.description().ioBase + NIC_ISR)) {
        machine.bus().release(&card);
        FUZZ_CHECK(machine.bus().claim(card.description().ioBase, sim::Card::kPortCount, this),
                   "the card's ports could not be watched");
    }
    void reset() {
        lastWasFF_ = false;
        removalShown = false;
    }

    std::uint8_t readByte(std::uint16_t port) override {
        const bool isr = port == isr_ && card_.controller().page() == 0;
        std::uint8_t v = card_.readByte(port);
        if (isr) {
            removalShown = removalShown || (lastWasFF_ && v == 0xFF);
            lastWasFF_ = v == 0xFF;
        }
        return v;
    }
    void writeByte(std::uint16_t port, std::uint8_t value) override { card_.writeByte(port, value); }
    std::uint16_t readWord(std::uint16_t port) override { return card_.readWord(port); }
    void writeWord(std::uint16_t port, std::uint16_t value) override { card_.writeWord(port, value); }
    std::size_t readWords(std::uint16_t port, std::uint16_t* out, std::size_t count) override {
        return card_.readWords(port, out, count);
    }
    std::size_t writeWords(std::uint16_t port, const std::uint16_t* in, std::size_t count) override {
        return card_.writeWords(port, in, count);
    }

    bool removalShown = false;

private:
    sim::Card& card_;
    std::uint16_t isr_;
    bool lastWasFF_ = false;
};

QuietProtocol protocol;
fuzz::RunningAdapter* pc = nullptr;
IsrWatch* watch = nullptr;
std::vector<std::vector<std::uint8_t>> wire;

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

// The card, sound again, must receive and send: a receiver left locked or a
// transmitter left waiting for a completion that never comes is a card lost
// until the next reset. The script may have left the driver's ring pointer
// anywhere, so the first two frames may fall to its finding the way back to
// where the card really writes: one to a ring the card holds as full (an
// overflow and its recovery), one to the skip to CURR past the stale pages
// the driver then reads. The ones after them may not.
void checkAlive(std::size_t sentBefore) {
    constexpr int kFrames = 5, kResyncFrames = 2, kPackets = 3;
    sim::Card& card = pc->card();
    const sim::MacAddress& station = card.description().stationAddress;
    for (int k = 0; k < kFrames; ++k) {
        std::vector<std::uint8_t> f(100 + 37 * static_cast<std::size_t>(k));
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 5 + k);
        std::copy(station.begin(), station.end(), f.begin());
        f[6] = 0x02;
        const std::size_t before = pc->block().indications.size();
        sim::ethernet::appendFcs(f);
        card.receiveFromWire(f);
        serve();
        pc->run(sim::microseconds(200));
        const auto& indicated = pc->block().indications;
        bool seen = false;
        for (std::size_t i = before; i < indicated.size(); ++i)
            seen = seen || (indicated[i].packetSize + 14 + 4 == f.size() &&
                            std::equal(indicated[i].header.begin(), indicated[i].header.end(), f.begin()));
        if (k >= kResyncFrames)
            FUZZ_CHECK(seen, "the receiver did not come back: frame " + std::to_string(k) + " not indicated");
    }

    std::deque<sim::NdisPacket> packets;
    std::vector<std::vector<std::uint8_t>> expected;
    wire.clear();
    for (int k = 0; k < kPackets; ++k) {
        std::vector<std::uint8_t> bytes(90 + 11 * static_cast<std::size_t>(k));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i + k);
        bytes[0] = 0x02;
        packets.push_back(sim::NdisPacket::split(bytes, {}));
        sim::ethernet::appendFcs(bytes);
        expected.push_back(std::move(bytes));
        pc->wrapper().send(pc->binding(), packets.back().ndis());
        serve();
    }
    // What the input left queued goes first: each frame 1.3 ms on the wire
    // at most, its copy into card memory under 0.5 ms.
    const Adapter& a = pc->adapter();
    auto idle = [&] { return a.SendQueueHead == nullptr && a.ActiveTxPage == -1 && !card.controller().transmitting(); };
    const sim::Nanoseconds bound = sim::microseconds(1800) * (sentBefore + kPackets) + sim::milliseconds(1);
    const sim::Nanoseconds start = pc->machine().now();
    while (!idle() && pc->machine().now() - start < bound) pc->run(sim::microseconds(200));
    for (const auto& e : expected)
        FUZZ_CHECK(std::find(wire.begin(), wire.end(), e) != wire.end(),
                   "the transmitter did not come back: a packet sent afterwards never went out");
    pc->checkState("after the check that the card works");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pc = new fuzz::RunningAdapter(protocol);
    watch = new IsrWatch(pc->machine(), pc->card());
    pc->card().onTransmit = [](const std::vector<std::uint8_t>& f) { wire.push_back(f); };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Wrapper::Binding bound(pc->wrapper());
    sim::Card& card = pc->card();
    sim::ScriptedSource& script = card.faults().script;
    script.readLimit = kRunawayIsrReads;
    script.onReadLimit = [] { FUZZ_CHECK(false, "the interrupt loop keeps reading ISR from a quiet card"); };
    std::deque<sim::NdisPacket> packets;  // stay put until the PC is restored
    watch->reset();

    std::size_t i = 0;
    while (i + 2 <= size) {
        unsigned op = data[i] & 3;
        unsigned arg = data[i] >> 2;
        std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
        card.faults().loadScript(data + i + 2, n);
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
        case 3: pc->run(sim::microseconds(1 + 20 * arg)); break;
        }
        // The card's own state again; whatever it holds is served.
        card.faults().endScript();
        card.controller().updateInterruptLine();
        serve();
        pc->checkState("after a step");
    }
    pc->run(sim::milliseconds(2));
    pc->checkState("at the end");
    if (!watch->removalShown) checkAlive(packets.size());
    pc->restore();
    // What this run kept is freed in it: the engine takes a run that leaves
    // more allocated than it found for a leak and checks it at length.
    std::vector<std::vector<std::uint8_t>>().swap(wire);
    return 0;
}
