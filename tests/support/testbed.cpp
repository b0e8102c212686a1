/*
 * Sets up the simulated PC and turns its machine-wide trace into views a test can compare. A
 * card's index selects both its adapter record and its accesses. Adapter records are filled in by
 * hand, without running the driver's Initialize, and the trace views cover what was recorded since
 * startTrace() last cleared the trace.
 */
#include "tests/support/testbed.h"

#include <cstdio>
#include <ostream>

namespace pcether::test {

std::ostream& operator<<(std::ostream& os, const Access& a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s 0x%02X=0x%0*X", a.write ? "W" : "R", a.offset, a.width == 2 ? 4 : 2, a.value);
    os << buf;
    if (!a.name.empty()) os << " (" << a.name << ")";
    return os;
}

Testbed::Testbed(sim::CardDescription card, std::uint64_t seed)
    : machine_(std::make_unique<sim::Machine>(seed)),
      wrapper_(std::make_unique<sim::Wrapper>(*machine_)),
      binding_(std::make_unique<sim::Wrapper::Binding>(*wrapper_)) {
    addCard(card);
}

Testbed::~Testbed() = default;

sim::Card& Testbed::addCard(sim::CardDescription d) {
    cards_.push_back(std::make_unique<sim::Card>(*machine_, d));
    return *cards_.back();
}

Adapter& Testbed::adapter(std::size_t i) {
    // Fills every slot up to i so that record n belongs to card n: a first call with 1 makes
    // pcether1, then pcether2. Later calls return the same record with the test's changes kept,
    // and references stay valid as the vector grows because it holds pointers.
    while (adapters_.size() <= i) {
        std::size_t n = adapters_.size();
        const sim::CardDescription& d = card(n).description();
        sim::AdapterConfig config;
        config.name = "pcether" + std::to_string(n + 1);
        sim::MiniportBlock& block = wrapper_->addAdapter(config);
        auto a = std::make_unique<Adapter>();
        NdisZeroMemory(a.get(), sizeof(Adapter));
        a->MiniportAdapterHandle = &block.head;
        a->IoPort = PortAddress(d.ioBase);
        a->IoBaseAddress = d.ioBase;
        a->InterruptNumber = static_cast<int8_t>(d.irq);
        a->TransmitPageCount = TRANSMIT_PAGES;
        a->MaxMulticastList = 5;
        a->CurrentLookahead = 256;
        // The fields must agree: 12 transmit pages of 256 bytes run from 0x4000 to 0x4C00, where
        // the ring starts, and the ring ends at 0x4000 + 0x4000 = 0x8000. Page numbers are these
        // addresses divided by 256.
        a->CardMemoryStart = 0x4000;
        a->CardMemorySize = 0x4000;
        a->TxBufferAddress = 0x4000;
        a->TxStartPage = 0x40;
        a->RxRingAddress = 0x4C00;
        a->RxFirstPage = 0x4C;
        a->RxRingEndAddress = 0x8000;
        a->RxStopPage = 0x80;
        a->ActiveTxPage = -1;
        a->InterruptMask = 0x1B;
        adapters_.push_back(std::move(a));
    }
    return *adapters_[i];
}

void Testbed::startTrace() {
    machine_->trace().clear();
    machine_->trace().enable(true);
}

std::vector<Access> Testbed::cardAccesses(std::size_t i) const {
    std::uint16_t base = cards_.at(i)->description().ioBase;
    sim::TraceDecoder decoder;
    decoder.addCard(base);
    std::vector<Access> out;
    for (const sim::TraceRecord& r : machine_->trace().records()) {
        bool access = r.kind == sim::TraceKind::Read || r.kind == sim::TraceKind::Write;
        if (!access) continue;
        bool write = r.kind == sim::TraceKind::Write;
        // Looked up before decoding, because this very access may select another page and its name
        // belongs to the page in force before it.
        std::string name = decoder.registerName(r.port, write);
        decoder.decode(r);  // follows page selection
        if (r.port < base || r.port >= base + 32) continue;
        out.push_back({write, static_cast<unsigned>(r.port - base), r.value, r.width, name});
    }
    return out;
}

const std::vector<sim::TraceRecord>& Testbed::records() const { return machine_->trace().records(); }

std::vector<std::uint32_t> Testbed::stalls() const {
    std::vector<std::uint32_t> out;
    for (const sim::TraceRecord& r : machine_->trace().records()) {
        if (r.kind == sim::TraceKind::Stall) out.push_back(r.micros);
    }
    return out;
}

std::string Testbed::decodedTrace() const {
    sim::TraceDecoder decoder;
    for (const auto& c : cards_) decoder.addCard(c->description().ioBase);
    return decoder.decodeAll(machine_->trace().records());
}

}  // namespace pcether::test
