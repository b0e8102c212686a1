/*
 * Renders one RunReport twice, as lines for a person and as an indented JSON object for a program,
 * and also builds the small JSON object of a refused run. text() and json() only read the report
 * and go through it in much the same order: the configuration, the driver and its adapters,
 * traffic, removals, then the checks. They share the formatters for status codes, addresses and
 * cables, so a change there shows in both outputs. The Json helper keeps track of commas and
 * indentation, which leaves json() with the duty of closing every bracket it opens.
 */
#include "tools/pcether/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/card/controller.h"
#include "sim/machine/trace.h"

namespace pcether::tools {
namespace {

// The words appear in the JSON as well as in the text, so renaming one changes what programs read.
const char* cableName(sim::CableState s) {
    switch (s) {
    case sim::CableState::Sound: return "sound";
    case sim::CableState::Faulty: return "faulty";
    case sim::CableState::Noisy: return "noisy";
    case sim::CableState::None: return "none";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new state is left out above.
    return "?";
}

// Gives "sound (lan)" for a connector on a segment called lan, and the state alone when there is
// no segment.
std::string cable(const sim::ConnectorSetup& c) {
    return c.segment.empty() ? cableName(c.state) : fmt::format("{} ({})", cableName(c.state), c.segment);
}

// Appends the decoder's names of the set bits after the hex value, or nothing, not even a space,
// when it has none to give.
std::string registerValue(const char* name, std::uint8_t value) {
    std::string bits = sim::TraceDecoder::bitNames(name, value);
    return fmt::format("{} 0x{:02X}{}", name, value, bits.empty() ? "" : " " + bits);
}

// For the text only, where 1500000 ns reads "1.500 ms". The JSON keeps whole nanoseconds.
std::string milliseconds(sim::Nanoseconds t) { return fmt::format("{:.3f} ms", static_cast<double>(t) / 1e6); }
std::string microseconds(sim::Nanoseconds t) { return fmt::format("{:.1f} us", static_cast<double>(t) / 1e3); }

std::string portList(const std::vector<sim::PortRegistration>& ports) {
    std::string out;
    // The second number is the last port and not the end, hence the minus one: first 0x300 with
    // count 32 prints 0x300-0x31F.
    for (const sim::PortRegistration& p : ports)
        out += fmt::format("{}0x{:03X}-0x{:03X}", out.empty() ? "" : ", ", p.first, p.first + p.count - 1);
    return out.empty() ? "none" : out;
}

// An empty list gives an empty string, unlike portList, which says "none".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The detail goes in parentheses after the operation and vanishes with them when empty.
std::string refusalText(const sim::Refusal& r) {
    return fmt::format("{}{} returned {}", r.operation, r.detail.empty() ? "" : " (" + r.detail + ")", statusName(r.status));
}

// --- JSON ---------------------------------------------------------------------------

std::string quote(std::string_view s) {
    // Returns the string with its surrounding quotes, ready to be written as a key or a value.
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else out.push_back(c);
        }
    }
    return out + "\"";
}

// A small writer of indented JSON; keys in the order they are written.
class Json {
public:
    // The separator is written before the new level is pushed, because the bracket is itself an
    // item of the level around it.
    Json& open(char bracket) {
        comma();
        out_ += bracket;
        first_.push_back(true);
        return *this;
    }
    // Popping first puts the closing bracket at the outer level's indentation. An empty container
    // stays on one line, as []. The caller must pass the bracket that matches, and there must be
    // an open level.
    Json& close(char bracket) {
        bool empty = first_.back();
        first_.pop_back();
        if (!empty) newline();
        out_ += bracket;
        return *this;
    }
    // Sets keyed_, so that the next value or bracket follows on the same line. A key must be
    // followed by exactly one of them.
    Json& key(std::string_view k) {
        comma();
        out_ += quote(k) + ": ";
        keyed_ = true;
        return *this;
    }
    Json& value(std::string_view s) { return raw(quote(s)); }
    // Needed because a string literal would otherwise prefer the conversion to bool over the one
    // to string_view and print as true.
    Json& value(const char* s) { return raw(quote(s)); }
    Json& value(bool b) { return raw(b ? "true" : "false"); }
    // The overloads cover fixed types. Where size_t is a different type from uint64_t it would
    // match several equally well, which is why callers cast their sizes.
    Json& value(std::uint64_t v) { return raw(std::to_string(v)); }
    Json& value(std::int64_t v) { return raw(std::to_string(v)); }
    Json& value(int v) { return raw(std::to_string(v)); }
    Json& value(unsigned v) { return raw(std::to_string(v)); }
    // Writes the shortest digits that read back as the same double. The value must be finite,
    // since JSON has no form for the others.
    Json& value(double v) { return raw(fmt::format("{}", v)); }
    Json& null() { return raw("null"); }
    template <typename T>
    Json& field(std::string_view k, T v) {
        // Returns the writer, so several fields can be chained in one statement.
        key(k);
        return value(v);
    }
    std::string str() const { return out_ + "\n"; }

private:
    Json& raw(const std::string& text) {
        comma();
        out_ += text;
        return *this;
    }
    // Runs before every item. After a key it only clears the mark; otherwise it adds a comma
    // unless the item is the level's first, then starts a new line. In {"a": 1, "b": 2} the comma
    // comes from writing the key "b".
    void comma() {
        if (keyed_) {
            keyed_ = false;
            return;
        }
        // The outermost bracket has nothing before it, so the output does not begin with a blank
        // line.
        if (first_.empty()) return;
        if (!first_.back()) out_ += ",";
        first_.back() = false;
        newline();
    }
    // Two spaces for each level still open, so the order of push, pop and newline decides the
    // indentation.
    void newline() { out_ += "\n" + std::string(2 * first_.size(), ' '); }

