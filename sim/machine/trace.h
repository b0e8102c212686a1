// One trace facility for the whole machine: port accesses, stalls and the
// devices' own events, in virtual-time order. Cheap when off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/time.h"

namespace pcether::sim {

// Which instruction path an access took: the HAL's port routines or the
// processor's own IN/OUT, used by the driver for the interface chip.
enum class AccessPath : std::uint8_t { Hal, Processor, Device };

// Read to Note are the port-access trace; the kinds after it are what the
// machine and the wrapper do around the accesses, for the timelines.
enum class TraceKind : std::uint8_t { Read, Write, Stall, Note, Interrupt, Handler, Event, Medium };

// A port access, a stall or a device's note: what a register trace shows.
inline bool isAccessTrace(TraceKind kind) { return kind <= TraceKind::Note; }

// The phases of an interrupt (TraceKind::Interrupt, its `width` field).
// Status: a card's own event set interrupt status (value: its ISR); not
// written to the text trace, whose notes say what happened.
enum class InterruptPhase : std::uint8_t { Line, Request, Delivery, Status };
// A handler record's `width` field: its entry or its return.
enum class HandlerPhase : std::uint8_t { Enter, Exit };
// What a segment's medium carries (TraceKind::Medium, its `value` field).
enum class MediumActivity : std::uint8_t { Idle, Frame, Collision };

// The fields keep their access meaning for the other kinds:
//   Interrupt  port: the IRQ; width: its InterruptPhase; value: the level (Line,
//              Request), or the card's I/O base (Delivery, with micros 1);
//              text: the card ("card@0x300") for Line.
//   Handler    port: the card's I/O base (0 before the adapter registered
//              ports); width: its HandlerPhase; value: the level (0 deferred,
//              1 interrupt, 2 nested); text: "ADAPTER NAME(ARGUMENTS)" on entry,
//              "ADAPTER NAME = RESULT" on return.
//   Event      port: the card's I/O base; text: "ADAPTER WHAT(ARGUMENTS)".
//   Medium     port: the segment's number; value: its MediumActivity; micros:
//              the frame's bytes; text: the segment's name.
struct TraceRecord {
    Nanoseconds time = 0;
    TraceKind kind = TraceKind::Note;
    std::uint16_t port = 0;
    std::uint8_t width = 1;  // bytes
    std::uint16_t value = 0;
    AccessPath path = AccessPath::Hal;
    std::uint32_t micros = 0;  // stalls
    std::string text;          // notes: "source: what happened"
};

// Where records go when they are not kept: a long run's trace is streamed out
// as it is made rather than held in memory.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void record(const TraceRecord& record) = 0;
};

class Trace {
public:
    void enable(bool on) {
        enabled_ = on;
        if (switched_) switched_(switchedContext_);
    }
    bool enabled() const { return enabled_; }
    // Told each time tracing is switched (the machine folds it into the one
    // check its port accesses make).
    void onSwitch(void (*switched)(void*), void* context) {
        switched_ = switched;
        switchedContext_ = context;
    }
    // With a sink, records go to it as they are made and none are kept;
    // without one (the default), they are kept in records().
    void streamTo(TraceSink* sink) { sink_ = sink; }

    void access(Nanoseconds t, TraceKind kind, std::uint16_t port, std::uint8_t width, std::uint16_t value,
                AccessPath path) {
        if (enabled_) [[unlikely]]
            addAccess(t, kind, port, width, value, path);
    }
    void stall(Nanoseconds t, std::uint32_t micros) {
        if (enabled_) add({t, TraceKind::Stall, 0, 0, 0, AccessPath::Hal, micros, {}});
    }
    void note(Nanoseconds t, std::string text) {
        if (enabled_) add({t, TraceKind::Note, 0, 0, 0, AccessPath::Device, 0, std::move(text)});
    }
    // The other kinds (see TraceRecord); callers check enabled() first.
    void event(TraceRecord&& r) {
        if (enabled_) add(std::move(r));
    }

