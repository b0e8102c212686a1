#include "tools/pcether/run.h"

#include <fmt/format.h>
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <cstring>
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
#include "sim/net/tap_bridge.h"
#include "tools/pcether/counters.h"
#include "tools/pcether/observation.h"
#include "tools/pcether/traffic.h"

namespace pcether::tools {

void OverflowTally::missed(sim::Nanoseconds at) {
    // Missed again after a restart: the receiver locked anew.
    if (!locked_ || restarted_) {
        ++count_;
        if (listed_.size() < kListed) listed_.push_back({at, 0, {}, {}});
    }
    if (count_ <= kListed) ++listed_.back().framesMissed;
    locked_ = true;
    restarted_ = false;
}

void OverflowTally::stored(sim::Nanoseconds at) {
    if (!locked_) return;
    if (count_ <= kListed) listed_.back().resumedAt = at;
    ++recovered_;
    locked_ = false;
}

void OverflowTally::restarted(sim::Nanoseconds at) {
    if (!locked_ || restarted_) return;
    restarted_ = true;
    if (count_ <= kListed) listed_.back().restartedAt = at;
}

namespace {

// Virtual time runs in slices of this size, whatever the display, so that a
// run is the same with and without progress shown.
constexpr sim::Nanoseconds kSlice = sim::milliseconds(1);

// With a bridge, virtual time runs ahead of the wall clock by at most this
// much before it waits, and frames from the kernel are taken at least this often.
constexpr sim::Nanoseconds kBridgedSlice = sim::microseconds(200);

// SIGINT and SIGTERM end a bridged run early, with its halt and report.
volatile std::sig_atomic_t stopSignal = 0;
extern "C" void onStopSignal(int signal) { stopSignal = signal; }

class StopSignals {
public:
    StopSignals() {
        stopSignal = 0;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    int caught() const { return stopSignal; }

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

// The interfaces to bridge, each with its segment: the scenario's and --tap's.
std::vector<sim::BridgeSetup> bridgesOf(const sim::Scenario& s, const std::string& tap, std::string* error) {
    std::vector<sim::BridgeSetup> out = s.bridges;
    if (tap.empty()) return out;
    if (s.segments.size() != 1) {
        *error = s.segments.empty() ? "--tap: the scenario has no segment to bridge"
                                    : fmt::format("--tap: the scenario has {} segments; name the one to bridge in a "
                                                  "[[bridge]] table",
                                                  s.segments.size());
        return {};
    }
    for (const sim::BridgeSetup& b : out) {
        if (b.interface == tap) {
            *error = fmt::format("--tap: {} is bridged by the scenario already", tap);
            return {};
        }
    }
    out.push_back({s.segments[0].name, tap, 0});
    return out;
}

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
        // A flood's frames come from one station: its entry is looked up
        // once, and the next frame's source compared with it as one number.
        std::uint64_t source = 0;
        std::memcpy(&source, f.data() + 6, 6);
        if (last_ == counts.end() || source != lastSource_) {
            sim::MacAddress from;
            std::copy(f.begin() + 6, f.begin() + 12, from.begin());
            last_ = counts.try_emplace(from).first;
            lastSource_ = source;
        }
        ++last_->second.first;
        last_->second.second += f.size();
    }
    using Counts = std::map<sim::MacAddress, std::pair<std::uint64_t, std::uint64_t>>;
    Counts counts;

private:
    Counts::iterator last_ = counts.end();  // the last frame's source; a map's entries stay put
    std::uint64_t lastSource_ = 0;          // its address's six bytes
};

// What one card did during the run, folded from its frame record as the run
// goes (the record is then dropped, so a long run holds only the latest
// frames): what reached it from its cable, each overflow of its ring from the
// first frame missed to the driver's restart and the first frame the receiver
// took after that, the frames it put on its cable after bring-up, and when it
// was pulled and which driver call touched it first after that.
struct CardWatch {
    WireReport received;
    OverflowTally overflows;
    std::uint64_t framesLeft = 0;
    bool countDuringHalt = false;  // arrivals now go to arrivedDuringHalt
    std::optional<sim::Nanoseconds> removedAt;
    std::optional<FirstTouch> firstTouch;

