// A Value Change Dump (IEEE 1364) of a run, with virtual time as its clock
// (1 ns): per card its INT line, the 8259's request and mask bit for it,
// each ISR and IMR bit, CR's STP/STA/TXP and the remote DMA's state, with
// ISR, IMR, CURR, BNRY and the remote byte count also as values; per
// adapter the level its driver's handlers run at; per segment what its
// medium carries. The 1-bit wires come first, so a reader that takes only
// those (and only the first N) finds them.
//
// An access takes effect at the end of its bus cycle (a byte access lasts
// 1 us by default): a write of IMR that lowers the INT line lowers it then,
// so a line raised and served at once still shows as a pulse. Registers are
// looked at there and after every other record; lines, requests, handler
// levels and the medium follow their own records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/trace.h"

namespace pcether::sim {

class Controller;
class PicPair;

class VcdWriter : public TraceSink {
public:
    struct CardProbe {
        std::uint16_t ioBase = 0;
        int irq = -1;
        const Controller* controller = nullptr;
    };
    VcdWriter(std::FILE* file, const PicPair& pic, BusTiming timing, std::vector<CardProbe> cards,
              std::vector<std::string> adapters, std::vector<std::string> segments);
    void record(const TraceRecord& record) override;
    // The last changes and the end time. Call once.
    void finish(Nanoseconds end);
    bool ok() const { return ok_; }
    // How many 1-bit wires the dump declares before its first vector.
    std::size_t wires() const { return wires_; }

private:
    struct Signal {
        std::string id;
        unsigned width = 1;
        std::uint32_t value = 0;
    };
    struct CardSignals {
        std::size_t line, request, mask, isrBits, imrBits, stp, sta, txp;  // 1-bit
        std::size_t isr, imr, curr, bnry, count, dma;                      // vectors
        bool lineHigh = false, requested = false;
    };
    struct AdapterSignals {
        std::size_t deferred, interrupt, level;
        int deferredDepth = 0, interruptDepth = 0;
    };
    struct SegmentSignals {
        std::size_t frame, collision, medium;
    };

    std::size_t declare(unsigned width);
    void header(const std::vector<std::string>& adapters, const std::vector<std::string>& segments);
    void set(std::size_t signal, std::uint32_t value, Nanoseconds t);
    void sampleCards(Nanoseconds t);
    void write(const std::string& text);

    std::FILE* file_;
    const PicPair& pic_;
    BusTiming timing_;
    std::vector<CardProbe> probes_;
    std::vector<Signal> signals_;
    std::vector<CardSignals> cards_;
    std::vector<AdapterSignals> adapters_;
    std::vector<std::string> adapterNames_;
    std::vector<SegmentSignals> segments_;
    std::size_t wires_ = 0;
    Nanoseconds written_ = 0;  // the time of the last "#" line
    bool dumping_ = false;     // past the initial values
    bool inCycle_ = false;      // an access was the last record; its effect shows at cycleEnd_
    Nanoseconds accessTime_ = 0;
    Nanoseconds cycleEnd_ = 0;
    bool ok_ = true;
};

}  // namespace pcether::sim