    std::string out_;
    // One entry per open bracket, true until that level has its first item.
    std::vector<bool> first_;
    bool keyed_ = false;
};

// The bridges to TAP interfaces and the pacing of the run, a line each.
std::vector<std::string> bridgeLines(const RunReport& r) {
    std::vector<std::string> out;
    if (r.pacing) {
        const sim::WallPacer::Lag& l = r.pacing->lag;
        // With no spell of lag, the tolerance itself is quoted as the bound; otherwise the number
        // of spells, the worst lag and the total are given.
        out.push_back(fmt::format(
            "paced to the wall clock: {} of wall time; {}", milliseconds(r.pacing->wall),
            l.spells == 0 ? fmt::format("never more than {} behind", milliseconds(sim::WallPacer::kTolerance))
                          : fmt::format("fell behind {} time(s), by at most {}, for {} in all", l.spells,
                                        milliseconds(l.worst), milliseconds(l.behindFor))));
    }
    for (const BridgeReport& b : r.bridges) {
        const sim::TapBridge::Statistics& t = b.stats;
        // Refused, bad-FCS and given-up frames are mentioned only when there were some, to keep
        // the usual line short.
        out.push_back(fmt::format("bridge {} (segment {}): to the kernel {} frames ({} bytes){}{}; from the kernel {} "
                                  "frames ({} bytes), {} sent on the segment{}, deepest queue {}",
                                  b.interface, b.segment, t.toKernel, t.bytesToKernel,
                                  t.notTaken ? fmt::format(", {} refused by the interface", t.notTaken) : "",
                                  t.badFcsDropped ? fmt::format(", {} with a bad FCS dropped", t.badFcsDropped) : "",
                                  t.fromKernel, t.bytesFromKernel, t.sent,
                                  t.aborted ? fmt::format(", {} given up after 16 collisions", t.aborted) : "",
                                  t.deepestQueue));
        // Printed even when all three counts are zero. The indentation marks it as belonging to
        // the bridge line above.
        out.push_back(fmt::format("  dropped from the kernel: {} with the queue full, {} longer than {} bytes, {} shorter "
                                  "than a MAC header",
                                  t.queueDropped, t.tooLongDropped, sim::TapBridge::kMaxFrame, t.tooShortDropped));
    }
    return out;
}

}  // namespace

std::string statusName(NDIS_STATUS status) {
    struct Name {
        NDIS_STATUS status;
        const char* name;
    };
    static const Name names[] = {
        {NDIS_STATUS_SUCCESS, "success"},
        {NDIS_STATUS_PENDING, "pending"},
        {NDIS_STATUS_FAILURE, "failure"},
        {NDIS_STATUS_RESOURCES, "resources"},
        {NDIS_STATUS_NOT_SUPPORTED, "not supported"},
        {NDIS_STATUS_ADAPTER_NOT_FOUND, "adapter not found"},
        {NDIS_STATUS_UNSUPPORTED_MEDIA, "unsupported media"},
        {NDIS_STATUS_BAD_VERSION, "bad version"},
        {NDIS_STATUS_BAD_CHARACTERISTICS, "bad characteristics"},
        {NDIS_STATUS_RESOURCE_CONFLICT, "resource conflict"},
    };
    // A linear search is enough for so few names. A code that is not in the table is shown as hex
    // alone, so an unnamed status is still readable.
    for (const Name& n : names) {
        // The cast prints a failure code as the eight hex digits known from NT, such as
        // 0xC0000001, and not as a negative number.
        if (n.status == status) return fmt::format("0x{:08X} ({})", static_cast<ULONG>(status), n.name);
    }
    return fmt::format("0x{:08X}", static_cast<ULONG>(status));
}