    void fold(sim::Card& card) {
        for (const sim::FrameRecord& r : card.controller().frameRecord()) {
            if (countDuringHalt) {
                ++received.arrivedDuringHalt;
                continue;
            }
            ++received.arrived;
            switch (r.fate) {
            case sim::FrameFate::Stored: ++received.stored; break;
            case sim::FrameFate::Filtered: ++received.filtered; break;
            case sim::FrameFate::Missed: ++received.missed; break;
            case sim::FrameFate::Error: ++received.errors; break;
            case sim::FrameFate::Runt: ++received.runts; break;
            case sim::FrameFate::Unseen: ++received.unseen; break;
            }
            if (r.fate == sim::FrameFate::Missed) overflows.missed(r.time);
            else if (r.fate == sim::FrameFate::Stored) overflows.stored(r.time);
        }
        card.controller().dropFrameRecord();
    }
    // The controller started again at `now`: the frames before the start are
    // folded first, so that it is told apart from the frames after it.
    void restart(sim::Card& card, sim::Nanoseconds now) {
        fold(card);
        overflows.restarted(now);
    }
};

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
    std::vector<OidCounter> out;
    const NDIS_MINIPORT_CHARACTERISTICS& t = wrapper.characteristics();
    for (const auto& [name, oidName, oid, never] : kCounterOids) {
        OidCounter c{name, oidName, std::nullopt, never};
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
    case sim::CardFaultKind::Removed: plan.setRemoved(true); break;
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
        for (const AdapterReport& a : report.adapters) recovered += a.overflowsRecovered;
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
    const std::string* outputs[] = {&options.tracePath, &options.pcapPath, &options.traceEventsPath, &options.vcdPath};
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
            std::error_code ec;
            const std::string &a = *outputs[i], &b = *outputs[j];
            if (!a.empty() && !b.empty() && (a == b || std::filesystem::equivalent(a, b, ec))) {
                *error = i == 0 && j == 1 ? "the trace and the capture cannot go to the same file"
                                          : fmt::format("{}: two outputs cannot go to the same file", a);
                return kUsage;
            }
        }
    }
    for (const std::string* out : outputs) {
        if (!out->empty() && overwritesInput(*out, options.inputFiles)) {
            *error = fmt::format("{}: is an input of this run; it is not overwritten", *out);
            return kUsage;
        }
    }
    RunObservation observation;
    if (!observation.open(options, s, error)) return kUsage;
    std::unique_ptr<sim::PcapFile> capture;
    if (!options.pcapPath.empty()) {
        std::string why;
        capture = sim::PcapFile::open(options.pcapPath, &why);
        if (!capture) {
            *error = fmt::format("{}: cannot be written: {}", options.pcapPath, why);
            return kUsage;
        }
    }

    // TAP interfaces are opened before anything runs too.
    std::string bridgeError;
    std::vector<sim::BridgeSetup> bridgeSetups = bridgesOf(s, options.tap, &bridgeError);
    if (!bridgeError.empty()) {
        *error = bridgeError;
        return kUsage;
    }
    std::vector<sim::TapDevice> devices;
    for (const sim::BridgeSetup& b : bridgeSetups) {
        std::string why;
        std::optional<sim::TapDevice> d = sim::TapDevice::open(b.interface, &why);
        if (!d) {
            *error = why;
            return kUsage;
        }
        devices.push_back(std::move(*d));
    }

    sim::Machine machine(seed, s.timing);
    observation.attach(machine, s);