    const std::vector<TraceRecord>& records() const { return records_; }
    void clear() { records_.clear(); }

private:
    // Out of line, so the record's making stays off the accesses' inline path.
    // Kept records are made in place: a record built aside and then moved in
    // costs several times as much.
    [[gnu::noinline]] void addAccess(Nanoseconds t, TraceKind kind, std::uint16_t port, std::uint8_t width,
                                     std::uint16_t value, AccessPath path) {
        if (sink_) {
            sink_->record({t, kind, port, width, value, path, 0, {}});
            return;
        }
        TraceRecord& r = records_.emplace_back();
        r.time = t;
        r.kind = kind;
        r.port = port;
        r.width = width;
        r.value = value;
        r.path = path;
    }
    void add(TraceRecord&& r) {
        if (sink_) sink_->record(r);
        else records_.push_back(std::move(r));
    }

    bool enabled_ = false;
    void (*switched_)(void*) = nullptr;
    void* switchedContext_ = nullptr;
    TraceSink* sink_ = nullptr;
    std::vector<TraceRecord> records_;
};

// Prints trace records with register names. It follows each controller's page
// selection from the CR values written, so "W 0x0F" reads as IMR on page 0 and
// MAR7 on page 1. With more than one card, each access line names its card.
class TraceDecoder {
public:
    void addCard(std::uint16_t ioBase, int irq = -1);

    // Register name of an access at the current page state (no state change).
    std::string registerName(std::uint16_t port, bool write) const;
    // One line per record; updates the page state.
    std::string decode(const TraceRecord& record);
    std::string decodeAll(const std::vector<TraceRecord>& records);

    // "[STP RD2]"-style names of the bits set in a value of a named register.
    static std::string bitNames(const std::string& reg, std::uint8_t value);

    // The I/O base of the card a record is about, if it is about one.
    std::optional<std::uint16_t> cardOf(const TraceRecord& record) const;
    std::optional<std::uint16_t> cardAt(std::uint16_t port) const;
    bool severalCards() const { return pageOf_.size() > 1; }
    // "card@0x300", as the devices name themselves.
    static std::string cardName(std::uint16_t ioBase);

private:
    std::map<std::uint16_t, std::uint8_t> pageOf_;  // card base -> page
    std::map<int, std::uint16_t> cardOfIrq_;
};

// What a trace file shows of the records it is given.
struct TraceFileOptions {
    Nanoseconds from = 0;                           // records before this are left out
    Nanoseconds to = std::numeric_limits<Nanoseconds>::max();  // and from this on
    std::optional<std::uint16_t> card;              // only this card's records (by I/O base)
    bool rawEeprom = false;  // the EEPROM port's bit-banging as accesses, not as commands
};

// Decodes records as they come and writes them to a file, a line each. The
// serial EEPROM's bit-banging shows as one line per command
// ("EEPROM READ word 4 = 0x0002"), at the time its chip select fell.
class TraceFileWriter : public TraceSink {
public:
    // `file` stays the caller's; `decoder` knows the cards.
    TraceFileWriter(std::FILE* file, TraceDecoder decoder, TraceFileOptions options = {});
    void record(const TraceRecord& record) override;
    std::uint64_t written() const { return written_; }
    // False once a write failed (disk full, ...).
    bool ok() const { return ok_; }

private:
    // A command being clocked into one card's EEPROM.
    struct EepromCommand {
        bool cs = false, sk = false;
        enum class Phase : std::uint8_t { AwaitStart, Command, Data, Output, Done } phase = Phase::AwaitStart;
        unsigned bits = 0;
        unsigned shift = 0;
        unsigned opcode = 0;
        unsigned address = 0;
        unsigned dataBits = 0;
        std::uint16_t data = 0;
        bool bitDue = false;  // a rising edge put out a bit the next read shows
    };
    // Follows an EEPROM-port access; true when it is part of the bit-banging
    // (a command, the clocks between, the pacing polls), not a reload.
    // Sets `line` to the command's text once its chip select falls.
    bool followEeprom(const TraceRecord& record, std::uint16_t base, std::string& line);
    bool wanted(const TraceRecord& record) const;
    void write(std::string line);

    std::FILE* file_;
    TraceDecoder decoder_;
    TraceFileOptions options_;
    std::map<std::uint16_t, EepromCommand> eeprom_;  // by card base
    std::uint64_t written_ = 0;
    bool ok_ = true;
};

}  // namespace pcether::sim
