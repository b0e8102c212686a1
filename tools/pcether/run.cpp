#include "tools/pcether/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "driver/adapter.h"
#include "sim/guest/guest_driver.h"
#include "driver/handlers.h"
#include "sim/card/card.h"
#include "sim/machine/machine.h"
#include "sim/ndis/wrapper.h"
#include "sim/net/pcap_recorder.h"
#include "sim/net/segment.h"
#include "tools/pcether/traffic.h"

namespace pcether::tools {
namespace {

// Virtual time runs in slices of this size, whatever the display, so that a
// run is the same with and without progress shown.
constexpr sim::Nanoseconds kSlice = sim::milliseconds(1);

// True when writing `path` would overwrite one of `inputs`.
bool overwritesInput(const std::string& path, const std::vector<std::string>& inputs) {
    for (const std::string& in : inputs) {
        std::error_code ec;
        if (!in.empty() && std::filesystem::equivalent(path, in, ec) && !ec) return true;
    }
    return false;
}

// Counts the frames on a segment, for the progress display.
class FrameCounter : public sim::Attachment {
public:
    FrameCounter(sim::Segment& segment, std::uint64_t& count) : count_(count) { segment.attach(*this); }
    void frameArrived(const sim::FrameBytes&, bool) override { ++count_; }

private:
    std::uint64_t& count_;
};

// Counts the frames on a segment by their source address, for the frames
// each card put on the wire.
class SourceCounter : public sim::Attachment {
public:
    explicit SourceCounter(sim::Segment& segment) { segment.attach(*this); }
    void frameArrived(const sim::FrameBytes& f, bool) override {
        if (f.size() < 14) return;
        sim::MacAddress from;
        std::copy(f.begin() + 6, f.begin() + 12, from.begin());
        auto& [frames, bytes] = counts[from];
        ++frames;
        bytes += f.size();
    }
    std::map<sim::MacAddress, std::pair<std::uint64_t, std::uint64_t>> counts;
};

// What reached the card from its cable, and each overflow of its ring: from
// the first frame missed to the next one the receiver stored again.
void fillReceived(const sim::Card& constCard, WireReport& w, std::vector<OverflowReport>& overflows) {
    auto& card = const_cast<sim::Card&>(constCard);
    bool locked = false;
    for (const sim::FrameRecord& r : card.controller().frameRecord()) {
        ++w.arrived;
        switch (r.fate) {
        case sim::FrameFate::Stored: ++w.stored; break;
        case sim::FrameFate::Filtered: ++w.filtered; break;
        case sim::FrameFate::Missed: ++w.missed; break;
        case sim::FrameFate::Error: ++w.errors; break;
        case sim::FrameFate::Runt: ++w.runts; break;
        case sim::FrameFate::Unseen: ++w.unseen; break;
        }
        if (r.fate == sim::FrameFate::Missed) {
            if (!locked) overflows.push_back({r.time, 0, std::nullopt});
            locked = true;
            ++overflows.back().framesMissed;
        } else if (r.fate == sim::FrameFate::Stored && locked) {
            overflows.back().resumedAt = r.time;
            locked = false;
        }
    }
}

char connectorLetter(sim::Connector c) { return c == sim::Connector::A ? 'A' : 'B'; }

// A frame the card put on its cable, and when its last bit left.
struct SentFrame {
    sim::Nanoseconds time;
    std::vector<std::uint8_t> bytes;
};
// The end of a transmission, whether or not its frame left the card.
struct TransmitEnd {
    sim::Nanoseconds began, time;
    std::uint8_t tsr;
    char connector;  // the transmission began on it
};

// Media selection as the card saw it between `from` and `to`: the interface
// chip's log, with the frames the card sent meanwhile (in Initialize only the
// self-test sends, in external loopback) put in by time. A frame sent in
// external loopback on a sound or noisy cable is heard back as its last bit
// leaves, so the card's record of arrivals holds its copy at the same time.
MediaReport mediaReport(sim::Card& card, char powerUp, sim::Nanoseconds from, sim::Nanoseconds to,
                        const std::vector<SentFrame>& sent, const std::vector<TransmitEnd>& ends) {
    MediaReport m;
    m.powerUp = powerUp;
    m.connector = connectorLetter(card.chip().activeConnector());
    m.dropped = card.chip().mediaLogDropped();

    // Word 4 as it stood before each entry, from power-up.
    std::uint16_t word = card.description().eeprom[sim::chip::kConfigWord];
    std::vector<MediaStep> chipSteps;
    for (const sim::MediaLogEntry& e : card.chip().mediaLog()) {
        bool inside = e.time >= from && e.time <= to;
        MediaStep st;
        st.time = e.time;
        st.connector = connectorLetter(e.connector);
        switch (e.kind) {
        case sim::MediaLogEntry::Kind::StatusReads:
            st.kind = MediaStep::Kind::StatusReads;
            st.count = e.reads;
            st.hits = e.faultReads;
            break;
        case sim::MediaLogEntry::Kind::ConfigWordChanged:
            // An erase and the write after it make one rewrite.
            st.kind = MediaStep::Kind::Rewrite;
            st.from = word;
            st.to = e.word;
            word = e.word;
            if (inside && !chipSteps.empty() && chipSteps.back().kind == MediaStep::Kind::Rewrite) {
                chipSteps.back().to = e.word;
                continue;
            }
            break;
        case sim::MediaLogEntry::Kind::Reload:
            st.kind = MediaStep::Kind::Reload;
            st.before = connectorLetter(e.before);
            st.to = e.word;
            break;
        }
        if (inside) chipSteps.push_back(st);
    }

    std::size_t next = 0;
    auto flushUpTo = [&](sim::Nanoseconds t) {
        for (; next < chipSteps.size() && chipSteps[next].time <= t; ++next) m.steps.push_back(chipSteps[next]);
    };
    const std::vector<sim::FrameRecord>& heard = card.controller().frameRecord();
    auto selfTestAt = [&](sim::Nanoseconds t, char c) -> MediaStep& {
        flushUpTo(t);
        if (m.steps.empty() || m.steps.back().kind != MediaStep::Kind::SelfTest || m.steps.back().connector != c) {
            MediaStep st;
            st.kind = MediaStep::Kind::SelfTest;
            st.time = t;
            st.connector = c;
            m.steps.push_back(st);
        }
        return m.steps.back();
    };
    // Every transmission ends once; one whose frame left the card on its
    // cable ended as the frame left. Each is put in at the time it began.
    std::size_t h = 0, f = 0;
    for (const TransmitEnd& x : ends) {
        while (f < sent.size() && sent[f].time < x.time) ++f;
        const bool left = f < sent.size() && sent[f].time == x.time;
        if (x.began < from || x.time > to) continue;
        MediaStep& st = selfTestAt(x.began, x.connector);
        if (!left) {
            ++st.notSent;
            st.notSentTsr = x.tsr;
            continue;
        }
        ++st.count;
        while (h < heard.size() && heard[h].time < x.time) ++h;
        if (h < heard.size() && heard[h].time == x.time) {
            ++st.back;
            if (heard[h].fate == sim::FrameFate::Stored && heard[h].bytes == sent[f].bytes) ++st.hits;
            ++h;
        }
        ++f;
    }
    flushUpTo(to);
    return m;
}

// The driver's statistics, asked for as NDIS asks for them.
std::vector<OidCounter> readCounters(sim::Wrapper& wrapper, sim::MiniportBlock& block) {
    static const std::pair<const char*, NDIS_OID> oids[] = {
        {"frames sent", OID_GEN_XMIT_OK},
        {"frames received", OID_GEN_RCV_OK},
        {"send errors", OID_GEN_XMIT_ERROR},
        {"receive errors", OID_GEN_RCV_ERROR},
        {"missed for no buffer", OID_GEN_RCV_NO_BUFFER},
        {"alignment errors", OID_802_3_RCV_ERROR_ALIGNMENT},
        {"sent after one collision", OID_802_3_XMIT_ONE_COLLISION},
        {"sent after more collisions", OID_802_3_XMIT_MORE_COLLISIONS},
    };
    std::vector<OidCounter> out;
    const NDIS_MINIPORT_CHARACTERISTICS& t = wrapper.characteristics();
    for (const auto& [name, oid] : oids) {
        OidCounter c{name, std::nullopt};
        if (t.QueryInformationHandler) {
            ULONG value = 0, written = 0, needed = 0;
            NDIS_STATUS status = wrapper.callHandler(&block, "QueryInformation", [&] {
                return t.QueryInformationHandler(block.context, oid, &value, sizeof value, &written, &needed);
            });
            if (status == NDIS_STATUS_SUCCESS && written == sizeof value) c.value = value;
        }
        out.push_back(std::move(c));
    }
    return out;
}

const char* faultName(sim::CardFaultKind k) {
    switch (k) {
    case sim::CardFaultKind::Removed: return "card removed";
    case sim::CardFaultKind::RemoteDmaStuck: return "remote DMA stuck";
    case sim::CardFaultKind::EepromWontProgram: return "EEPROM will not program";
    case sim::CardFaultKind::EepromNeverReady: return "EEPROM never ready";
    case sim::CardFaultKind::StuckRam: return "stuck card-memory bits";
    case sim::CardFaultKind::Cable: return "cable change";
    }
    return "?";
}

sim::MediumState mediumOf(sim::CableState s) {
    switch (s) {
    case sim::CableState::Sound: return sim::MediumState::Sound;
    case sim::CableState::Noisy: return sim::MediumState::Noisy;
    case sim::CableState::Faulty: return sim::MediumState::Faulty;
    case sim::CableState::None: return sim::MediumState::None;
    }
    return sim::MediumState::None;
}

void applyFault(sim::Card& card, const sim::CardFault& f) {
    sim::FaultPlan& plan = card.faults();
    switch (f.kind) {
    case sim::CardFaultKind::Removed: plan.removed = true; break;
    case sim::CardFaultKind::RemoteDmaStuck: plan.remoteDmaStuck = true; break;
    case sim::CardFaultKind::EepromWontProgram: plan.eepromWontProgram = true; break;
    case sim::CardFaultKind::EepromNeverReady: plan.eepromNeverReady = true; break;
    case sim::CardFaultKind::StuckRam: plan.ramFaults[f.address] = f.bits; break;
    case sim::CardFaultKind::Cable: card.chip().setMedium(f.connector, mediumOf(f.cable)); break;
    }
}

CardState cardState(const sim::Card& constCard) {
    // The chip's accessors are not const; reading them changes nothing.
    auto& card = const_cast<sim::Card&>(constCard);
    const sim::ControllerRegisters& r = card.controller().registers();
    CardState s;
    s.ioBase = card.description().ioBase;
    s.connector = card.chip().activeConnector() == sim::Connector::A ? 'A' : 'B';
    s.eepromWord4 = card.chip().eeprom().word(4);
    s.cr = r.cr;
    s.tcr = r.tcr;
    s.dcr = r.dcr;
    s.rcr = r.rcr;
    s.imr = r.imr;
    s.pstart = r.pstart;
    s.pstop = r.pstop;
    s.bnry = r.bnry;
    s.curr = r.curr;
    s.par = r.par;
    return s;
}

void fillDriver(RunReport& report, sim::Wrapper& wrapper) {
    report.miniportRegistered = wrapper.miniportRegistered();
    if (!report.miniportRegistered) return;
    const NDIS_MINIPORT_CHARACTERISTICS& t = wrapper.characteristics();
    report.ndisMajor = t.MajorNdisVersion;
    report.ndisMinor = t.MinorNdisVersion;
    const std::pair<const char*, bool> handlers[] = {
        {"CheckForHang", t.CheckForHangHandler != nullptr}, {"DisableInterrupt", t.DisableInterruptHandler != nullptr},
        {"EnableInterrupt", t.EnableInterruptHandler != nullptr}, {"Halt", t.HaltHandler != nullptr},
        {"HandleInterrupt", t.HandleInterruptHandler != nullptr}, {"Initialize", t.InitializeHandler != nullptr},
        {"ISR", t.ISRHandler != nullptr}, {"QueryInformation", t.QueryInformationHandler != nullptr},
        {"Reconfigure", t.ReconfigureHandler != nullptr}, {"Reset", t.ResetHandler != nullptr},
        {"Send", t.SendHandler != nullptr}, {"SetInformation", t.SetInformationHandler != nullptr},
        {"TransferData", t.TransferDataHandler != nullptr},
    };
    for (const auto& [name, present] : handlers) (present ? report.handlers : report.missingHandlers).push_back(name);
}

std::string codesText(const std::vector<NDIS_ERROR_CODE>& codes) {
    std::string out;
    for (NDIS_ERROR_CODE c : codes) out += fmt::format("{}0x{:08X}", out.empty() ? "" : ", ", c);
    return out.empty() ? "none" : out;
}

void checkExpectations(const sim::Scenario& s, RunReport& report) {
    auto expect = [&](std::string what, bool held, std::string detail) {
        report.expectations.push_back({std::move(what), held, held ? std::string() : std::move(detail)});
    };
    for (const AdapterReport& a : report.adapters) {
        const sim::AdapterExpectation* e = nullptr;
        for (const sim::AdapterExpectation& x : s.expect.adapters) {
            if (sim::equalsIgnoringCase(x.adapter, a.name)) e = &x;
        }
        bool wantUp = !e || !e->initializes || *e->initializes;
        bool up = a.status == NDIS_STATUS_SUCCESS;
        expect(fmt::format("{} initializes {}", a.name, wantUp ? "successfully" : "with a failure"), up == wantUp,
               fmt::format("Initialize returned {}", statusName(a.status)));
        if (!e) continue;
        if (e->connector) {
            char want = *e->connector == sim::Connector::A ? 'A' : 'B';
            expect(fmt::format("{} is on connector {}", a.name, want), a.card && a.card->connector == want,
                   a.card ? fmt::format("it is on connector {}", a.card->connector) : "no card was brought up");
        }
        if (e->errorLog) {
            std::vector<NDIS_ERROR_CODE> codes;
            for (const sim::ErrorLogEntry& l : report.errorLog) {
                if (sim::equalsIgnoringCase(l.adapter, a.name)) codes.push_back(l.code);
            }
            expect(fmt::format("{} logs {}", a.name, codesText(*e->errorLog)), codes == *e->errorLog,
                   fmt::format("it logged {}", codesText(codes)));
        }
    }
    auto station = [&](const std::string& name) -> const StationReport* {
        for (const StationReport& r : report.stations) {
            if (sim::equalsIgnoringCase(r.name, name)) return &r;
        }
        return nullptr;
    };
    for (const sim::PeerExpectation& p : s.expect.peers) {
        const StationReport* r = station(p.peer);
        if (p.pingReplies)
            expect(fmt::format("{} gets at least {} ping replies", p.peer, *p.pingReplies),
                   r && r->pingsAnswered >= *p.pingReplies,
                   r ? fmt::format("{} of {} answered", r->pingsAnswered, r->pingsSent) : "no such station ran");
        if (p.udpDelivered)
            expect(fmt::format("{} has at least {} UDP datagrams delivered", p.peer, *p.udpDelivered),
                   r && r->udpDelivered >= *p.udpDelivered,
                   r ? fmt::format("{} delivered", r->udpDelivered) : "no such station ran");
    }
    if (s.expect.overflowsRecovered) {
        std::uint64_t recovered = 0;
        for (const AdapterReport& a : report.adapters) {
            for (const OverflowReport& o : a.overflows) recovered += o.resumedAt ? 1 : 0;
        }
        expect(fmt::format("at least {} receive overflows recovered", *s.expect.overflowsRecovered),
               recovered >= *s.expect.overflowsRecovered, fmt::format("{} recovered", recovered));
    }
    if (s.expect.clean) {
        bool returned = true;
        for (const AdapterReport& a : report.adapters) {
            if (a.haltedAt && !a.resourcesReturned) returned = false;
        }
        bool completed = report.sendsNotCompleted == 0;
        for (const StationReport& r : report.stations) {
            if (r.link && (r.link->unknownCompletions || r.sendsOutstanding)) completed = false;
        }
        bool clean = report.allocationsLeft == 0 && report.memoryFaults.empty() && report.verifierFaults.empty() &&
                     returned && completed;
        expect("the driver leaves nothing behind (memory, registrations, packets, verifier)", clean,
               "see the invariants, memory and verifier lines");
    }
    report.passed = report.miniportRegistered;
    for (const Expectation& e : report.expectations) report.passed = report.passed && e.held;
}

}  // namespace

int runScenario(const sim::Scenario& s, const RunOptions& options, RunReport& report, std::string* error) {
    std::uint64_t seed = options.seed.value_or(s.seed);
    sim::Nanoseconds duration =
        options.durationMs ? static_cast<sim::Nanoseconds>(*options.durationMs * 1e6 + 0.5) : s.duration;

    report.scenarioFile = s.file;
    report.description = s.description;
    report.registryFile = s.registryFile;
    report.seed = seed;
    report.bus = s.bus;
    report.cards = s.cards;
    report.slots = s.mcaSlots;
    report.warnings = configurationWarnings(s);

    // Outputs are opened before anything runs, and never over an input.
    if (!options.tracePath.empty() && !options.pcapPath.empty()) {
        std::error_code ec;
        if (options.tracePath == options.pcapPath || std::filesystem::equivalent(options.tracePath, options.pcapPath, ec)) {
            *error = "the trace and the capture cannot go to the same file";
            return kUsage;
        }
    }
    for (const std::string* out : {&options.tracePath, &options.pcapPath}) {
        if (!out->empty() && overwritesInput(*out, options.inputFiles)) {
            *error = fmt::format("{}: is an input of this run; it is not overwritten", *out);
            return kUsage;
        }
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> traceFile(nullptr, &std::fclose);
    if (!options.tracePath.empty()) {
        traceFile.reset(std::fopen(options.tracePath.c_str(), "w"));
        if (!traceFile) {
            *error = fmt::format("{}: cannot be written", options.tracePath);
            return kUsage;
        }
    }
    std::unique_ptr<sim::PcapFile> capture;
    if (!options.pcapPath.empty()) {
        std::string why;
        capture = sim::PcapFile::open(options.pcapPath, &why);
        if (!capture) {
            *error = fmt::format("{}: cannot be written: {}", options.pcapPath, why);
            return kUsage;
        }
    }

    sim::Machine machine(seed, s.timing);
    std::optional<sim::TraceFileWriter> traceWriter;
    if (traceFile) {
        sim::TraceDecoder decoder;
        for (const sim::CardSetup& c : s.cards) decoder.addCard(c.description.ioBase);
        traceWriter.emplace(traceFile.get(), std::move(decoder));
        machine.trace().enable(true);
        machine.trace().streamTo(&*traceWriter);
    }

    // The segments, each with a frame counter and, for --pcap, a recorder;
    // they outlive the cards plugged into them.
    std::uint64_t frames = 0;
    std::vector<std::unique_ptr<sim::Segment>> segments;
    std::vector<std::unique_ptr<sim::Attachment>> taps;
    std::vector<SourceCounter*> sources;
    for (std::size_t i = 0; i < s.segments.size(); ++i) {
        segments.push_back(std::make_unique<sim::Segment>(machine));
        taps.push_back(std::make_unique<FrameCounter>(*segments.back(), frames));
        auto counter = std::make_unique<SourceCounter>(*segments.back());
        sources.push_back(counter.get());
        taps.push_back(std::move(counter));
        if (capture) taps.push_back(std::make_unique<sim::PcapRecorder>(*segments.back(), *capture));
    }
    auto segmentNamed = [&](const std::string& name) -> sim::Segment* {
        for (std::size_t i = 0; i < s.segments.size(); ++i) {
            if (sim::equalsIgnoringCase(s.segments[i].name, name)) return segments[i].get();
        }
        return nullptr;
    };

    std::vector<std::unique_ptr<sim::Card>> cards;
    std::vector<char> powerUpConnector;
    std::vector<sim::CardDescription> descriptions = s.cardDescriptions();
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        auto card = std::make_unique<sim::Card>(machine, descriptions[i]);
        if (sim::Segment* g = segmentNamed(s.cards[i].connectorA.segment)) card->plug(sim::Connector::A, g);
        if (sim::Segment* g = segmentNamed(s.cards[i].connectorB.segment)) card->plug(sim::Connector::B, g);
        for (const sim::CardFault& f : s.cards[i].faults) {
            report.faults.push_back(fmt::format("card {}: {} from {:.3f} ms", i + 1, faultName(f.kind),
                                                static_cast<double>(f.at) / 1e6));
            sim::Card* c = card.get();
            if (f.at == 0) applyFault(*c, f);
            else machine.events().schedule(f.at, [c, f] { applyFault(*c, f); });
        }
        powerUpConnector.push_back(card->chip().activeConnector() == sim::Connector::A ? 'A' : 'B');
        cards.push_back(std::move(card));
    }

    sim::Wrapper wrapper(machine);
    wrapper.setMcaSlots(s.mcaSlots);
    sim::Wrapper::Binding binding(wrapper);

    // The NT image on the emulated i386, when one is given; else the host build.
    std::unique_ptr<sim::guest::GuestDriver> guest;
    if (!options.driverImage.empty()) {
        guest = std::make_unique<sim::guest::GuestDriver>(wrapper, options.driverImage);
        report.driverImage = options.driverImage;
    }

    std::vector<sim::MiniportBlock*> running;
    bool adaptersInitialized = false;
    auto initializeAdapters = [&] {
    adaptersInitialized = true;
    for (const sim::AdapterConfig& config : s.registry.adapters()) {
        sim::MiniportBlock& block = wrapper.addAdapter(config);
        std::size_t logged = wrapper.errorLog().size();
        sim::Nanoseconds startedAt = machine.now();
        // What each card sends while this adapter initializes.
        std::vector<std::vector<SentFrame>> sent(cards.size());
        std::vector<std::vector<TransmitEnd>> ends(cards.size());
        for (std::size_t i = 0; i < cards.size(); ++i) {
            cards[i]->onTransmit = [&machine, &sent, i](const std::vector<std::uint8_t>& f) {
                sent[i].push_back({machine.now(), f});
            };
            cards[i]->controller().onTransmitEnd = [&machine, &ends, i](std::uint8_t tsr, sim::Connector c,
                                                                        sim::Nanoseconds began) {
                ends[i].push_back({began, machine.now(), tsr, connectorLetter(c)});
            };
        }
        AdapterReport a;
        a.name = block.name();
        a.status = wrapper.initializeAdapter(block);
        a.initializedAt = machine.now();
        for (std::unique_ptr<sim::Card>& card : cards) {
            card->onTransmit = nullptr;
            card->controller().onTransmitEnd = nullptr;
        }
        a.ports = block.ports;
        a.irq = block.irq;
        a.latched = block.interruptMode == NdisInterruptLatched;
        a.mediumIndex = block.selectedMedium;
        a.mediaMode = guest ? guest->readLong("MediaMode") : MediaMode;
        a.refusals = block.refusals;
        a.failedSilently = a.status != NDIS_STATUS_SUCCESS && wrapper.errorLog().size() == logged;
        if (a.status == NDIS_STATUS_SUCCESS) {
            for (std::size_t i = 0; i < cards.size(); ++i) {
                if (block.ports.empty() || cards[i]->description().ioBase != block.ports.front().first) continue;
                a.card = cardState(*cards[i]);
                a.powerUpConnector = powerUpConnector[i];
                a.media = mediaReport(*cards[i], powerUpConnector[i], startedAt, a.initializedAt, sent[i], ends[i]);
                a.connectorReason = a.media->text();
            }
            running.push_back(&block);
        }
        report.adapters.push_back(std::move(a));
    }
    };
    if (guest) {
        // As NT 3.5 does it: each adapter's Initialize runs inside the
        // registration, so inside DriverEntry, and INIT goes when it returns.
        guest->onRegistered = initializeAdapters;
        report.entryStatus = wrapper.loadDriver(guest->entryRoutine());
        guest->onRegistered = nullptr;
    } else {
        report.entryStatus = wrapper.loadDriver(DriverEntry);
    }
    // A guest fault ends the run where it is seen: after bring-up, each
    // slice of the run, and the halt.
    auto stopOnGuestFault = [&] {
        if (guest && !guest->fault().empty()) throw sim::guest::GuestFault(guest->fault());
    };
    stopOnGuestFault();
    // With no registration the wrapper still offers the adapters (and refuses them).
    if (!adaptersInitialized) initializeAdapters();
    stopOnGuestFault();
    fillDriver(report, wrapper);
    report.noAdapterKey = s.registry.adapters().empty();

    // The stacks above the adapters and the peers on the segments; traffic
    // times count from here.
    std::unique_ptr<TrafficRun> traffic;
    if (!s.stacks.empty() || !s.peers.empty()) {
        traffic = std::make_unique<TrafficRun>(s, wrapper, running, segmentNamed);
        report.trafficRun = true;
    }

    sim::Nanoseconds end = machine.now() + duration;
    while (machine.now() < end) {
        wrapper.run(std::min(kSlice, end - machine.now()));
        stopOnGuestFault();
        if (options.progress) options.progress(machine.now(), end, frames);
    }
    report.ranMilliseconds = static_cast<double>(duration) / 1e6;
    report.endTime = machine.now();
    report.trafficItems = 0;
    for (const sim::StackSetup& st : s.stacks) report.trafficItems += st.traffic.size();
    for (const sim::PeerSetup& p : s.peers) report.trafficItems += p.traffic.size();

    // What each running adapter did, read before it goes down.
    for (sim::MiniportBlock* block : running) {
        AdapterReport* a = nullptr;
        for (AdapterReport& x : report.adapters) {
            if (x.name == block->name()) a = &x;
        }
        a->counters = readCounters(wrapper, *block);
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (!a->card || cards[i]->description().ioBase != a->card->ioBase) continue;
            WireReport w;
            if (block->filterAddress) {
                for (SourceCounter* c : sources) {
                    auto it = c->counts.find(*block->filterAddress);
                    if (it == c->counts.end()) continue;
                    w.framesSent += it->second.first;
                    w.bytesSent += it->second.second;
                }
            }
            fillReceived(*cards[i], w, a->overflows);
            w.indicated = block->indications.size();
            w.transfers = block->transfers.size();
            for (const sim::TransferRecord& t : block->transfers) w.bytesTransferred += t.transferred;
            w.unreadTallies = cards[i]->controller().registers().cntr;
            w.sends = block->sendSerial;
            a->wire = w;
        }
    }