    // The segments, each with a frame counter and, for --pcap, a recorder;
    // they outlive the cards plugged into them.
    std::uint64_t frames = 0;
    std::vector<std::unique_ptr<sim::Segment>> segments;
    std::vector<std::unique_ptr<sim::Attachment>> taps;
    std::vector<SourceCounter*> sources;
    for (std::size_t i = 0; i < s.segments.size(); ++i) {
        segments.push_back(std::make_unique<sim::Segment>(machine));
        segments.back()->setTraceName(s.segments[i].name, static_cast<std::uint16_t>(i));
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
    std::vector<CardWatch> watches(descriptions.size());
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        auto card = std::make_unique<sim::Card>(machine, descriptions[i]);
        if (sim::Segment* g = segmentNamed(s.cards[i].connectorA.segment)) card->plug(sim::Connector::A, g);
        if (sim::Segment* g = segmentNamed(s.cards[i].connectorB.segment)) card->plug(sim::Connector::B, g);
        for (const sim::CardFault& f : s.cards[i].faults) {
            report.faults.push_back(fmt::format("card {}: {} from {:.3f} ms", i + 1, faultName(f.kind),
                                                static_cast<double>(f.at) / 1e6));
            sim::Card* c = card.get();
            CardWatch* watch = &watches[i];
            auto apply = [c, f, watch, &machine] {
                if (f.kind == sim::CardFaultKind::Removed && !watch->removedAt) watch->removedAt = machine.now();
                applyFault(*c, f);
            };
            if (f.at == 0) apply();
            else machine.events().schedule(f.at, apply);
        }
        powerUpConnector.push_back(card->chip().activeConnector() == sim::Connector::A ? 'A' : 'B');
        cards.push_back(std::move(card));
    }

    observation.watch(machine, s, cards);
    sim::Wrapper wrapper(machine);
    wrapper.setMcaSlots(s.mcaSlots);
    sim::Wrapper::Binding binding(wrapper);
    // A card that will be pulled: the first handler access to its ports
    // after that is the driver's first sight of it (the hook slows every
    // access, so it is set only then).
    bool removals = false;
    for (const sim::CardSetup& c : s.cards) {
        for (const sim::CardFault& f : c.faults) removals = removals || f.kind == sim::CardFaultKind::Removed;
    }
    if (removals) {
        wrapper.onHandlerPortAccess = [&](sim::MiniportBlock& b, const char* handler, std::uint16_t port) {
            for (std::size_t i = 0; i < cards.size(); ++i) {
                const std::uint16_t base = cards[i]->description().ioBase;
                CardWatch& w = watches[i];
                if (!w.removedAt || w.firstTouch || port < base || unsigned{port} - base >= sim::Card::kPortCount) continue;
                w.firstTouch = FirstTouch{b.name(), handler, machine.now(), port};
            }
        };
    }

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