// Used for card, controller and station addresses in both outputs, so they can be compared as
// strings.
std::string macText(const sim::MacAddress& a) {
    return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

std::string MediaReport::text() const {
    // Tells whether the card ever changed connector on the way. It matters only if the final
    // connector is the one of power-up.
    bool left = std::any_of(steps.begin(), steps.end(), [](const MediaStep& st) {
        return st.kind == MediaStep::Kind::Reload && st.before != st.connector;
    });
    // Three cases. Powered up on A and now on B is "moved from A". A to B and back to A ends where
    // it began but has a reload that changed connector, so it is "back where it powered up". With
    // no such reload it is "kept from power-up".
    std::string out = connector != powerUp ? fmt::format("{} (moved from {})", connector, powerUp)
                      : left               ? fmt::format("{} (back where it powered up)", connector)
                                           : fmt::format("{} (kept from power-up)", connector);
    std::string said;
    for (const MediaStep& st : steps) {
        std::string s;
        switch (st.kind) {
        // Here `hits` is the number of reads with the fault bit set, out of `count`. The bit
        // depends on the connector: 0x20 for A, 0x10 for the other.
        case MediaStep::Kind::StatusReads:
            s = fmt::format("{}: fault bit (0x{:02X}) set in {} of {} status reads", st.connector,
                            st.connector == 'A' ? 0x20 : 0x10, st.hits, st.count);
            break;
        case MediaStep::Kind::Rewrite:
            s = fmt::format("EEPROM word 4 rewritten 0x{:04X} -> 0x{:04X}", st.from, st.to);
            break;
        case MediaStep::Kind::Reload:
            // A reload that leaves the connector alone is still told, as it shows that the card
            // was asked.
            s = st.before == st.connector ? fmt::format("reload: still on {}", st.connector)
                                          : fmt::format("reload: {} -> {}", st.before, st.connector);
            break;
        case MediaStep::Kind::SelfTest:
            // For a self-test `count` is the frames sent, `back` those that returned and `hits`
            // those that returned intact, so `hits` means something else than it does for status
            // reads.
            s = fmt::format("self-test on {}: ", st.connector);
            // Leaves out "0 frames sent" when there are unsent frames to tell of. With neither,
            // the zeros are printed so that the step does not end in nothing.
            if (st.count || !st.notSent) {
                s += fmt::format("{} frame{} sent, {} came back, {} intact", st.count, st.count == 1 ? "" : "s",
                                 st.back, st.hits);
            }
            if (st.notSent) {
                // Several bits can be set together and the first match wins, so a status with both
                // kAbt and kCol reads as an abort and not as a retry cut short.
                const char* why = (st.notSentTsr & sim::reg::tsr::kAbt)   ? ", aborted after 16 collisions"
                                  : (st.notSentTsr & sim::reg::tsr::kCrs) ? ", carrier sense lost"
                                  : (st.notSentTsr & sim::reg::tsr::kCol) ? ", stopped while retrying after collisions"
                                                                          : ", stopped";
                // The comma is needed only when the sentence about sent frames stands before it.
                s += fmt::format("{}{} frame{} never left the card (TSR 0x{:02X}{})", st.count ? ", " : "", st.notSent,
                                 st.notSent == 1 ? "" : "s", st.notSentTsr, why);
            }
            break;
        }
        said += (said.empty() ? "" : "; ") + s;
    }
    // Also the case when no step was kept, so the text after the colon is never empty.
    if (said.empty()) said = "the card saw no media selection";
    // Steps beyond those kept are counted and not described, which warns the reader that the story
    // above is cut off.
    if (dropped) said += fmt::format("; {} later events not kept", dropped);
    return out + ": " + said;
}

// Builds the whole report in memory, one section after another. Optional sections vanish
// completely when they have no data. Two leading spaces mark a detail of the line above, and the
// word FAILED marks a broken check.
std::string RunReport::text() const {
    std::string out;
    // Adds the line end itself, so the texts passed in carry none.
    auto line = [&](const std::string& s) { out += s + "\n"; };

    line(fmt::format("machine: {}, {} bus, seed {}, {} card{}", scenarioFile,
                     bus == sim::BusType::Mca ? "Micro Channel" : "ISA", seed, cards.size(), cards.size() == 1 ? "" : "s"));
    if (!description.empty()) line("  " + description);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const sim::CardSetup& c = cards[i];
        const sim::CardDescription& d = c.description;
        // Cards are numbered from 1. A card takes 32 ports, so the last is the base plus 31: 0x300
        // to 0x31F.
        line(fmt::format("  card {}: ports 0x{:03X}-0x{:03X}, IRQ {}, station PROM {}, connector A {}, connector B {}, "
                         "EEPROM word 4 = 0x{:04X}",
                         i + 1, d.ioBase, d.ioBase + 31, d.irq, macText(d.stationAddress), cable(c.connectorA),
                         cable(c.connectorB), d.eeprom[4]));
    }
    for (const sim::McaSlot& s : slots) {
        line(fmt::format("  slot {}: adapter id 0x{:04X}, POS data 0x{:02X} 0x{:02X} 0x{:02X} 0x{:02X}", s.slot,
                         s.pos.AdapterId, s.pos.PosData1, s.pos.PosData2, s.pos.PosData3, s.pos.PosData4));
    }
    for (const std::string& f : faults) line("  fault: " + f);
    line(fmt::format("registry: {}", registryFile.empty() ? "inline values of the scenario" : registryFile));
    // A warning that concerns no single adapter has an empty name and prints without a prefix.
    for (const Warning& w : warnings) line("warning: " + (w.adapter.empty() ? "" : w.adapter + ": ") + w.text);

    line(fmt::format("driver: DriverEntry returned {}; {}", statusName(entryStatus),
                     miniportRegistered ? "miniport registered" : "no miniport registered"));
    if (!driverImage.empty()) line(fmt::format("  image: {}, run on an emulated i386", driverImage));
    // Version and handlers are shown only after a registration. json() writes them in either case,
    // beside the flag.
    if (miniportRegistered) {
        line(fmt::format("  NDIS {}.{} handlers: {}", ndisMajor, ndisMinor, join(handlers)));
        if (!missingHandlers.empty()) line(fmt::format("  no handler for: {}", join(missingHandlers)));
    }

    for (const AdapterReport& a : adapters) {
        line(fmt::format("adapter {}: Initialize returned {} at {}", a.name, statusName(a.status),
                         milliseconds(a.initializedAt)));
        // Ports, interrupt and medium are printed only for an adapter that came up; for a failed
        // one the status line stands alone.
        if (a.status == NDIS_STATUS_SUCCESS) {
            line(fmt::format("  registered: ports {}, IRQ {}{}, medium index {}", portList(a.ports), a.irq,
                             a.latched ? " (latched)" : "", a.mediumIndex));
        }
        // Initialize failed and the driver logged nothing, so the NDIS calls that were refused to
        // it are listed as the only clues. If there were none, that is said instead of leaving the
        // failure bare.
        if (a.failedSilently) {
            if (a.refusals.empty()) {
                line("  failed with an empty error log, and no NDIS call was refused");
            } else {
                for (const sim::Refusal& r : a.refusals)
                    line(fmt::format("  failed with an empty error log: {} at {}", refusalText(r), milliseconds(r.time)));
            }
        }
        // Modes 0 and 1 name a connector; another value is printed as a bare number.
        line(fmt::format("  media selection: MediaMode {}{}", a.mediaMode,
                         a.mediaMode == 0 ? " (connector A)" : a.mediaMode == 1 ? " (connector B)" : ""));
        if (!a.connectorReason.empty()) line("  connector: " + a.connectorReason);
        // Ends the block for an adapter without card state, so a line meant for all adapters has
        // to be added above this one.
        if (!a.card) continue;
        const CardState& r = *a.card;
        line(fmt::format("  card at 0x{:03X}: on connector {}, EEPROM word 4 = 0x{:04X}", r.ioBase, r.connector,
                         r.eepromWord4));
        // These registers are spelled out bit by bit through registerValue; the ring registers on
        // the next line are positions and stay plain hex.
        line(fmt::format("  controller: {}, {}, {}, {}, {}", registerValue("CR", r.cr), registerValue("TCR", r.tcr),
                         registerValue("DCR", r.dcr), registerValue("RCR", r.rcr), registerValue("IMR", r.imr)));
        line(fmt::format("  receive ring: PSTART 0x{:02X}, PSTOP 0x{:02X}, BNRY 0x{:02X}, CURR 0x{:02X}", r.pstart,
                         r.pstop, r.bnry, r.curr));
        line(fmt::format("  station address (PAR0-PAR5): {}", macText(r.par)));
    }
    if (noAdapterKey) line("registry: no adapter has a Parameters key");

    // A run of zero length is mentioned only if something stopped it, since then the reason is
    // worth telling.
    if (ranMilliseconds > 0 || !stoppedBy.empty())
        line(fmt::format("ran {} ms of virtual time, now {}{}", ranMilliseconds, milliseconds(endTime),
                         stoppedBy.empty() ? "" : fmt::format(" (stopped by {})", stoppedBy)));
    for (const std::string& l : bridgeLines(*this)) line(l);
    // A second pass over the adapters, so that traffic figures come after the bring-up of all of
    // them. An adapter without wire figures is skipped.
    for (const AdapterReport& a : adapters) {
        if (!a.wire) continue;
        const WireReport& w = *a.wire;
        line(fmt::format("adapter {}: traffic", a.name));
        // The last two clauses appear only for nonzero counts. Frames that came during the halt
        // are told apart from the ones that `arrived` counts.
        line(fmt::format("  wire: {} frames ({} bytes) sent; {} reached the card: {} stored, {} filtered, {} missed, "
                         "{} with errors, {} runts{}{}",
                         w.framesSent, w.bytesSent, w.arrived, w.stored, w.filtered, w.missed, w.errors, w.runts,
                         w.unseen ? fmt::format(", {} while the receiver was off", w.unseen) : "",
                         w.arrivedDuringHalt ? fmt::format("; {} more reached it while it was being halted", w.arrivedDuringHalt)
                                             : ""));
        line(fmt::format("  driver: {} packets sent, {} receive indications, {} TransferData calls ({} bytes)", w.sends,
                         w.indicated, w.transfers, w.bytesTransferred));
        std::string counters;
        // A query without a value prints "refused". The note about an uncounted statistic needs
        // the value to be 0 as well, so a counter that does move is shown without it; an empty
        // value does not equal 0.
        for (const OidCounter& c : a.counters)
            counters += fmt::format("{}{} {}{}", counters.empty() ? "" : ", ", c.name,
                                    c.value ? std::to_string(*c.value) : std::string("refused"),
                                    c.neverCounted && c.value == 0u ? " (always 0: the driver does not count it)" : "");
        line("  OID counters: " + counters);
        // The order of the array is alignment, CRC, missed, and json() relies on the same order.
        line(fmt::format("  tally counters left in the card, not yet read by the driver: alignment {}, CRC {}, missed {}",
                         w.unreadTallies[0], w.unreadTallies[1], w.unreadTallies[2]));
        if (a.overflows.empty()) line("  ring overflows: none");
        for (const OverflowReport& o : a.overflows) {
            std::string head = fmt::format("  ring overflow at {}: {} frames missed; ", milliseconds(o.at), o.framesMissed);
            // Two optional times give four endings: restarted and receiving, restarted but silent,
            // receiving without a restart, and neither. A restart at 5.000 ms and a first frame at
            // 5.200 ms read as "0.200 ms later".
            if (o.restartedAt && o.resumedAt)
                line(head + fmt::format("recovered: the driver restarted the receiver at {}, which took its first frame "
                                        "again {} later, at {}",
                                        milliseconds(*o.restartedAt), milliseconds(*o.resumedAt - *o.restartedAt),
                                        milliseconds(*o.resumedAt)));
            else if (o.restartedAt)
                line(head + fmt::format("the driver restarted the receiver at {}, which took no frame after that",
                                        milliseconds(*o.restartedAt)));
            else if (o.resumedAt)
                line(head + fmt::format("recovered: the receiver took its first frame again at {}", milliseconds(*o.resumedAt)));
            else
                line(head + "the receiver was not restarted and took no frame after it");
        }
        // The list holds only the first overflows while the count goes on, so the totals are added
        // when the two differ.
        if (a.overflowCount > a.overflows.size())
            line(fmt::format("  ring overflows: {} in all, {} of them recovered; only the first {} are listed",
                             a.overflowCount, a.overflowsRecovered, a.overflows.size()));
    }
    for (const StationReport& r : stations) {
        // Any role other than "stack" or "peer" is worded as a scripted source. The test for
        // "scripted" further down uses the same strings, so a new role needs a look at both.
        std::string who = r.role == "stack" ? fmt::format("stack above {}", r.where)
                        : r.role == "peer"  ? fmt::format("lwIP peer on {}", r.where)
                                            : fmt::format("scripted source on {}", r.where);
        line(fmt::format("station {} ({}, {}{}):", r.name, who, r.ip.empty() ? "" : r.ip + ", ", macText(r.mac)));
        // A station that sent no ping gets no ping line.
        if (r.pingsSent) {
            std::string rtt;
            // With no answer there is nothing to average, and the division below would be by zero.
            if (!r.roundTrips.empty()) {
                // Starts both extremes at the first time, so neither needs an artificial starting
                // value.
                sim::Nanoseconds lo = r.roundTrips.front(), hi = lo, total = 0;
                for (sim::Nanoseconds t : r.roundTrips) {
                    lo = std::min(lo, t);
                    hi = std::max(hi, t);
                    total += t;
                }
                // The mean is a whole-number division in nanoseconds: 100000, 150000 and 200000
                // give 150000, shown as 150.0 us. The cast keeps the division in the type of the
                // times.
                rtt = fmt::format("; round trip min {}, mean {}, max {}", microseconds(lo),
                                  microseconds(total / static_cast<sim::Nanoseconds>(r.roundTrips.size())),
                                  microseconds(hi));
            }
            line(fmt::format("  ping: {} sent, {} answered{}", r.pingsSent, r.pingsAnswered, rtt));
        }
        // A scripted source has no lwIP behind it, so echo and UDP counts would say nothing.
        if (r.role != "scripted") {
            line(fmt::format("  echo requests answered by lwIP: {}; UDP: {} sent{}, {} delivered to it", r.echoRequestsSeen,
                             r.udpSent, r.udpSendErrors ? fmt::format(" ({} refused)", r.udpSendErrors) : "",
                             r.udpDelivered));
        }
        line(fmt::format("  frames: {} sent, {} received{}{}", r.framesSent, r.framesReceived,
                         r.framesAborted ? fmt::format(", {} given up after 16 collisions", r.framesAborted) : "",
                         r.badFrames ? fmt::format(", {} refused for a bad FCS", r.badFrames) : ""));
        // A station without a binding gets no line here and null in the JSON.
        if (r.link) {
            const sim::LinkResults& l = *r.link;
            line(fmt::format("  binding: {} indications, {} TransferData ({} failed), {} sends ({} completed, {} failed), "
                             "{} of CPU time charged",
                             l.indications, l.transfers, l.transferFailures, l.sends, l.sendsCompleted, l.sendsFailed,
                             milliseconds(l.cpuTime)));
        }
        // Present only for a station with server statistics; the parentheses hold the parts of the
        // number before them.
        if (r.http) {
            const sim::HttpServer::Statistics& h = *r.http;
            line(fmt::format("  http: {} connections ({} refused, {} reset for silence, at most {} at once), {} requests "
                             "answered ({} with an error), {} bytes sent, {} bytes taken",
                             h.accepted, h.refused, h.timedOut, h.mostAtOnce, h.requests, h.errors, h.bytesSent,
                             h.bytesSunk));
        }
        for (const std::string& n : r.replays) line("  replay: " + n);
        for (const std::string& n : r.notes) line("  note: " + n);
    }
    // Checks the rule that every packet handed to the driver is completed once. It is judged only
    // if traffic was run.
    if (trafficRun) {
        // Collects every breach before printing, so that the good sentence appears only when there
        // is none.
        std::vector<std::string> broken;
        if (sendsNotCompleted)
            broken.push_back(fmt::format("{} packet(s) handed to the driver never completed", sendsNotCompleted));
        for (const StationReport& r : stations) {
            if (!r.link) continue;
            // A completion for a packet that is not outstanding means it was completed twice or
            // never handed over.
            if (r.link->unknownCompletions)
                broken.push_back(fmt::format("{}: {} completion(s) of packets not outstanding", r.name,
                                             r.link->unknownCompletions));
            // The opposite case: packets the station still waits for after the adapter has halted.
            if (r.sendsOutstanding)
                broken.push_back(fmt::format("{}: {} packet(s) still held after the halt", r.name, r.sendsOutstanding));
        }
        // Summed over the adapters with wire figures. The sums only fill the sentence below;
        // whether it is printed rests on `broken` alone.
        std::uint64_t sends = 0, ok = 0, failed = 0, aborted = 0;
        for (const AdapterReport& a : adapters) {
            if (!a.wire) continue;
            sends += a.wire->sends;
            ok += a.wire->sentOk;
            failed += a.wire->sentFailed;
            aborted += a.wire->abortedAtHalt;
        }
        if (broken.empty()) {
            // Failures are added only when there are some. Ten packets with 8 sent and 2 aborted
            // read "8 completed by the driver as sent, 2 by the wrapper with a failure after
            // Halt".
            std::string how = fmt::format("{} completed by the driver as sent", ok);
            if (failed) how += fmt::format(", {} by the driver with a failure", failed);
            if (aborted) how += fmt::format(", {} by the wrapper with a failure after Halt", aborted);
            line(fmt::format("packets: all {} handed to the driver completed exactly once ({})", sends, how));
        }
        for (const std::string& b : broken) line("packets: FAILED: " + b);
    } else if (trafficItems > 0) {
        // Tells a reader that the scenario's traffic was not forgotten but did not take place.
        line(fmt::format("traffic: {} item{} described, none run", trafficItems, trafficItems == 1 ? "" : "s"));
    }

    for (const RemovalReport& r : removals) {
        std::string text = fmt::format("removal: card {} pulled from its socket at {}", r.card, milliseconds(r.at));
        // Names the handler that first reached for the missing card, which shows where the driver
        // would meet the removal.
        if (r.firstTouch)
            text += fmt::format("; the driver first touched it after that in {}'s {} at {} (port 0x{:03X})",
                                r.firstTouch->adapter, r.firstTouch->handler, milliseconds(r.firstTouch->time),
                                r.firstTouch->port);
        else
            text += "; the driver did not touch it after that";
        line(text);
        // Without an adapter for the card there are no packets to count. Those that never left the
        // card are a part of those completed as sent, not an addition to them.
        if (!r.adapter.empty())
            line(fmt::format("  {}: {} packets completed by the driver as sent, {} of them never left the card; {} "
                             "completed by the wrapper with a failure after Halt",
                             r.adapter, r.completedAsSent, r.neverLeft, r.abortedAtHalt));
    }
    for (const AdapterReport& a : adapters) {
        // An adapter without a halt time was never halted and has nothing to say here.
        if (!a.haltedAt) continue;
        line(fmt::format("adapter {}: halted at {}; {}", a.name, milliseconds(*a.haltedAt),
                         a.resourcesReturned ? "ports and interrupt given back" : "resources still registered"));
    }

    if (errorLog.empty()) {
        line("error log: empty");
    } else {
        // Picks the ending for "1 entry" or "2 entries".
        line(fmt::format("error log: {} entr{}", errorLog.size(), errorLog.size() == 1 ? "y" : "ies"));
        for (const sim::ErrorLogEntry& e : errorLog) line("  " + sim::describe(e));
    }
    // Checks the driver's allocations after the run; a leak prints both the number of blocks and
    // their bytes.
    if (allocationsLeft == 0) line("memory: nothing left allocated");
    else line(fmt::format("memory: FAILED: {} allocation(s), {} bytes left allocated", allocationsLeft, bytesLeft));
    for (const std::string& f : memoryFaults) line("memory fault: FAILED: " + f);
    if (verifierFaults.empty()) line("verifier: clean");
    for (const std::string& f : verifierFaults) line("verifier: FAILED: " + f);

    // The trace and capture lines depend on a file name being set, not on the counts, so a file
    // with 0 records is still mentioned.
    if (!traceFile.empty()) line(fmt::format("trace: {} records written to {}", traceRecords, traceFile));
    if (!captureFile.empty()) line(fmt::format("capture: {} frames written to {}", captureFrames, captureFile));

    // The detail is printed only for an expectation that failed. The JSON has it for both.
    for (const Expectation& e : expectations) {
        if (e.held) line("expect: held: " + e.what);
        else line(fmt::format("expect: FAILED: {} ({})", e.what, e.detail));
    }
    // Prints the verdict as it was given. Nothing in this method derives it from the FAILED lines
    // above.
    line(passed ? "result: passed" : "result: FAILED");
    return out;
}