    for (sim::MiniportBlock* block : running) {
        wrapper.haltAdapter(*block);
        for (AdapterReport& a : report.adapters) {
            if (a.name != block->name()) continue;
            a.haltedAt = machine.now();
            a.resourcesReturned = block->ports.empty() && block->irq < 0;
        }
    }
    stopOnGuestFault();
    report.sendsNotCompleted = wrapper.checkSendsCompleted();
    if (traffic) {
        report.stations = traffic->results();
        for (const std::string& n : traffic->notes()) report.warnings.push_back({"", n});
        traffic.reset();
    }
    report.errorLog = wrapper.errorLog();
    report.allocationsLeft = wrapper.allocations().size();
    report.bytesLeft = wrapper.bytesAllocated();
    report.memoryFaults = wrapper.memoryFaults();
    report.verifierFaults = wrapper.verifierFaults();

    if (traceWriter) {
        machine.trace().streamTo(nullptr);
        machine.trace().enable(false);
        report.traceFile = options.tracePath;
        report.traceRecords = traceWriter->written();
        bool ok = traceWriter->ok() && std::fflush(traceFile.get()) == 0;
        if (!ok) {
            *error = fmt::format("{}: the trace could not be written whole", options.tracePath);
            return kUsage;
        }
    }
    if (capture) {
        report.captureFile = options.pcapPath;
        report.captureFrames = capture->frames();
        if (!capture->flush()) {
            *error = fmt::format("{}: the capture could not be written whole", options.pcapPath);
            return kUsage;
        }
    }

    checkExpectations(s, report);
    return report.passed ? kPassed : kFailed;
}

}  // namespace pcether::tools