    // From here on the run only counts: per-frame records are folded as it
    // goes, so that its memory does not grow with its length.
    for (sim::MiniportBlock* block : running) block->keepRecords = false;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        CardWatch* w = &watches[i];
        cards[i]->onTransmit = [w](const std::vector<std::uint8_t>&) { ++w->framesLeft; };
        cards[i]->controller().onRestart = [w, card = &*cards[i], &machine] { w->restart(*card, machine.now()); };
    }
    auto foldRecords = [&] {
        for (std::size_t i = 0; i < cards.size(); ++i) watches[i].fold(*cards[i]);
    };

    // The stacks above the adapters and the peers on the segments; traffic
    // times count from here.
    std::unique_ptr<TrafficRun> traffic;
    if (!s.stacks.empty() || !s.peers.empty()) {
        traffic = std::make_unique<TrafficRun>(s, wrapper, running, segmentNamed);
        report.trafficRun = true;
    }

    sim::Nanoseconds begin = machine.now();
    sim::Nanoseconds end = begin + duration;
    if (devices.empty()) {
        while (machine.now() < end) {
            wrapper.run(std::min(kSlice, end - machine.now()));
            stopOnGuestFault();
            foldRecords();
            if (options.progress) options.progress(machine.now(), end, frames);
        }
    } else {
        // Real stations on the other side: virtual time keeps to the wall clock.
        std::vector<std::unique_ptr<sim::TapBridge>> bridges;
        std::vector<pollfd> fds;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            bridges.push_back(std::make_unique<sim::TapBridge>(*segmentNamed(bridgeSetups[i].segment), std::move(devices[i])));
            fds.push_back({bridges.back()->fd(), POLLIN, 0});
        }
        StopSignals signals;
        sim::WallPacer pacer(begin);
        while (machine.now() < end && !signals.caught()) {
            for (auto& b : bridges) b->poll();
            wrapper.run(std::min(kBridgedSlice, end - machine.now()));
            stopOnGuestFault();
            foldRecords();
            if (options.progress) options.progress(machine.now(), end, frames);
            auto wait = pacer.ahead(machine.now());
            if (wait.count() > 0 && !signals.caught()) {
                timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
                ppoll(fds.data(), fds.size(), &ts, nullptr);
            }
        }
        report.pacing = PacingReport{pacer.wallElapsed(), pacer.lag()};
        if (int sig = signals.caught()) {
            report.stoppedBy = sig == SIGINT ? "SIGINT" : "SIGTERM";
            duration = machine.now() - begin;
        }
        for (std::size_t i = 0; i < bridges.size(); ++i)
            report.bridges.push_back({bridges[i]->name(), bridgeSetups[i].segment, bridges[i]->statistics()});
    }
    if (traffic) traffic->stopServers();
    report.ranMilliseconds = static_cast<double>(duration) / 1e6;
    report.endTime = machine.now();
    report.trafficItems = 0;
    for (const sim::StackSetup& st : s.stacks) report.trafficItems += st.traffic.size();
    for (const sim::PeerSetup& p : s.peers) report.trafficItems += p.traffic.size();

    // What each running adapter did, read before it goes down.
    foldRecords();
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
            const CardWatch& cw = watches[i];
            const WireReport& got = cw.received;
            w.arrived = got.arrived;
            w.stored = got.stored;
            w.filtered = got.filtered;
            w.missed = got.missed;
            w.errors = got.errors;
            w.runts = got.runts;
            w.unseen = got.unseen;
            a->overflows = cw.overflows.listed();
            a->overflowCount = cw.overflows.count();
            a->overflowsRecovered = cw.overflows.recovered();
            w.indicated = block->counts.indications;
            w.transfers = block->counts.transfers;
            w.bytesTransferred = block->counts.bytesTransferred;
            w.unreadTallies = cards[i]->controller().registers().cntr;
            w.sends = block->sendSerial;
            a->wire = w;
        }
    }

    for (CardWatch& w : watches) w.countDuringHalt = true;
    for (sim::MiniportBlock* block : running) {
        const int abortedBefore = block->sendsAbortedByWrapper;
        wrapper.haltAdapter(*block);
        for (AdapterReport& a : report.adapters) {
            if (a.name != block->name()) continue;
            a.haltedAt = machine.now();
            a.resourcesReturned = block->ports.empty() && block->irq < 0;
            if (!a.wire) continue;
            a.wire->sentOk = block->counts.sentOk;
            a.wire->sentFailed = block->counts.sentFailed;
            a.wire->abortedAtHalt = static_cast<std::uint64_t>(block->sendsAbortedByWrapper - abortedBefore);
        }
    }
    stopOnGuestFault();
    foldRecords();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const CardWatch& cw = watches[i];
        AdapterReport* a = nullptr;
        for (AdapterReport& x : report.adapters) {
            if (x.card && x.card->ioBase == cards[i]->description().ioBase && x.wire) a = &x;
        }
        if (a) a->wire->arrivedDuringHalt = cw.received.arrivedDuringHalt;
        if (!cw.removedAt) continue;
        RemovalReport r;
        r.card = i + 1;
        r.at = *cw.removedAt;
        r.firstTouch = cw.firstTouch;
        if (a) {
            r.adapter = a->name;
            r.completedAsSent = a->wire->sentOk;
            r.neverLeft = a->wire->sentOk > cw.framesLeft ? a->wire->sentOk - cw.framesLeft : 0;
            r.abortedAtHalt = a->wire->abortedAtHalt;
        }
        report.removals.push_back(std::move(r));
    }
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

    if (!observation.finish(machine, report, error)) return kUsage;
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
