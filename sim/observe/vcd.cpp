/*
 * Writes a run as a value change dump. The constructor declares the signals, 1-bit wires first,
 * and writes their starting values; after that record() turns trace records into calls of set(),
 * which writes a line only when a value changes. Register contents are not in the records but read
 * from the controllers by sampleCards(), so the time given to that call is what places their
 * changes on the time axis. The signal structs hold indices into signals_. finish() comes last.
 */
#include "sim/observe/vcd.h"

#include <cinttypes>

#include "sim/card/controller.h"
#include "sim/machine/pic.h"

namespace pcether::sim {
namespace {

// In order of bit number, bit 0 first: sampleCards() shifts the register right by the index. IMR
// takes the first seven of these names.
const char* const kIsrBits[8] = {"prx", "ptx", "rxe", "txe", "ovw", "cnt", "rdc", "rst"};
constexpr unsigned kImrBits = 7;  // IMR has no RST bit
constexpr std::uint8_t kStp = 0x01, kSta = 0x02, kTxp = 0x04;

// Identifiers from the printable characters, as short as they go.
std::string identifier(std::size_t n) {
    // The digits come lowest first: 0 gives !, 93 gives ~, and 94 gives two characters, ! and then
    // a double quote. No two numbers share an identifier.
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n);
    return id;
}

std::string hexName(std::uint16_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace

VcdWriter::VcdWriter(std::FILE* file, const PicPair& pic, BusTiming timing, std::vector<CardProbe> cards,
                     std::vector<std::string> adapters, std::vector<std::string> segments)
    : file_(file), pic_(pic), timing_(timing), probes_(std::move(cards)), adapterNames_(adapters) {
    // Reads the controllers' registers already, so the probes must point at live controllers when
    // the writer is made.
    header(adapters, segments);
}

std::size_t VcdWriter::declare(unsigned width) {
    signals_.push_back({identifier(signals_.size()), width, 0});
    return signals_.size() - 1;
}

void VcdWriter::write(const std::string& text) {
    if (std::fputs(text.c_str(), file_) < 0) ok_ = false;
}

void VcdWriter::header(const std::vector<std::string>& adapters, const std::vector<std::string>& segments) {
    std::string h = "$version pcether run $end\n$timescale 1 ns $end\n$scope module pcether $end\n";
    // Multi-bit values are reals: sigrok's reader stops at the first binary
    // vector value, but passes over reals, which waveform viewers show.
    auto wire = [&](unsigned width, const std::string& name) {
        std::size_t s = declare(width);
        h += (width > 1 ? "$var real 64 " : "$var wire 1 ") + signals_[s].id + " " + name + " $end\n";
        return s;
    };
    // Names carry their card, adapter or segment: readers that flatten the
    // scopes keep them apart.
    for (const CardProbe& p : probes_) {
        const std::string c = "_" + hexName(p.ioBase);
        CardSignals s{};
        h += "$scope module card" + c + " $end\n";
        s.line = wire(1, "int" + c);
        s.request = wire(1, "pic_request" + c);
        s.mask = wire(1, "pic_mask" + c);
        // Only the index of the first bit is kept; the eight wires must be declared in one run, as
        // bit b is found at isrBits + b. The IMR bits work the same way.
        s.isrBits = signals_.size();
        for (const char* b : kIsrBits) wire(1, std::string("isr_") + b + c);
        s.imrBits = signals_.size();
        for (unsigned b = 0; b < kImrBits; ++b) wire(1, std::string("imr_") + kIsrBits[b] + c);
        s.stp = wire(1, "cr_stp" + c);
        s.sta = wire(1, "cr_sta" + c);
        s.txp = wire(1, "cr_txp" + c);
        h += "$upscope $end\n";
        cards_.push_back(s);
    }
    for (const std::string& a : adapters) {
        AdapterSignals s{};
        h += "$scope module " + a + " $end\n";
        s.deferred = wire(1, "deferred_" + a);
        s.interrupt = wire(1, "interrupt_" + a);
        h += "$upscope $end\n";
        adapters_.push_back(s);
    }
    for (const std::string& g : segments) {
        SegmentSignals s{};
        h += "$scope module segment_" + g + " $end\n";
        s.frame = wire(1, "frame_" + g);
        s.collision = wire(1, "collision_" + g);
        h += "$upscope $end\n";
        segments_.push_back(s);
    }
    wires_ = signals_.size();
    // The vectors, for waveform viewers.
    for (std::size_t i = 0; i < probes_.size(); ++i) {
        // Each scope is opened a second time, because the vectors must follow the wires of all
        // cards, adapters and segments.
        const std::string c = "_" + hexName(probes_[i].ioBase);
        CardSignals& s = cards_[i];
        h += "$scope module card" + c + " $end\n";
        s.isr = wire(8, "ISR" + c);
        s.imr = wire(8, "IMR" + c);
        s.curr = wire(8, "CURR" + c);
        s.bnry = wire(8, "BNRY" + c);
        s.count = wire(16, "remote_count" + c);
        s.dma = wire(2, "remote_dma" + c);  // 0 idle, 1 read, 2 write, 3 stuck
        h += "$upscope $end\n";
    }
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        h += "$scope module " + adapters[i] + " $end\n";
        adapters_[i].level = wire(2, "level_" + adapters[i]);  // 0 none, 1 deferred, 2 interrupt
        h += "$upscope $end\n";
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        h += "$scope module segment_" + segments[i] + " $end\n";
        segments_[i].medium = wire(2, "medium_" + segments[i]);  // 0 idle, 1 frame, 2 collision
        h += "$upscope $end\n";
    }
    h += "$upscope $end\n$enddefinitions $end\n";
    write(h);

    // Every signal's value at power-up.
    sampleCards(0);
    // With dumping_ still false, sampleCards() has only stored the values; the dump below writes
    // them all once. A wire's value stands right before its identifier, as in 1!, while a real
    // takes an r and a space, as in r3 &.
    std::string dump = "#0\n$dumpvars\n";
    for (const Signal& s : signals_) {
        dump += s.width == 1 ? std::to_string(s.value) + s.id + "\n" : "r" + std::to_string(s.value) + " " + s.id + "\n";
    }
    write(dump + "$end\n");
    dumping_ = true;
}

void VcdWriter::set(std::size_t signal, std::uint32_t value, Nanoseconds t) {
    Signal& s = signals_[signal];
    if (s.value == value) return;
    s.value = value;
    if (!dumping_) return;
    // Changes at one time share one time line. A t below written_ adds none, so the file's clock
    // never steps back; such a change counts at written_.
    if (t > written_) {
        written_ = t;
        write("#" + std::to_string(t) + "\n");
    }
    write(s.width == 1 ? std::to_string(value) + s.id + "\n" : "r" + std::to_string(value) + " " + s.id + "\n");
}

void VcdWriter::sampleCards(Nanoseconds t) {
    for (std::size_t i = 0; i < probes_.size(); ++i) {
        const CardProbe& p = probes_[i];
        const CardSignals& s = cards_[i];
        const ControllerRegisters& r = p.controller->registers();
        for (unsigned b = 0; b < 8; ++b) set(s.isrBits + b, (r.isr >> b) & 1, t);
        for (unsigned b = 0; b < kImrBits; ++b) set(s.imrBits + b, (r.imr >> b) & 1, t);
        set(s.stp, (r.cr & kStp) != 0, t);
        set(s.sta, (r.cr & kSta) != 0, t);
        set(s.txp, (r.cr & kTxp) != 0, t);
        set(s.isr, r.isr, t);
        set(s.imr, r.imr, t);
        set(s.curr, r.curr, t);
        set(s.bnry, r.bnry, t);
        set(s.count, p.controller->remoteDmaRemaining() & 0xFFFF, t);
        set(s.dma, p.controller->remoteDmaState(), t);
        // A card without an IRQ has no mask bit to ask for, and its wire stays 0.
        if (p.irq >= 0 && p.irq < 16) set(s.mask, pic_.masked(p.irq), t);
    }
}

void VcdWriter::record(const TraceRecord& r) {
    const bool access = r.kind == TraceKind::Read || r.kind == TraceKind::Write;
    // What the access itself causes (the line a write of IMR lowers, made
    // at the access's time) shows at its cycle's end; past the cycle, or at
    // an event of the devices' own within it, the access's effect is done.
    Nanoseconds t = r.time;
    // With a byte access at 5000 ns lasting 1000, a line change at 5000 is shown at 6000. An event
    // at 5400 has the registers sampled at 5400, and one at 9000 has them sampled at 6000 first;
    // either ends the cycle.
    if (inCycle_ && t == accessTime_ && !access) {
        t = cycleEnd_;
    } else if (inCycle_) {
        sampleCards(std::min(t, cycleEnd_));
        inCycle_ = false;
    }
    // The step above may have written changes at cycleEnd_ already, and a record from inside the
    // cycle must not go behind them.
    t = std::max(t, written_);
    switch (r.kind) {
    case TraceKind::Interrupt:
        for (std::size_t i = 0; i < probes_.size(); ++i) {
            if (probes_[i].irq != r.port) continue;
            switch (static_cast<InterruptPhase>(r.width)) {
            case InterruptPhase::Line: set(cards_[i].line, r.value != 0, t); break;
            case InterruptPhase::Request: set(cards_[i].request, 1, t); break;
            case InterruptPhase::Delivery: set(cards_[i].request, 0, t); break;
            case InterruptPhase::Status: break;  // the registers are looked at below
            }
        }
        break;
    case TraceKind::Handler: {
        const std::string adapter = r.text.substr(0, r.text.find(' '));
        for (std::size_t i = 0; i < adapterNames_.size(); ++i) {
            if (adapterNames_[i] != adapter) continue;
            AdapterSignals& a = adapters_[i];
            // Counts nesting, so an inner handler's return leaves the level standing until the
            // outer one returns. When an interrupt breaks into a deferred handler both wires are 1
            // and level is 2, which then falls back to 1.
            int& depth = r.value == 1 ? a.interruptDepth : a.deferredDepth;
            depth += static_cast<HandlerPhase>(r.width) == HandlerPhase::Enter ? 1 : -1;
            set(a.deferred, a.deferredDepth > 0, t);
            set(a.interrupt, a.interruptDepth > 0, t);
            set(a.level, a.interruptDepth > 0 ? 2 : a.deferredDepth > 0 ? 1 : 0, t);
        }
        break;
    }
    case TraceKind::Medium:
        if (r.port < segments_.size()) {
            const SegmentSignals& g = segments_[r.port];
            const auto activity = static_cast<MediumActivity>(r.value);
            set(g.frame, activity == MediumActivity::Frame, t);
            set(g.collision, activity == MediumActivity::Collision, t);
            set(g.medium, r.value, t);
        }
        break;
    case TraceKind::Read:
    case TraceKind::Write:
    case TraceKind::Stall:
    case TraceKind::Note:
    case TraceKind::Event: break;
    }
    if (access) {
        // The registers are left alone now and sampled when a later record, or finish(), comes to
        // this cycle's end.
        inCycle_ = true;
        accessTime_ = t;
        cycleEnd_ = t + (r.width == 2 ? timing_.wordAccess : timing_.byteAccess);
    } else {
        sampleCards(t);
    }
}

void VcdWriter::finish(Nanoseconds end) {
    // If the last record was an access, its effect has not been sampled yet.
    if (inCycle_) sampleCards(cycleEnd_);
    inCycle_ = false;
    if (end > written_) write("#" + std::to_string(end) + "\n");
}

}  // namespace pcether::sim
