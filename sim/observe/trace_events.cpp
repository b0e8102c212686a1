/*
 * Turns trace records into a JSON array of trace events, written to the file as they arrive.
 * record() decides by kind whether a record begins or ends a span or marks an instant, and both go
 * through emit(), which places the commas. What earlier records taught (which adapter drives a
 * card, which process owns an IRQ) decides where later ones land. finish() must come last, since
 * it closes the open spans and the array. A failed write clears ok_ for good.
 */
#include "sim/observe/trace_events.h"

#include <cinttypes>

namespace pcether::sim {
namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 text survives; the casts keep a signed char from
// making them look like control characters. A newline is written as its four-digit hex escape,
// 000A.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Microseconds, as the format counts, to the nanosecond.
std::string micros(Nanoseconds t) {
    char buf[32];
    // 5007 ns gives 5.007: the remainder is padded to three digits, or it would read as 5.7.
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%03u", static_cast<std::uint64_t>(t / 1000),
                  static_cast<unsigned>(t % 1000));
    return buf;
}

// "Pcether1 Send(packet 3)" -> "Pcether1", "Send(packet 3)".
std::pair<std::string, std::string> splitSubject(const std::string& text) {
    auto space = text.find(' ');
    if (space == std::string::npos) return {text, {}};
    return {text.substr(0, space), text.substr(space + 1)};
}

}  // namespace

TraceEventWriter::TraceEventWriter(std::FILE* file) : file_(file) {
    const char* head = "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
    if (std::fputs(head, file_) < 0) ok_ = false;
}

void TraceEventWriter::emit(const std::string& json) {
    if (!first_ && std::fputs(",\n", file_) < 0) ok_ = false;
    first_ = false;
    if (std::fputs(json.c_str(), file_) < 0) ok_ = false;
    ++events_;
}

void TraceEventWriter::metadata(int pid, int tid, const char* what, const std::string& name) {
    emit("{\"ph\":\"M\",\"name\":\"" + std::string(what) + "\",\"pid\":" + std::to_string(pid) +
         ",\"tid\":" + std::to_string(tid) + ",\"args\":{\"name\":" + quoted(name) + "}}");
}

int TraceEventWriter::processOf(const std::string& name) {
    // The size is read before the insertion, so the first name gets 1, and a known name keeps its
    // id. The metadata goes out once, ahead of the process's first event.
    auto [it, added] = pids_.emplace(name, static_cast<int>(pids_.size()) + 1);
    if (added) metadata(it->second, 0, "process_name", name);
    return it->second;
}

// The name comes by value because callers pass the top of the open stack, which the end branch
// pops before the name is written.
void TraceEventWriter::span(char phase, int pid, int tid, Nanoseconds t, std::string name,
                            const std::string& args) {
    if (namedTracks_.insert({pid, tid}).second) {
        // Interrupt and medium tracks share the number 1, so the tid alone cannot tell them apart;
        // a segment's pid has to be in segmentPids_ before its first span.
        const bool segment = segmentPids_.count(pid) > 0;
        metadata(pid, tid, "thread_name", segment ? "medium" : tid == kInterruptTrack ? "interrupt level" : "deferred level");
    }
    std::vector<std::string>& open = open_[{pid, tid}];
    if (phase == 'B') open.push_back(name);
    else if (open.empty()) return;  // a return without its entry (the trace began inside the call)
    else open.pop_back();
    std::string json = "{\"name\":" + quoted(name) + ",\"ph\":\"" + phase + "\",\"ts\":" + micros(t) +
                       ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid);
    if (!args.empty()) json += ",\"args\":{\"" + std::string(phase == 'B' ? "call" : "result") + "\":" + quoted(args) + "}";
    emit(json + "}");
}

void TraceEventWriter::instant(int pid, int tid, Nanoseconds t, const std::string& name) {
    if (namedTracks_.insert({pid, tid}).second)
        metadata(pid, tid, "thread_name", tid == kInterruptTrack ? "interrupt level" : "deferred level");
    emit("{\"name\":" + quoted(name) + ",\"ph\":\"i\",\"s\":\"t\",\"ts\":" + micros(t) + ",\"pid\":" +
         std::to_string(pid) + ",\"tid\":" + std::to_string(tid) + "}");
}