std::string refusalJson(const std::string& message) {
    Json j;
    j.open('{');
    // A schema name different from the report's lets a reader tell a refusal from a report before
    // looking at other keys.
    j.field("schema", "pcether-run-error/1");
    j.field("error", message);
    // Written as a number here, so it must be kept equal to kUsage, which refuse() returns.
    j.field("exit_status", 2);
    j.close('}');
    return j.str();
}

// Writes the same facts as text() for programs: times as whole nanoseconds, registers as plain
// numbers, and null for most values that are absent. The order of the calls is the order of the
// keys, and each open() needs its close() at the same depth.
std::string RunReport::json() const {
    Json j;
    j.open('{');
    j.field("schema", "pcether-run-report/1");

    j.key("scenario").open('{');
    j.field("file", scenarioFile);
    j.field("description", description);
    j.field("seed", seed);
    j.field("bus", bus == sim::BusType::Mca ? "mca" : "isa");
    j.key("registry");
    // Null stands for a registry given inline in the scenario, so it cannot be mistaken for a file
    // with an empty name.
    if (registryFile.empty()) j.null();
    else j.value(registryFile);
    j.key("cards").open('[');
    for (const sim::CardSetup& c : cards) {
        const sim::CardDescription& d = c.description;
        j.open('{');
        // The braces widen small register types to a number and refuse to compile if the type ever
        // becomes too wide to fit.
        j.field("io_base", unsigned{d.ioBase});
        j.field("irq", d.irq);
        j.field("station_address", macText(d.stationAddress));
        j.field("connector_a", cableName(c.connectorA.state));
        j.field("segment_a", c.connectorA.segment);
        j.field("connector_b", cableName(c.connectorB.state));
        j.field("segment_b", c.connectorB.segment);
        j.field("eeprom_word4", unsigned{d.eeprom[4]});
        j.close('}');
    }
    j.close(']');
    j.key("faults").open('[');
    for (const std::string& f : faults) j.value(f);
    j.close(']');
    j.key("slots").open('[');
    for (const sim::McaSlot& s : slots) {
        j.open('{');
        j.field("number", s.slot);
        j.field("adapter_id", unsigned{s.pos.AdapterId});
        j.key("pos_data").open('[');
        // The four bytes become one array in slot order, so a reader need not know four key names.
        for (UCHAR b : {s.pos.PosData1, s.pos.PosData2, s.pos.PosData3, s.pos.PosData4}) j.value(unsigned{b});
        j.close(']');
        j.close('}');
    }
    j.close(']');
    j.close('}');

    j.key("warnings").open('[');
    for (const Warning& w : warnings) {
        j.open('{');
        j.key("adapter");
        if (w.adapter.empty()) j.null();
        else j.value(w.adapter);
        j.field("text", w.text);
        j.close('}');
    }
    j.close(']');

    j.key("driver").open('{');
    // Goes through ULONG first. NDIS_STATUS is signed and 32 bits wide, so 0xC0000001 cast
    // straight to 64 bits would be sign-extended to 18446744072635809793 in place of 3221225473.
    j.field("entry_status", static_cast<std::uint64_t>(static_cast<ULONG>(entryStatus)));
    // Left out, and not null, when no image was given.
    if (!driverImage.empty()) j.field("image", driverImage);
    j.field("miniport_registered", miniportRegistered);
    j.field("ndis_version", fmt::format("{}.{}", ndisMajor, ndisMinor));
    j.key("handlers").open('[');
    for (const std::string& h : handlers) j.value(h);
    j.close(']');
    j.key("missing_handlers").open('[');
    for (const std::string& h : missingHandlers) j.value(h);
    j.close(']');
    j.close('}');

    j.key("adapters").open('[');
    for (const AdapterReport& a : adapters) {
        j.open('{');
        j.field("name", a.name);
        j.field("status", static_cast<std::uint64_t>(static_cast<ULONG>(a.status)));
        // The number is for comparing and the text for showing; both come from the same status.
        j.field("status_text", statusName(a.status));
        j.field("initialized_ns", a.initializedAt);
        j.key("ports").open('[');
        for (const sim::PortRegistration& p : a.ports) {
            j.open('{');
            j.field("first", unsigned{p.first});
            j.field("count", unsigned{p.count});
            j.close('}');
        }
        j.close(']');
        j.field("irq", a.irq);
        j.field("latched", a.latched);
        j.field("medium_index", a.mediumIndex);
        j.field("media_mode", static_cast<std::int64_t>(a.mediaMode));
        j.field("failed_silently", a.failedSilently);
        j.key("refusals").open('[');
        for (const sim::Refusal& r : a.refusals) {
            j.open('{');
            j.field("operation", r.operation);
            j.field("status", static_cast<std::uint64_t>(static_cast<ULONG>(r.status)));
            j.field("detail", r.detail);
            j.field("time_ns", r.time);
            j.close('}');
        }
        j.close(']');
        j.key("card");
        if (a.card) {
            const CardState& c = *a.card;
            j.open('{');
            j.field("io_base", unsigned{c.ioBase});
            // Makes a string of one letter. A bare char would be promoted to int and print as its
            // code, 65 for A.
            j.field("connector", std::string(1, c.connector));
            j.field("eeprom_word4", unsigned{c.eepromWord4});
            j.key("registers").open('{');
            // A table of names and values keeps the registers in a fixed order and spares a call
            // for each.
            const std::pair<const char*, std::uint8_t> regs[] = {
                {"CR", c.cr},         {"TCR", c.tcr},       {"DCR", c.dcr},   {"RCR", c.rcr},   {"IMR", c.imr},
                {"PSTART", c.pstart}, {"PSTOP", c.pstop},   {"BNRY", c.bnry}, {"CURR", c.curr},
            };
            for (const auto& [name, v] : regs) j.field(name, unsigned{v});
            j.close('}');
            j.field("station_address", macText(c.par));
            j.close('}');
        } else {
            j.null();
        }
        j.key("media");
        // Separate from `card`: an adapter may have one, both or neither.
        if (a.media) {
            const MediaReport& m = *a.media;
            j.open('{');
            j.field("power_up_connector", std::string(1, m.powerUp));
            j.field("connector", std::string(1, m.connector));
            // The finished sentence stands beside the steps it was made from, so a reader can show
            // one and compute with the other.
            j.field("reason", m.text());
            j.key("steps").open('[');
            for (const MediaStep& st : m.steps) {
                j.open('{');
                j.field("time_ns", st.time);
                // The keys of a step depend on its kind, which is why "kind" comes before them.
                switch (st.kind) {
                case MediaStep::Kind::StatusReads:
                    j.field("kind", "status_reads").field("connector", std::string(1, st.connector));
                    // `hits` goes out as "fault_bit_set" here and as "intact" for a self-test,
                    // following its meaning in each kind.
                    j.field("reads", st.count).field("fault_bit_set", st.hits);
                    break;
                case MediaStep::Kind::Rewrite:
                    j.field("kind", "word4_rewrite").field("from", unsigned{st.from}).field("to", unsigned{st.to});
                    break;
                case MediaStep::Kind::Reload:
                    // A reload keeps the value of EEPROM word 4 in `to`; the connectors are in
                    // `before` and `connector`.
                    j.field("kind", "reload").field("word4", unsigned{st.to});
                    j.field("from_connector", std::string(1, st.before)).field("connector", std::string(1, st.connector));
                    break;
                case MediaStep::Kind::SelfTest:
                    j.field("kind", "self_test").field("connector", std::string(1, st.connector));
                    j.field("frames_sent", st.count).field("came_back", st.back).field("intact", st.hits);
                    j.field("never_left", st.notSent).field("never_left_tsr", unsigned{st.notSentTsr});
                    break;
                }
                j.close('}');
            }
            j.close(']');
            j.field("events_not_kept", static_cast<std::uint64_t>(m.dropped));
            j.close('}');
        } else {
            j.null();
        }
        j.key("halted_ns");
        if (a.haltedAt) j.value(*a.haltedAt);
        else j.null();
        j.field("resources_returned", a.resourcesReturned);
        j.close('}');
    }
    j.close(']');

    j.key("run").open('{');
    j.field("ran_ms", ranMilliseconds);
    j.field("end_ns", endTime);
    j.close('}');
    j.key("traffic").open('{');
    // Written even if the traffic was not run; the flag after it tells the two situations apart.
    j.field("items", static_cast<std::uint64_t>(trafficItems));
    j.field("run", trafficRun);
    j.key("adapters").open('[');
    for (const AdapterReport& a : adapters) {
        // Adapters without wire figures are left out, so this array can be shorter than the
        // top-level one. Match the two by name, not by position.
        if (!a.wire) continue;
        const WireReport& w = *a.wire;
        j.open('{');
        j.field("name", a.name);
        j.field("power_up_connector", std::string(1, a.powerUpConnector));
        j.field("connector_reason", a.connectorReason);
        j.key("wire").open('{');
        j.field("frames_sent", w.framesSent).field("bytes_sent", w.bytesSent).field("arrived", w.arrived);
        j.field("stored", w.stored).field("filtered", w.filtered).field("missed", w.missed);
        j.field("errors", w.errors).field("runts", w.runts).field("unseen", w.unseen);
        j.field("arrived_during_halt", w.arrivedDuringHalt);
        j.close('}');
        j.key("driver").open('{');
        j.field("sends", w.sends).field("indications", w.indicated).field("transfers", w.transfers);
        j.field("bytes_transferred", w.bytesTransferred);
        j.field("sent_ok", w.sentOk).field("sent_failed", w.sentFailed).field("aborted_at_halt", w.abortedAtHalt);
        j.close('}');
        j.key("unread_tallies").open('{');
        j.field("alignment", unsigned{w.unreadTallies[0]}).field("crc", unsigned{w.unreadTallies[1]});
        j.field("missed", unsigned{w.unreadTallies[2]});
        j.close('}');
        // Three views of one list under the OID names: the values, with null for a refused query,
        // then the English names, then the ones the driver does not count.
        j.key("oid_counters").open('{');
        for (const OidCounter& c : a.counters) {
            j.key(c.oid);
            if (c.value) j.value(*c.value);
            else j.null();
        }
        j.close('}');
        j.key("oid_counter_names").open('{');
        for (const OidCounter& c : a.counters) j.field(c.oid, c.name);
        j.close('}');
        j.key("oids_never_counted").open('[');
        for (const OidCounter& c : a.counters) {
            if (c.neverCounted) j.value(c.oid);
        }
        j.close(']');
        j.key("overflows").open('[');
        for (const OverflowReport& o : a.overflows) {
            j.open('{');
            j.field("at_ns", o.at).field("frames_missed", o.framesMissed);
            // Writes both times with the same code. Each is null when the event did not happen,
            // which keeps the four endings of text() distinguishable.
            for (auto [key, t] : {std::pair{"restarted_ns", o.restartedAt}, std::pair{"resumed_ns", o.resumedAt}}) {
                j.key(key);
                if (t) j.value(*t);
                else j.null();
            }
            j.close('}');
        }
        j.close(']');
        // The count may be larger than the array above, which holds only the overflows that were
        // listed.
        j.field("overflow_count", a.overflowCount).field("overflows_recovered", a.overflowsRecovered);
        j.close('}');
    }
    j.close(']');
    j.key("stations").open('[');
    for (const StationReport& r : stations) {
        j.open('{');
        j.field("name", r.name).field("role", r.role).field("where", r.where).field("ip", r.ip);
        j.field("mac", macText(r.mac));
        j.field("pings_sent", static_cast<std::uint64_t>(r.pingsSent));
        j.field("pings_answered", static_cast<std::uint64_t>(r.pingsAnswered));
        j.key("round_trips_ns").open('[');
        // Gives every single time, where text() reduces them to minimum, mean and maximum.
        for (sim::Nanoseconds t : r.roundTrips) j.value(t);
        j.close(']');
        j.field("echo_requests_seen", r.echoRequestsSeen);
        j.field("udp_sent", r.udpSent).field("udp_send_errors", r.udpSendErrors).field("udp_delivered", r.udpDelivered);
        j.field("frames_sent", r.framesSent).field("frames_received", r.framesReceived);
        j.field("frames_aborted", r.framesAborted).field("bad_frames", r.badFrames);
        j.key("binding");
        if (r.link) {
            const sim::LinkResults& l = *r.link;
            j.open('{');
            j.field("indications", l.indications).field("transfers", l.transfers);
            j.field("transfer_failures", l.transferFailures).field("sends", l.sends);
            j.field("sends_completed", l.sendsCompleted).field("sends_failed", l.sendsFailed);
            j.field("unknown_completions", l.unknownCompletions);
            // Comes from the station and not from the link results, but is written inside the
            // binding, so it disappears with it when there is no link.
            j.field("sends_outstanding", static_cast<std::uint64_t>(r.sendsOutstanding));
            j.field("cpu_ns", l.cpuTime);
            j.close('}');
        } else {
            j.null();
        }
        j.key("replays").open('[');
        for (const std::string& n : r.replays) j.value(n);
        j.close(']');
        j.key("notes").open('[');
        for (const std::string& n : r.notes) j.value(n);
        j.close(']');
        j.key("http");
        if (r.http) {
            const sim::HttpServer::Statistics& h = *r.http;
            j.open('{').field("accepted", h.accepted).field("refused", h.refused).field("timed_out", h.timedOut);
            j.field("most_at_once", static_cast<std::uint64_t>(h.mostAtOnce)).field("requests", h.requests);
            j.field("errors", h.errors).field("bytes_sent", h.bytesSent).field("bytes_taken", h.bytesSunk);
            j.close('}');
        } else {
            j.null();
        }
        j.close('}');
    }
    j.close(']');
    j.close('}');

    j.key("bridges").open('[');
    for (const BridgeReport& b : bridges) {
        const sim::TapBridge::Statistics& t = b.stats;
        j.open('{');
        j.field("interface", b.interface).field("segment", b.segment);
        j.field("to_kernel", t.toKernel).field("bytes_to_kernel", t.bytesToKernel).field("not_taken", t.notTaken);
        j.field("bad_fcs_dropped", t.badFcsDropped).field("from_kernel", t.fromKernel);
        j.field("bytes_from_kernel", t.bytesFromKernel).field("sent", t.sent).field("aborted", t.aborted);
        j.field("queue_dropped", t.queueDropped).field("too_long_dropped", t.tooLongDropped);
        j.field("too_short_dropped", t.tooShortDropped);
        j.field("deepest_queue", static_cast<std::uint64_t>(t.deepestQueue));
        j.close('}');
    }
    j.close(']');
    j.key("pacing");
    // Null when the run was not paced to the wall clock, which differs from a paced run with no
    // lag, where the numbers are zero.
    if (pacing) {
        j.open('{').field("wall_ns", pacing->wall).field("worst_lag_ns", pacing->lag.worst);
        j.field("behind_ns", pacing->lag.behindFor).field("spells_behind", pacing->lag.spells);
        j.close('}');
    } else {
        j.null();
    }
    // An empty string, not null, when nothing stopped the run.
    j.field("stopped_by", stoppedBy);

    j.key("removals").open('[');
    for (const RemovalReport& r : removals) {
        j.open('{');
        j.field("card", static_cast<std::uint64_t>(r.card)).field("at_ns", r.at);
        j.key("first_touch");
        // Null says that the driver left the card alone after the removal.
        if (r.firstTouch) {
            j.open('{');
            j.field("adapter", r.firstTouch->adapter).field("handler", r.firstTouch->handler);
            j.field("time_ns", r.firstTouch->time).field("port", unsigned{r.firstTouch->port});
            j.close('}');
        } else {
            j.null();
        }
        j.key("adapter");
        if (r.adapter.empty()) j.null();
        else j.value(r.adapter);
        j.field("completed_as_sent", r.completedAsSent).field("never_left", r.neverLeft);
        j.field("aborted_at_halt", r.abortedAtHalt);
        j.close('}');
    }
    j.close(']');
    j.key("error_log").open('[');
    for (const sim::ErrorLogEntry& e : errorLog) {
        j.open('{');
        j.field("time_ns", e.time);
        j.field("adapter", e.adapter);
        j.field("code", static_cast<std::uint64_t>(e.code));
        // The low 16 bits of the code are the event number: 0xC0001388 gives 0x1388, which is
        // 5000.
        j.field("event", static_cast<std::uint64_t>(e.code & 0xFFFF));
        j.field("text", sim::describe(e));
        j.key("values").open('[');
        // The raw values stay as numbers in their logged order, next to the described text.
        for (ULONG v : e.values) j.value(static_cast<std::uint64_t>(v));
        j.close(']');
        j.close('}');
    }
    j.close(']');

    // Gathers the checks that apply to any scenario. If they all held, the numbers are 0 and the
    // arrays empty.
    j.key("invariants").open('{');
    j.field("sends_not_completed", sendsNotCompleted);
    j.field("allocations_left", static_cast<std::uint64_t>(allocationsLeft));
    j.field("bytes_left", static_cast<std::uint64_t>(bytesLeft));
    j.key("memory_faults").open('[');
    for (const std::string& f : memoryFaults) j.value(f);
    j.close(']');
    j.key("verifier_faults").open('[');
    for (const std::string& f : verifierFaults) j.value(f);
    j.close(']');
    j.close('}');

    j.key("trace");
    // The file name decides between null and an object, the same test as in text().
    if (traceFile.empty()) {
        j.null();
    } else {
        j.open('{').field("file", traceFile).field("records", traceRecords);
        j.close('}');
    }
    j.key("capture");
    if (captureFile.empty()) {
        j.null();
    } else {
        j.open('{').field("file", captureFile).field("frames", captureFrames);
        j.close('}');
    }

    j.key("expectations").open('[');
    for (const Expectation& e : expectations) {
        j.open('{');
        j.field("what", e.what);
        j.field("held", e.held);
        // Written for held expectations too, so a reader can see how they were met.
        j.field("detail", e.detail);
        j.close('}');
    }
    j.close(']');
    j.field("passed", passed);
    j.close('}');
    return j.str();
}

}  // namespace pcether::tools
