// One trace facility for the whole machine: port accesses, stalls and the
// devices' own events, in virtual-time order. Cheap when off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/time.h"

namespace pcether::sim {

// Which instruction path an access took: the HAL's port routines or the
// processor's own IN/OUT, used by the driver for the interface chip.
enum class AccessPath : std::uint8_t { Hal, Processor, Device };

enum class TraceKind : std::uint8_t { Read, Write, Stall, Note };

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
    void enable(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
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
    TraceSink* sink_ = nullptr;
    std::vector<TraceRecord> records_;
};

// Prints trace records with register names. It follows each controller's page
// selection from the CR values written, so "W 0x0F" reads as IMR on page 0 and
// MAR7 on page 1.
class TraceDecoder {
public:
    void addCard(std::uint16_t ioBase);

    // Register name of an access at the current page state (no state change).
    std::string registerName(std::uint16_t port, bool write) const;
    // One line per record; updates the page state.
    std::string decode(const TraceRecord& record);
    std::string decodeAll(const std::vector<TraceRecord>& records);

    // "[STP RD2]"-style names of the bits set in a value of a named register.
    static std::string bitNames(const std::string& reg, std::uint8_t value);

private:
    std::map<std::uint16_t, std::uint8_t> pageOf_;  // card base -> page
};

// Decodes records as they come and writes them to a file, a line each.
class TraceFileWriter : public TraceSink {
public:
    // `file` stays the caller's; `decoder` knows the cards.
    TraceFileWriter(std::FILE* file, TraceDecoder decoder) : file_(file), decoder_(std::move(decoder)) {}
    void record(const TraceRecord& record) override;
    std::uint64_t written() const { return written_; }
    // False once a write failed (disk full, ...).
    bool ok() const { return ok_; }

private:
    std::FILE* file_;
    TraceDecoder decoder_;
    std::uint64_t written_ = 0;
    bool ok_ = true;
};

}  // namespace pcether::sim