void TraceEventWriter::record(const TraceRecord& r) {
    switch (r.kind) {
    case TraceKind::Handler: {
        auto [adapter, call] = splitSubject(r.text);
        const int pid = processOf(adapter);
        // Lets a later line record for card@0x300 land in the process of the adapter that drives
        // that card.
        if (r.port) adapterOfCard_[r.port] = adapter;
        const int tid = r.value == 1 ? kInterruptTrack : kDeferredTrack;
        if (static_cast<HandlerPhase>(r.width) == HandlerPhase::Enter) {
            auto paren = call.find('(');
            std::string name = call.substr(0, paren);
            // For Send(packet 3) the parenthesis is at 4 and the length 14, so 14 - 4 - 2 = 8
            // characters are taken: packet 3.
            std::string args = paren == std::string::npos ? "" : call.substr(paren + 1, call.size() - paren - 2);
            span('B', pid, tid, r.time, name, args);
        } else {
            auto eq = call.find(" = ");
            span('E', pid, tid, r.time, call.substr(0, eq), eq == std::string::npos ? "" : call.substr(eq + 3));
        }
        return;
    }
    case TraceKind::Event: {
        auto [adapter, what] = splitSubject(r.text);
        instant(processOf(adapter), kDeferredTrack, r.time, what);
        return;
    }
    case TraceKind::Interrupt: {
        const auto phase = static_cast<InterruptPhase>(r.width);
        if (phase == InterruptPhase::Status) return;
        if (phase == InterruptPhase::Line) {
            unsigned base = 0;
            std::string owner = r.text;
            if (std::sscanf(r.text.c_str(), "card@0x%X", &base) == 1) {
                auto it = adapterOfCard_.find(static_cast<std::uint16_t>(base));
                if (it != adapterOfCard_.end()) owner = it->second;
            }
            pidOfIrq_[r.port] = processOf(owner);
            instant(pidOfIrq_[r.port], kInterruptTrack, r.time, r.value ? "INT high" : "INT low");
            return;
        }
        auto it = pidOfIrq_.find(r.port);
        // No line record has named an owner for this IRQ yet, so it gets a process of its own.
        const int pid = it != pidOfIrq_.end() ? it->second : processOf("IRQ " + std::to_string(r.port));
        instant(pid, kInterruptTrack, r.time,
                "IRQ " + std::to_string(r.port) + (phase == InterruptPhase::Request ? " requested" : " delivered"));
        return;
    }
    case TraceKind::Medium: {
        const std::string name = "segment " + r.text;
        // Asked before processOf(), which adds the name.
        const bool known = pids_.count(name);
        const int pid = processOf(name);
        if (!known) segmentPids_.insert(pid);
        const auto activity = static_cast<MediumActivity>(r.value);
        // A medium record ends what the segment carried before, so at most one span is open here:
        // a collision during a frame closes the frame and opens its own span at the same time.
        if (!open_[{pid, kMediumTrack}].empty()) span('E', pid, kMediumTrack, r.time, open_[{pid, kMediumTrack}].back(), {});
        if (activity == MediumActivity::Frame)
            span('B', pid, kMediumTrack, r.time, "frame", std::to_string(r.micros) + " bytes");
        else if (activity == MediumActivity::Collision)
            span('B', pid, kMediumTrack, r.time, "collision", {});
        return;
    }
    case TraceKind::Read:
    case TraceKind::Write:
    case TraceKind::Stall:
    case TraceKind::Note: return;
    }
}

void TraceEventWriter::finish(Nanoseconds end) {
    // Spans close innermost first; span() pops one entry each time, which ends the loop.
    for (auto& [track, open] : open_) {
        while (!open.empty()) span('E', track.first, track.second, end, open.back(), {});
    }
    if (std::fputs("\n]}\n", file_) < 0) ok_ = false;
}

}  // namespace pcether::sim
